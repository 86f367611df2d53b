// The items cache of a session: both lookups are built at once from the file,
// and a lookup that cannot be built keeps its reason, so that every later
// lookup through it fails alike without reading the file again.
#include "Lua/ItemData.h"

#include "GrV/Printed.h"
#include "HardcodedGameStuff/DataFiles.h"

namespace zv {

namespace {

const Text* field(const ItemRecord& record, const Text& name) {
  for (const auto& [key, value] : record)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

std::shared_ptr<const ItemLookups> buildItemLookups(const Text& fileText) {
  auto lookups = std::make_shared<ItemLookups>();
  auto records = readRecords(fileText);
  if (!records) {
    lookups->byIdError = lookups->byNameError =
        Text("cache/data/items does not read as a list of item records");
    return lookups;
  }
  for (ItemRecord& record : *records) {
    if (!lookups->byIdError) {
      const Text* id = field(record, "id");
      std::optional<long long> number = id ? readMaybe<long long>(*id) : std::nullopt;
      if (!number) {
        lookups->byIdError = "cache/data/items holds a record without a whole-number id: " +
                             showValue(record);
        lookups->byId.clear();
      } else {
        lookups->byId.insert_or_assign(*number, record);
      }
    }
    if (!lookups->byNameError) {
      const Text* name = field(record, "name");
      if (name == nullptr) {
        lookups->byNameError = "cache/data/items holds a record without a name: " +
                               showValue(record);
        lookups->byName.clear();
      } else {
        lookups->byName.insert_or_assign(*name, record);
      }
    }
  }
  return lookups;
}

std::shared_ptr<const ItemLookups> loadItemData(const RefType& ref) {
  const auto& cell = ref.sessionData.itemDataCache;
  if (auto cached = cell->get()) return cached;
  // A missing file throws here and leaves the cell empty for a later try.
  auto lookups = buildItemLookups(readCacheFile(kItemsFile));
  cell->set(lookups);
  return lookups;
}

}  // namespace zv

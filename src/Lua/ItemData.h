// The per-session cache of the items data file ("cache/data/items"), read by
// the item lookups of the script functions and kept in
// SessionDataType::itemDataCache for the life of the browser session.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "GrV/UtilTypes.h"

namespace zv {

// One item record: (field, value) pairs in file order.
using ItemRecord = std::vector<std::pair<Text, Text>>;

// The two lookups built from the items file. A lookup whose records could not
// be read carries the failure message instead: every lookup through it fails.
// Immutable once built; shared between the hooks of one session.
struct ItemLookups {
  std::map<long long, ItemRecord> byId;
  std::map<Text, ItemRecord> byName;
  std::optional<Text> byIdError;
  std::optional<Text> byNameError;
};

// Builds the lookups from the text of an items file. Never throws: a text that
// is no printed list of records, a record without a readable "id" (for byId)
// or without a "name" (for byName) leaves the lookup's error set. For equal
// keys the later record wins.
std::shared_ptr<const ItemLookups> buildItemLookups(const Text& fileText);

// The session's lookups: the cached ones, or read from "cache/data/items" in
// the working directory and stored in the session's cell. A missing or
// unreadable file throws and leaves the cell empty, so a later call retries.
std::shared_ptr<const ItemLookups> loadItemData(const RefType& ref);

}  // namespace zv

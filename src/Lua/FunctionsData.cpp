// Script functions over the cached game data files and the game's JSON API.
// Every table pushed is new; nested values are pushed with room checked first,
// since a native function starts with only 20 slots.
#include <cstdlib>

#include "GrV/Api.h"
#include "GrV/Printed.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "Logging/Logging.h"
#include "Lua/Functions.h"
#include "Lua/ItemData.h"

namespace zv::script {

namespace {

// Throws instead of letting a push run past the stack's limit. Helpers that push call it for their
// own slots, so a caller counts only what it holds itself.
void needStack(lua::LuaState L, int slots) {
  if (!lua::checkstack(L, slots)) throw UserError("Lua stack exhausted");
}

// The cache file's text read as a printed value of T, or a failure naming it.
template <typename T>
T readCacheValue(const Text& fileName, std::optional<T> (*reader)(const Text&)) {
  // A reader reports unreadable text as an empty optional, which becomes a UserError here, so
  // callers always get a whole value and never a partial one.
  auto value = reader(readCacheFile(fileName));
  if (!value) throw UserError("cannot read " + Text(kDataDirectory) + fileName);
  return std::move(*value);
}

// Gives the first match, or null when the field is absent. The pointer leads into the record, so
// it is good only while the record lives and is unchanged.
const Text* recordField(const DataRecord& record, const Text& name) {
  for (const auto& [key, value] : record)
    if (key == name) return &value;
  return nullptr;
}

// Leaves just the new table on top of the stack. The three slots are the table, the index and the
// string; settable pops the last two each round. Indexes start at 1 as Lua expects: {"a", "b"}
// gives t[1] = "a" and t[2] = "b", and an empty vector gives an empty table.
void pushStringArray(lua::LuaState L, const std::vector<Text>& strings) {
  needStack(L, 3);
  lua::newtable(L);
  for (size_t i = 0; i < strings.size(); ++i) {
    lua::pushinteger(L, static_cast<long long>(i + 1));
    lua::pushstring(L, strings[i]);
    lua::settable(L, -3);
  }
}

// Same stack contract as pushStringArray: one new table on top, whatever the record holds, with
// each field a string under its own name.
void pushRecord(lua::LuaState L, const DataRecord& record) {
  needStack(L, 3);
  lua::newtable(L);
  for (const auto& [key, value] : record) {
    lua::pushstring(L, key);
    lua::pushstring(L, value);
    lua::settable(L, -3);
  }
}

// A whole number of any size: exact when it fits, else the nearest double.
void pushWholeNumber(lua::LuaState L, const BigInt& n) {
  // 9223372036854775807 still goes the integer way; 9223372036854775808 does not fit and is read
  // back from its decimal digits as a double, so neighbouring large values can become the same Lua
  // number.
  if (auto small = n.toLongLong())
    lua::pushinteger(L, *small);
  else
    lua::pushnumber(L, std::strtod(n.str().c_str(), nullptr));
}

// JSON null pushes nil, so a member or element that is null stays absent.
void pushJson(lua::LuaState L, const Json& value) {
  // Reserved anew at each level of nesting: an outer table and its pending key stay on the stack
  // while the inner value is built, so depth d holds about 2d slots below this one. Each path that
  // returns leaves exactly one value, which the settable of the outer level relies on.
  needStack(L, 3);
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      lua::pushnil(L);
      return;
    case Json::value_t::boolean:
      lua::pushboolean(L, value.get<bool>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers are converted to double as well, so beyond 2^53 they may round: 9007199254740993
      // arrives as 9007199254740992.
      lua::pushnumber(L, value.get<double>());
      return;
    case Json::value_t::string:
      lua::pushstring(L, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      lua::newtable(L);
      long long index = 1;
      for (const Json& element : value) {
        // The index advances for null elements too, so later ones keep their place: [5, null, 7]
        // gives t[1] = 5 and t[3] = 7, with nothing at 2.
        lua::pushinteger(L, index++);
        pushJson(L, element);
        lua::settable(L, -3);
      }
      return;
    }
    case Json::value_t::object:
      lua::newtable(L);
      for (const auto& [name, member] : value.items()) {
        lua::pushstring(L, name);
        pushJson(L, member);
        lua::settable(L, -3);
      }
      return;
    case Json::value_t::binary:
      throw UserError("binary JSON value");
  }
}

// Pushes the record under `key` in `map` (one result), or nothing.
template <typename Map, typename Key>
int pushFound(lua::LuaState L, const Map& map, const Key& key) {
  auto it = map.find(key);
  // No match is not an error: with zero results, the script that assigns the call to a variable
  // gets nil.
  if (it == map.end()) return 0;
  pushRecord(L, it->second);
  return 1;
}

}  // namespace

int get_semirare_encounters(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_semirare_encounters", [&] {
    pushStringArray(L, readCacheValue<std::vector<Text>>(kSemiraresFile, readStrings));
    return 1;
  });
}

int get_fallback_choicespoilers(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_fallback_choicespoilers", [&] {
    auto records = readCacheValue<std::vector<DataRecord>>(kChoiceSpoilersFile, readRecords);
    // Two slots stay in use in the loop, the result and the choice number; pushStringArray
    // reserves its own on top of them.
    needStack(L, 4);
    lua::newtable(L);
    for (const DataRecord& record : records) {
      const Text* number = recordField(record, "choice number");
      const Text* spoilers = recordField(record, "spoilers");
      // The fields are themselves printed values inside the record's text, so they are read a
      // second time here. A missing field and an unreadable one both end as an empty optional, and
      // one such record fails the whole call.
      std::optional<long long> choice = number ? readMaybe<long long>(*number) : std::nullopt;
      std::optional<std::vector<Text>> list =
          spoilers ? readMaybe<std::vector<Text>>(*spoilers) : std::nullopt;
      if (!choice || !list)
        throw UserError("cannot read choice spoiler record " + showValue(record));
      // The choice number is the key, so the table may have gaps and is not a list; if a number
      // occurs twice, the later record replaces the earlier.
      lua::pushinteger(L, *choice);
      pushStringArray(L, *list);
      lua::settable(L, -3);
    }
    return 1;
  });
}

int get_pulverize_groups(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_pulverize_groups", [&] {
    auto groups =
        readCacheValue<std::vector<PulverizeGroup>>(kPulverizeGroupsFile, readPulverizeGroups);
    needStack(L, 7);  // result, index, group, "items", items, id, true
    lua::newtable(L);
    for (size_t i = 0; i < groups.size(); ++i) {
      lua::pushinteger(L, static_cast<long long>(i + 1));
      lua::newtable(L);
      lua::pushstring(L, "label");
      lua::pushstring(L, groups[i].first);
      lua::settable(L, -3);
      lua::pushstring(L, "items");
      lua::newtable(L);
      // The ids become keys with the value true, so a script tests membership with items[id] and a
      // repeated id changes nothing.
      for (const BigInt& id : groups[i].second) {
        pushWholeNumber(L, id);
        lua::pushboolean(L, true);
        lua::settable(L, -3);
      }
      // The first settable stores the items table in the group under "items"; that leaves result,
      // index, group, and the second stores the group in the result.
      lua::settable(L, -3);
      lua::settable(L, -3);
    }
    return 1;
  });
}

int get_faxbot_monsterlist(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_faxbot_monsterlist", [&] {
    auto records = readCacheValue<std::vector<DataRecord>>(kFaxbotMonsterlistFile, readRecords);
    needStack(L, 4);
    lua::newtable(L);
    for (size_t i = 0; i < records.size(); ++i) {
      lua::pushinteger(L, static_cast<long long>(i + 1));
      pushRecord(L, records[i]);
      lua::settable(L, -3);
    }
    return 1;
  });
}

int get_item_data_by_id(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_item_data_by_id", [&] {
    std::optional<long long> id = lua::peekValue<long long>(L, 1);
    // An argument that does not read as a number gives no result, and the item data is not loaded
    // for it.
    if (!id) return 0;
    auto lookups = loadItemData(ref);
    // Each index carries its own error, so a failure in building the lookup by name leaves this
    // one usable, and the reverse.
    if (lookups->byIdError) throw UserError(*lookups->byIdError);
    return pushFound(L, lookups->byId, *id);
  });
}

int get_item_data_by_name(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_item_data_by_name", [&] {
    std::optional<Text> name = lua::peekValue<Text>(L, 1);
    if (!name) return 0;
    auto lookups = loadItemData(ref);
    if (lookups->byNameError) throw UserError(*lookups->byNameError);
    return pushFound(L, lookups->byName, *name);
  });
}

int get_inventory_counts(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_inventory_counts", [&] {
    InventoryCounts counts = getInventoryCounts(ref);
    needStack(L, 3);
    lua::newtable(L);
    // Keyed by item id, not by position, so the script must walk it with pairs; an item that is
    // not in the counts reads as nil.
    for (const auto& [id, count] : counts) {
      lua::pushinteger(L, id);
      lua::pushinteger(L, count);
      lua::settable(L, -3);
    }
    return 1;
  });
}

int get_status_info(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_status_info", [&] {
    pushJson(L, getStatusObject(ref));
    return 1;
  });
}

int get_api_itemid_info(const RefType& ref, lua::LuaState L) {
  return lua_log_line(ref, "get_api_itemid_info", [&] {
    std::optional<long long> id = lua::peekValue<long long>(L, 1);
    // Checked first, so that a call without a usable id asks the API nothing.
    if (!id) return 0;
    pushJson(L, getApiItem(*id, ref));
    return 1;
  });
}

Text get_recipes(const RefType& ref) {
  return lua_log_line(ref, "get_recipes", [] { return readCacheFile(kRecipesFile); });
}

}  // namespace zv::script

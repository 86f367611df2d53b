// Which script functions each hook kind gets, in their fixed registration
// order: the fourteen common ones, then those of the kind.
#include <stdexcept>

#include "Lua/Functions.h"
#include "Lua/Runner.h"

namespace zv {

namespace {

using lua::Nothing;

// A raw script function bound to the run's context.
void raw(lua::LuaState L, const RefType& ref, const char* name,
         int (*fn)(const RefType&, lua::LuaState)) {
  const RefType* context = &ref;
  registerRaw(L, ref, name, [context, fn](lua::LuaState S) { return fn(*context, S); });
}

void registerCommon(lua::LuaState L, const RefType& ref) {
  const RefType* context = &ref;
  raw(L, ref, "make_href", script::make_href);
  raw(L, ref, "get_semirare_encounters", script::get_semirare_encounters);
  raw(L, ref, "get_inventory_counts", script::get_inventory_counts);
  raw(L, ref, "get_status_info", script::get_status_info);
  raw(L, ref, "get_item_data_by_id", script::get_item_data_by_id);
  raw(L, ref, "get_item_data_by_name", script::get_item_data_by_name);
  raw(L, ref, "get_fallback_choicespoilers", script::get_fallback_choicespoilers);
  raw(L, ref, "get_pulverize_groups", script::get_pulverize_groups);
  raw(L, ref, "get_faxbot_monsterlist", script::get_faxbot_monsterlist);
  lua::registerFunction<Text>(L, "get_current_zorvane_version",
                              [] { return script::get_current_zorvane_version(); });
  lua::registerFunction<Text>(L, "get_latest_zorvane_version",
                              [] { return script::get_latest_zorvane_version(); });
  lua::registerFunction<Text>(L, "can_read_state",
                              [context] { return script::can_read_state(*context); });
  lua::registerFunction<Text, Text>(
      L, "parse_table_string", [](const Text& s) { return script::parse_table_string(s); });
  lua::registerFunction<Text>(L, "get_recipes",
                              [context] { return script::get_recipes(*context); });
}

void registerSetState(lua::LuaState L, const RefType& ref) {
  lua::registerFunction<Nothing, Text, Text, Text>(
      L, "set_state", [context = &ref](const Text& set, const Text& name, const Text& value) {
        script::set_state(*context, set, name, value);
        return Nothing{};
      });
}

void registerGetState(lua::LuaState L, const RefType& ref) {
  lua::registerFunction<Text, Text, Text>(
      L, "get_state", [context = &ref](const Text& set, const Text& name) {
        return script::get_state(*context, set, name);
      });
}

void registerResetFightState(lua::LuaState L, const RefType& ref) {
  lua::registerFunction<Nothing>(L, "reset_fight_state", [context = &ref] {
    script::reset_fight_state(*context);
    return Nothing{};
  });
}

void registerPageFunctions(lua::LuaState L, const RefType& ref) {
  registerSetState(L, ref);
  registerGetState(L, ref);
  raw(L, ref, "submit_page", script::submit_page);
  raw(L, ref, "get_api_itemid_info", script::get_api_itemid_info);
}

void registerChatFunctions(lua::LuaState L, const RefType& ref) {
  const RefType* context = &ref;
  lua::registerFunction<Text>(L, "get_character_name",
                              [context] { return script::get_character_name(*context); });
  lua::registerFunction<Text, Text>(L, "get_player_id", [context](const Text& name) {
    return script::get_player_id(*context, name);
  });
  lua::registerFunction<Nothing, Text, Text>(
      L, "set_chat_state", [context](const Text& name, const Text& value) {
        script::set_chat_state(*context, name, value);
        return Nothing{};
      });
  lua::registerFunction<Text, Text>(L, "get_chat_state", [context](const Text& name) {
    return script::get_chat_state(*context, name);
  });
}

}  // namespace

void registerScriptFunctions(lua::LuaState L, const RefType& ref, const Text& kind) {
  registerCommon(L, ref);
  if (kind == "automate" || kind == "intercept") {
    registerPageFunctions(L, ref);
  } else if (kind == "printer") {
    registerGetState(L, ref);
    registerResetFightState(L, ref);
  } else if (kind == "process") {
    registerSetState(L, ref);
    registerGetState(L, ref);
    registerResetFightState(L, ref);
  } else if (kind == "whenever") {
    registerChatFunctions(L, ref);
  } else {
    throw std::invalid_argument("run_lua_code: unknown script kind " + kind);
  }
}

}  // namespace zv

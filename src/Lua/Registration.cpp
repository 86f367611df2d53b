// Which script functions each hook kind gets, in their fixed registration
// order: the fourteen common ones, then those of the kind. Each run registers
// its own, bound to its request context.
#include <stdexcept>

#include "Logging/Logging.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"
#include "Lua/Functions.h"
#include "Lua/Runner.h"

namespace zv {

namespace {

// A script function reading its own arguments: pushes its results and returns
// their count; it reports failures by throwing. It gets the run's context.
struct ScriptFunction {
  const char* name;
  int (*fn)(const RefType&, lua::LuaState);
};

// Stores `function.fn`, bound to `ref`, as the global `function.name`. Each
// call logs "runluafunction <name>" after a normal return; a failure is pushed
// as its printed text, printed on the console as "lua error: " and the text,
// and raised in the calling script. `ref` and `function` must outlive the
// state (the callback refers to both).
void registerRaw(lua::LuaState L, const RefType& ref, const ScriptFunction& function) {
  lua::pushfunction(L, [&ref, &function](lua::LuaState S) -> int {
    try {
      int count = function.fn(ref, S);
      lua_log_line(ref, Text("runluafunction ") + function.name);
      return count;
    } catch (const std::exception& e) {
      Text message = describeException(e);
      lua::pushstring(S, message);
      printLine("lua error: " + message);
      return -1;
    } catch (...) {
      lua::pushstring(S, "unknown failure");
      printLine("lua error: unknown failure");
      return -1;
    }
  });
  lua::setglobal(L, function.name);
}

bool isScriptKind(const Text& kind) {
  return kind == "automate" || kind == "intercept" || kind == "printer" || kind == "process" ||
         kind == "whenever";
}

// A typed function of the run's context: arguments checked and converted by
// the binding, every failure a Lua error with its printed text. The callback
// holds two pointers (the context and the function), nothing it must copy.
template <typename R, typename... Ps>
void registerTyped(lua::LuaState L, const RefType& ref, const char* name,
                   R (*fn)(const RefType&, const Ps&...)) {
  lua::registerFunction<R, Ps...>(L, name,
                                  [&ref, fn](const Ps&... args) { return fn(ref, args...); });
}

// The typed functions, as functions of the context.
Text currentVersionFor(const RefType&) { return currentVersion(); }
Text latestVersionFor(const RefType&) { return latestVersion(); }
// Its argument is read where it is: the printed parameters of a large form.
Text parseTableString(const RefType&, const lua::TextArg& s) { return script::parse_table_string(s.view()); }

// The functions that read their own arguments, as constants the registered
// callbacks refer to.
constexpr ScriptFunction kCommonRaw[] = {
    {"make_href", script::make_href},
    {"get_semirare_encounters", script::get_semirare_encounters},
    {"get_inventory_counts", script::get_inventory_counts},
    {"get_status_info", script::get_status_info},
    {"get_item_data_by_id", script::get_item_data_by_id},
    {"get_item_data_by_name", script::get_item_data_by_name},
    {"get_fallback_choicespoilers", script::get_fallback_choicespoilers},
    {"get_pulverize_groups", script::get_pulverize_groups},
    {"get_faxbot_monsterlist", script::get_faxbot_monsterlist},
};
constexpr ScriptFunction kSubmitPage{"submit_page", script::submit_page};
constexpr ScriptFunction kApiItemInfo{"get_api_itemid_info", script::get_api_itemid_info};

}  // namespace

void registerScriptFunctions(lua::LuaState L, const RefType& ref, const Text& kind) {
  if (!isScriptKind(kind))
    throw std::invalid_argument("run_lua_code: unknown script kind " + kind);
  for (const ScriptFunction& function : kCommonRaw) registerRaw(L, ref, function);
  registerTyped(L, ref, "get_current_zorvane_version", currentVersionFor);
  registerTyped(L, ref, "get_latest_zorvane_version", latestVersionFor);
  registerTyped(L, ref, "can_read_state", script::can_read_state);
  registerTyped(L, ref, "parse_table_string", parseTableString);
  registerTyped(L, ref, "get_recipes", script::get_recipes);
  if (kind == "automate" || kind == "intercept") {
    registerTyped(L, ref, "set_state", script::set_state);
    registerTyped(L, ref, "get_state", script::get_state);
    registerRaw(L, ref, kSubmitPage);
    registerRaw(L, ref, kApiItemInfo);
  } else if (kind == "printer") {
    registerTyped(L, ref, "get_state", script::get_state);
    registerTyped(L, ref, "reset_fight_state", script::reset_fight_state);
  } else if (kind == "process") {
    registerTyped(L, ref, "set_state", script::set_state);
    registerTyped(L, ref, "get_state", script::get_state);
    registerTyped(L, ref, "reset_fight_state", script::reset_fight_state);
  } else {
    registerTyped(L, ref, "get_character_name", script::get_character_name);
    registerTyped(L, ref, "get_player_id", script::get_player_id);
    registerTyped(L, ref, "set_chat_state", script::set_chat_state);
    registerTyped(L, ref, "get_chat_state", script::get_chat_state);
  }
}

void registerDebugPrint(lua::LuaState L, const RefType& ref) {
  registerTyped(L, ref, "zorvane_debug_print", script::zorvane_debug_print);
}

}  // namespace zv

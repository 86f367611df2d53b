// Which script functions each hook kind gets, in their fixed registration
// order: the fourteen common ones, then those of the kind. Each function's
// callback is made once for the process and shared by every state that gets
// it; it finds the request of the run through the state's run context, so a
// state can be filled with its kind's functions before its run is known.
#include <array>
#include <stdexcept>
#include <string_view>

#include "Logging/Logging.h"
#include "GrV/Util.h"
#include "Lua/Functions.h"
#include "Lua/Runner.h"

namespace zv {

namespace {

using lua::Nothing;
using Callback = std::shared_ptr<lua::RawFunction>;

// A raw function: logs "runluafunction <name>" after a normal return; a failure
// becomes its printed text, on the console and raised in the script.
Callback rawCallback(Text name, NativeFunction fn) {
  return std::make_shared<lua::RawFunction>(
      [name = std::move(name), fn = std::move(fn)](lua::LuaState S) -> int {
        try {
          const RefType& ref = runContext(S);
          int count = fn(ref, S);
          lua_log_line(ref, "runluafunction " + name);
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
}

// A typed function of the run's context: arguments checked and converted by
// the binding, every failure a Lua error with its printed text.
template <typename R, typename... Ps>
Callback typedCallback(R (*fn)(const RefType&, const Ps&...)) {
  return std::make_shared<lua::RawFunction>([fn](lua::LuaState S) {
    return lua::detail::guarded(S, [&] {
      const RefType& ref = runContext(S);
      const std::function<R(const Ps&...)> bound = [&](const Ps&... args) {
        return fn(ref, args...);
      };
      return lua::detail::importFunction<R, Ps...>(S, bound, std::index_sequence_for<Ps...>{});
    });
  });
}

// The typed functions, as functions of the context.
Text currentVersion(const RefType&) { return script::get_current_zorvane_version(); }
Text latestVersion(const RefType&) { return script::get_latest_zorvane_version(); }
Text parseTableString(const RefType&, const Text& s) { return script::parse_table_string(s); }
Nothing setState(const RefType& ref, const Text& set, const Text& name, const Text& value) {
  script::set_state(ref, set, name, value);
  return Nothing{};
}
Nothing resetFightState(const RefType& ref) {
  script::reset_fight_state(ref);
  return Nothing{};
}
Nothing setChatState(const RefType& ref, const Text& name, const Text& value) {
  script::set_chat_state(ref, name, value);
  return Nothing{};
}
Nothing debugPrint(const RefType& ref, const Text& message) {
  script::zorvane_debug_print(ref, message);
  return Nothing{};
}

struct Entry {
  const char* name;
  Callback callback;
};

// Every script function but zorvane_debug_print, in the common order first.
// Kept for the life of the process: the state worker may still fill states
// while the program exits.
constexpr size_t kCommon = 14;
const std::vector<Entry>& allFunctions() {
  static const std::vector<Entry>* entries = [] {
    auto* list = new std::vector<Entry>();
    std::vector<Entry>& e = *list;
    auto raw = [&e](const char* name, int (*fn)(const RefType&, lua::LuaState)) {
      e.push_back({name, rawCallback(name, fn)});
    };
    auto typed = [&e](const char* name, Callback callback) {
      e.push_back({name, std::move(callback)});
    };
    raw("make_href", script::make_href);
    raw("get_semirare_encounters", script::get_semirare_encounters);
    raw("get_inventory_counts", script::get_inventory_counts);
    raw("get_status_info", script::get_status_info);
    raw("get_item_data_by_id", script::get_item_data_by_id);
    raw("get_item_data_by_name", script::get_item_data_by_name);
    raw("get_fallback_choicespoilers", script::get_fallback_choicespoilers);
    raw("get_pulverize_groups", script::get_pulverize_groups);
    raw("get_faxbot_monsterlist", script::get_faxbot_monsterlist);
    typed("get_current_zorvane_version", typedCallback(currentVersion));
    typed("get_latest_zorvane_version", typedCallback(latestVersion));
    typed("can_read_state", typedCallback(script::can_read_state));
    typed("parse_table_string", typedCallback(parseTableString));
    typed("get_recipes", typedCallback(script::get_recipes));
    // The functions of some kinds only.
    typed("set_state", typedCallback(setState));
    typed("get_state", typedCallback(script::get_state));
    raw("submit_page", script::submit_page);
    raw("get_api_itemid_info", script::get_api_itemid_info);
    typed("reset_fight_state", typedCallback(resetFightState));
    typed("get_character_name", typedCallback(script::get_character_name));
    typed("get_player_id", typedCallback(script::get_player_id));
    typed("set_chat_state", typedCallback(setChatState));
    typed("get_chat_state", typedCallback(script::get_chat_state));
    return list;
  }();
  return *entries;
}

void registerEntry(lua::LuaState L, const Entry& entry) {
  lua::pushfunction(L, entry.callback);
  lua::setglobal(L, entry.name);
}

void registerNamed(lua::LuaState L, std::initializer_list<std::string_view> names) {
  const std::vector<Entry>& entries = allFunctions();
  for (std::string_view name : names)
    for (size_t i = kCommon; i < entries.size(); ++i)
      if (entries[i].name == name) registerEntry(L, entries[i]);
}

}  // namespace

const RefType& runContext(lua::LuaState L) {
  const void* context = lua::runContext(L);
  if (context == nullptr) throw std::logic_error("script function called outside a script run");
  return *static_cast<const RefType*>(context);
}

void registerRaw(lua::LuaState L, const Text& name, NativeFunction fn) {
  lua::pushfunction(L, rawCallback(name, std::move(fn)));
  lua::setglobal(L, name);
}

bool isScriptKind(const Text& kind) {
  return kind == "automate" || kind == "intercept" || kind == "printer" || kind == "process" ||
         kind == "whenever";
}

void registerScriptFunctions(lua::LuaState L, const Text& kind) {
  if (!isScriptKind(kind))
    throw std::invalid_argument("run_lua_code: unknown script kind " + kind);
  const std::vector<Entry>& entries = allFunctions();
  for (size_t i = 0; i < kCommon; ++i) registerEntry(L, entries[i]);
  if (kind == "automate" || kind == "intercept") {
    registerNamed(L, {"set_state", "get_state", "submit_page", "get_api_itemid_info"});
  } else if (kind == "printer") {
    registerNamed(L, {"get_state", "reset_fight_state"});
  } else if (kind == "process") {
    registerNamed(L, {"set_state", "get_state", "reset_fight_state"});
  } else {
    registerNamed(L, {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"});
  }
}

void pushDebugPrint(lua::LuaState L) {
  static const Callback* callback = new Callback(typedCallback(debugPrint));  // never freed
  lua::pushfunction(L, *callback);
}

}  // namespace zv

// run_lua_code: a fresh state per hook call, the script's chunk compiled once
// per version of its file when the runtime keeps a ChunkCache. The message
// handler sits at stack index 1 for the whole run, so the chunk's error value
// is at 2 and its results start at 2. The state is owned by a guard and given
// back on every way out: closed off this thread when closing runs nothing of
// the script's.
#include "Lua/Runner.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "GrV/FileStamp.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "Lua/ChunkCache.h"
#include "Lua/FreshStates.h"
#include "Lua/Functions.h"

namespace zv {

namespace {

// Keeps the traceback of an error in a global and passes the error on.
constexpr const char* kMessageHandler =
    "local dtb = debug.traceback; return function(e) zorvane_debug_traceback = dtb(\"\", 2) "
    "return e end";

// Gives the state back to be closed, whatever way the run ends; by then
// everything the run hands on was copied out of it.
class StateGuard {
 public:
  explicit StateGuard(lua::LuaState L) : L_(L) {}
  ~StateGuard() { freshstates::giveBack(L_); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  lua::LuaState get() const { return L_; }

 private:
  lua::LuaState L_;
};

// The handler chunk compiled once for the process (it reads the same from
// bytecode: the chunk keeps its source text as its name).
// Kept for the life of the process: the state worker may still use it while
// the program exits.
const std::string& messageHandlerBytecode() {
  static const std::string* bytecode = [] {
    lua::LuaState L = lua::newstate();
    std::string dumped;
    if (lua::loadstring(L, kMessageHandler) == 0) dumped = lua::dumpfunction(L);
    lua::close(L);
    if (dumped.empty()) throw std::runtime_error("run_lua_code: the message handler does not compile");
    return new std::string(std::move(dumped));
  }();
  return *bytecode;
}

// The whole file as program text (read in the locale's character set).
Text readScriptFile(const Text& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), path + ": openFile");
  }
  // A directory opens like a file and reads as nothing: no script to run.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    throw std::system_error(EISDIR, std::generic_category(), path + ": openFile");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error(path + ": hGetContents: read failed");
  return fromLocale(bytes.str());
}

// The value's text, or its type name in parentheses for a value without text
// (a script may raise nil or a table).
Text textOrTypeName(lua::LuaState L, int position) {
  if (lua::isstring(L, position)) return lua::tostring(L, position);
  return "(" + lua::typeName(lua::luatype(L, position)) + ")";
}

const std::string_view* findVariable(const ScriptVariables& variables, const Text& name) {
  const std::string_view* found = nullptr;
  for (const auto& [key, value] : variables)
    if (key == name) found = &value;
  return found;
}

Text runLogLabel(const Text& scriptFile, const ScriptVariables& variables) {
  const std::string_view* path = findVariable(variables, "path");
  const std::string_view* params = findVariable(variables, "params");
  const std::string_view* text = findVariable(variables, "text");
  std::optional<Text> optPath;
  if (path != nullptr) optPath = Text(*path);
  Text label = "run_lua_code:" + scriptFile + " [" + showValue(optPath) + ", param length " +
               std::to_string(params != nullptr ? codePointLength(*params) : 0);
  if (text != nullptr)
    label += ", text length " + std::to_string(codePointLength(*text)) + "]";
  else
    label += ", no text]";
  return label;
}

// Every global a run sets: the variables of the hooks and zorvane_debug_print.
// A ready state holds them as placeholders, which each run sets or clears.
constexpr const char* kRunGlobals[] = {"path",         "query",        "params",
                                       "requestpath",  "requestquery", "text",
                                       "request_type", "zorvane_debug_print"};

// Leaves the message handler on the stack. Its traceback function stops the
// collector: from the error on, nothing of the script's runs before close.
void installMessageHandler(lua::LuaState L) {
  if (lua::runWithFinalTraceback(L, messageHandlerBytecode(), kMessageHandler) != 0)
    throw std::runtime_error("run_lua_code: cannot install the message handler: " +
                             textOrTypeName(L, -1));
}

// What a run of the kind needs before its variables, made ahead: the kind's
// functions as globals, then on the stack the message handler (index 1) and
// zorvane_debug_print (index 2, stored as a global after the variables).
// Nothing in it depends on the run.
void prepareState(lua::LuaState L, const Text& kind) {
  registerScriptFunctions(L, kind);
  // The run's globals get their places now, so that setting them on each run
  // grows no table (the state is copied from an image of this one).
  for (const char* name : kRunGlobals) {
    lua::pushboolean(L, false);
    lua::setglobal(L, name);
  }
  installMessageHandler(L);
  pushDebugPrint(L);
}
void prepareAutomate(lua::LuaState L) { prepareState(L, "automate"); }
void prepareIntercept(lua::LuaState L) { prepareState(L, "intercept"); }
void preparePrinter(lua::LuaState L) { prepareState(L, "printer"); }
void prepareProcess(lua::LuaState L) { prepareState(L, "process"); }
void prepareWhenever(lua::LuaState L) { prepareState(L, "whenever"); }

freshstates::Recipe recipeOf(const Text& kind) {
  if (kind == "automate") return prepareAutomate;
  if (kind == "intercept") return prepareIntercept;
  if (kind == "printer") return preparePrinter;
  if (kind == "process") return prepareProcess;
  if (kind == "whenever") return prepareWhenever;
  throw std::invalid_argument("run_lua_code: unknown script kind " + kind);
}

}  // namespace

LuaOutcome run_lua_code(const Text& kind, const Text& scriptFile, const RefType& ref,
                        const ScriptVariables& variables) {
  // 1. The run's log line, timing nothing.
  try {
    lua_log_line(ref, runLogLabel(scriptFile, variables), [] {});
  } catch (const std::exception& e) {
    printLine("run_lua_code error: " + describeException(e));
  }

  // 2. The script: its compiled chunk when the file is as it was at the last
  // compile, else its text; a failure to read goes to the caller.
  ChunkCache* cache = ref.parts != nullptr ? ref.parts->scriptChunks : nullptr;
  const std::string codeset = cache != nullptr ? lua::codeset() : std::string();
  std::optional<FileStamp> stamp;
  if (cache != nullptr) stamp = stampOf(scriptFile);
  std::shared_ptr<const std::string> compiled;
  if (stamp) compiled = cache->find(scriptFile, *stamp, codeset);
  Text source;
  if (!compiled) source = readScriptFile(scriptFile);

  // 3.-9. The state with libraries, the kind's functions and the message
  // handler (made ahead), then the variables and zorvane_debug_print.
  StateGuard state(freshstates::take(recipeOf(kind)));
  lua::LuaState L = state.get();
  lua::setRunContext(L, &ref);
  for (const char* name : kRunGlobals) {
    if (findVariable(variables, name) == nullptr && std::string_view(name) != "zorvane_debug_print") {
      lua::pushnil(L);
      lua::setglobal(L, name);
    }
  }
  for (const auto& [name, value] : variables) {
    lua::pushstring(L, value);
    lua::setglobal(L, name);
  }
  lua::setglobal(L, "zorvane_debug_print");  // the handler is left at index 1

  // 10. Load the chunk (the bytecode keeps the text's chunk name and lines).
  int status = compiled ? lua::loadbytecode(L, *compiled, scriptFile)
                        : lua::loadstring(L, source);
  if (status == 0 && !compiled && stamp) {
    std::string bytecode = lua::dumpfunction(L);
    if (!bytecode.empty()) cache->store(scriptFile, *stamp, codeset, std::move(bytecode));
  }
  if (status != 0) {
    Text message = textOrTypeName(L, -1);
    printLine("luaload error!");
    printLine("luaload error, top = " + std::to_string(lua::gettop(L)));
    printLine("luaload error: " + message);
    return ScriptFailure{"error " + std::to_string(status) + " loading code (" + scriptFile +
                             "):\n" + message,
                         ""};
  }

  // 11. Run it. From here on the stack is read outside any protected call, so
  // nothing the script left behind may run: no finalizer (collector stopped)
  // and no metamethod of the globals (the traceback is read raw).
  status = lua::pcall(L, 0, LUA_MULTRET, 1);
  lua::stopcollector(L);
  if (status != 0) {
    Text message = textOrTypeName(L, -1);
    printLine("lua error!");
    printLine("lua error, top = " + std::to_string(lua::gettop(L)));
    printLine("lua error: " + message);
    lua::rawgetfield(L, LUA_GLOBALSINDEX, "zorvane_debug_traceback");
    Text traceback = textOrTypeName(L, 3);
    printLine("traceback: " + traceback);
    return ScriptFailure{"error running code (" + scriptFile + "):\n" + message, traceback};
  }

  // 12. The results, from index 2 up.
  LuaResults results;
  int top = lua::gettop(L);
  results.reserve(top > 1 ? top - 1 : 0);
  for (int i = 2; i <= top; ++i) {
    if (lua::isstring(L, i))
      results.emplace_back(lua::tostring(L, i));
    else
      results.emplace_back(std::nullopt);
  }
  return results;
}

}  // namespace zv

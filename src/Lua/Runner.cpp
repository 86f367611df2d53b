// run_lua_code: a new state per hook call, the script's chunk compiled once
// per version of its file when the runtime keeps a ChunkCache. The message
// handler sits at stack index 1 for the whole run, so the chunk's error value
// is at 2 and its results start at 2. The state is owned by a guard and
// closed on every way out, on this thread, before the run returns.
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
#include "Lua/Functions.h"

namespace zv {

namespace {

// Owns the run's state and closes it however the run ends; by then everything
// the run hands on was copied out of it.
class StateGuard {
 public:
  StateGuard() : L_(lua::newstate()) {}
  ~StateGuard() { lua::close(L_); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  lua::LuaState get() const { return L_; }

 private:
  lua::LuaState L_;
};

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

// Leaves the message handler at stack index 1: it keeps the traceback of an
// error in a global and passes the error on, as the chunk "local dtb =
// debug.traceback; return function(e) zorvane_debug_traceback = dtb("", 2)
// return e end" would, without compiling it for every run.
void installMessageHandler(lua::LuaState L) {
  if (!lua::pushTracebackHandler(L, "zorvane_debug_traceback"))
    throw std::runtime_error("run_lua_code: cannot install the message handler: no debug.traceback");
}

}  // namespace

LuaOutcome run_lua_code(const Text& kind, const Text& scriptFile, const RefType& ref,
                        const ScriptVariables& variables, Text* handedOver) {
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

  // 3.-9. The state, its libraries, the kind's functions, the variables,
  // zorvane_debug_print and the message handler.
  StateGuard state;
  lua::LuaState L = state.get();
  lua::openlibs(L);
  registerScriptFunctions(L, ref, kind);
  for (const auto& [name, value] : variables) {
    lua::pushstring(L, value);
    lua::setglobal(L, name);
  }
  // Lua has its own copy now; the variables' views are not read again.
  if (handedOver != nullptr) Text().swap(*handedOver);
  registerDebugPrint(L, ref);
  installMessageHandler(L);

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
  // nothing the script left behind may run before close: no finalizer
  // (collector stopped) and no metamethod of the globals (the traceback is
  // read raw).
  status = lua::pcall(L, 0, LUA_MULTRET, 1);
  lua::stopcollector(L);
  if (status != 0) {
    Text message = textOrTypeName(L, -1);
    printLine("lua error!");
    printLine("lua error, top = " + std::to_string(lua::gettop(L)));
    printLine("lua error: " + message);
    lua::rawgetfield(L, LUA_GLOBALSINDEX, "zorvane_debug_traceback");
    Text traceback = textOrTypeName(L, 3);
    printLines("traceback: " + traceback);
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

// The Lua binding: one call of the C API per operation, text converted through
// the locale's character set, and native functions as userdata.
//
// Native functions and Lua's longjmp: a Lua error unwinds by longjmp, which
// must never cross a frame holding C++ objects. So callbacks report failures
// by a pushed message and a negative count, and only nativeFunctionCall (which
// holds nothing of the program) raises. While a callback runs the collector is
// stopped and the memory limit lifted, so that neither a finalizer written in
// Lua nor a memory error can raise inside the callback's frames.
//
// Afterwards the collector is put back as it was. Lua 5.1 cannot be asked
// whether its collector runs, so the binding keeps that itself: the script's
// collectgarbage is the binding's own copy of the library function, which
// notes "stop" and what restarts it, and stopcollector notes the runner's
// stop. Inside a finalizer Lua holds the collector back on its own and turns
// debug hooks off; a restart there would start the next finalizer inside this
// one, and so on until the C stack overflows. A call hook that does not fire
// tells that case apart.
#include "Scripting/LuaModded.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <memory>
#include <stdexcept>
#include <vector>

#include "GrV/Utf8.h"
#include "GrV/Util.h"
#include "GrV/UtilTypes.h"
#include "Scripting/LuaLibraryCopies.h"
#include "Scripting/StateMemory.h"
#include "Settings.h"

namespace zv::lua {

namespace {

using detail::FunctionBlock;
using detail::Handle;
using detail::StateData;
using detail::allocate;
using detail::findStateData;
using detail::kFunctionMetatableName;
using detail::panic;

constexpr const char* kFunctionMetatable = kFunctionMetatableName;

StateData* stateData(LuaState L) {
  StateData* data = findStateData(L);
  if (data == nullptr) throw std::logic_error("Lua state not made by lua::newstate");
  return data;
}

void markHookProbe(lua_State* L, lua_Debug*) {
  if (StateData* data = findStateData(L)) data->hookProbeRan = true;
}

int doNothing(lua_State*) { return 0; }
char kProbeKey = 0;  // its address keys the probe function in the registry

// Whether Lua runs debug hooks now: false inside a finalizer (and inside a
// hook). The script's own hook is put back afterwards (a count hook starts
// its count again). The probe call is protected, so it cannot raise here; the
// collector is stopped, so nothing the probe allocates runs a finalizer.
bool hooksAllowed(LuaState L, StateData* data) {
  lua_Hook hook = lua_gethook(L);
  const int mask = lua_gethookmask(L);
  const int count = lua_gethookcount(L);
  data->hookProbeRan = false;
  // The probe function is made once per state and kept in the registry.
  lua_pushlightuserdata(L, &kProbeKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_iscfunction(L, -1)) {
    lua_pop(L, 1);
    lua_pushcfunction(L, doNothing);
    lua_pushlightuserdata(L, &kProbeKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_sethook(L, markHookProbe, LUA_MASKCALL, 0);
  if (lua_pcall(L, 0, 0, 0) != 0) lua_pop(L, 1);
  lua_sethook(L, hook, mask, count);
  return data->hookProbeRan;
}

// Lifts the memory limit and stops the collector for a callback's run, and
// puts both back as they were.
class NativeSection {
 public:
  explicit NativeSection(LuaState L) : L_(L), data_(stateData(L)), enforce_(data_->enforce) {
    data_->enforce = false;
    lua_gc(L_, LUA_GCSTOP, 0);
    restart_ = data_->nativeDepth == 0 && !data_->collectorStopped && hooksAllowed(L_, data_);
    ++data_->nativeDepth;
  }
  ~NativeSection() {
    --data_->nativeDepth;
    if (restart_) lua_gc(L_, LUA_GCRESTART, 0);
    data_->enforce = enforce_;
  }
  NativeSection(const NativeSection&) = delete;
  NativeSection& operator=(const NativeSection&) = delete;

 private:
  LuaState L_;
  StateData* data_;
  bool enforce_;
  bool restart_ = false;
};

// The base library's collectgarbage, with the same options, results and
// errors, noting whether it leaves the collector stopped. A full collection
// and a step set the collector's threshold anew, so it runs again after them
// as after "restart". A plain C function: its errors are Lua's own.
int trackedCollectgarbage(lua_State* L) {
  static const char* const kOptions[] = {"stop",  "restart",  "collect",    "count",
                                         "step",  "setpause", "setstepmul", nullptr};
  static const int kWhat[] = {LUA_GCSTOP, LUA_GCRESTART,  LUA_GCCOLLECT,   LUA_GCCOUNT,
                              LUA_GCSTEP, LUA_GCSETPAUSE, LUA_GCSETSTEPMUL};
  const int option = luaL_checkoption(L, 1, "collect", kOptions);
  const int data = luaL_optint(L, 2, 0);
  const int what = kWhat[option];
  const int result = lua_gc(L, what, data);
  if (StateData* state = findStateData(L)) {
    if (what == LUA_GCSTOP) state->collectorStopped = true;
    if (what == LUA_GCRESTART || what == LUA_GCCOLLECT || what == LUA_GCSTEP)
      state->collectorStopped = false;
  }
  if (what == LUA_GCCOUNT) {
    lua_pushnumber(L, result + static_cast<lua_Number>(lua_gc(L, LUA_GCCOUNTB, 0)) / 1024);
  } else if (what == LUA_GCSTEP) {
    lua_pushboolean(L, result);
  } else {
    lua_pushnumber(L, result);
  }
  return 1;
}


// Notes the table and __gc of the registry's metatable `known` as they are now.
void recordMetatable(lua_State* L, StateData::KnownMetatable& known) {
  lua_getfield(L, LUA_REGISTRYINDEX, known.name);
  if (lua_istable(L, -1)) {
    known.table = lua_topointer(L, -1);
    lua_getfield(L, -1, "__gc");
    known.gc = lua_tocfunction(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// Whether the registry still holds the noted table under the name, with the
// noted __gc (read raw, so nothing of the script's runs).
bool metatableAsRecorded(lua_State* L, const StateData::KnownMetatable& known) {
  lua_pushstring(L, known.name);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool same = lua_topointer(L, -1) == known.table;
  if (same && known.table != nullptr) {
    lua_pushstring(L, "__gc");
    lua_rawget(L, -2);
    same = lua_type(L, -1) == LUA_TFUNCTION && lua_tocfunction(L, -1) == known.gc;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return same;
}

}  // namespace

namespace detail {
void noteCloseWork(lua_State* L) {
  if (StateData* data = findStateData(L)) data->closeRunsScriptWork = true;
}
void noteFilesOpened(lua_State* L) {
  if (StateData* data = findStateData(L)) data->filesOpened = true;
}
}  // namespace detail

namespace {

// The slot of a live function userdata at the position, else null. Only
// blocks this binding made and has not released qualify, so a foreign
// userdata (an io file, a proxy) is never read as a handle: its size differs,
// or it is not the block its slot names.
StateData::Function* liveFunction(LuaState L, int position) {
  if (lua_type(L, position) != LUA_TUSERDATA || lua_objlen(L, position) != sizeof(FunctionBlock))
    return nullptr;
  void* block = lua_touserdata(L, position);
  StateData* data = stateData(L);
  const auto* function = static_cast<const FunctionBlock*>(block);
  if (function->owner != data || function->index >= data->functions.size()) return nullptr;
  StateData::Function& slot = data->functions[function->index];
  return slot.block == block ? &slot : nullptr;
}

// ---- Text conversion ----

// Under a UTF-8 locale program text goes to Lua as it is, without a copy.
bool isUtf8Codeset() {
  const char* codeset = nl_langinfo(CODESET);
  return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
}

// The text cut at its first NUL, encoded: for the API calls taking C strings.
std::string encodeCString(const Text& text) {
  size_t nul = text.find('\0');
  return encodeText(nul == Text::npos ? text : text.substr(0, nul));
}

struct ArgErrorRequest {
  int position;
  const char* message;
};

int raiseArgError(lua_State* L) {
  auto* request = static_cast<ArgErrorRequest*>(lua_touserdata(L, 1));
  return luaL_argerror(L, request->position, request->message);
}

}  // namespace

std::string encodeText(const Text& text) { return toLocale(text); }

Text decodeText(const char* bytes, size_t length) {
  return fromLocale(std::string_view(bytes, length));
}

Text typeName(LuaType type) {
  switch (type) {
    case LuaType::TNONE: return "no value";
    case LuaType::TNIL: return "nil";
    case LuaType::TBOOLEAN: return "boolean";
    case LuaType::TLIGHTUSERDATA: return "userdata";
    case LuaType::TNUMBER: return "number";
    case LuaType::TSTRING: return "string";
    case LuaType::TTABLE: return "table";
    case LuaType::TFUNCTION: return "function";
    case LuaType::TUSERDATA: return "userdata";
    case LuaType::TTHREAD: return "thread";
  }
  return "?";
}

Text typeConstructorName(LuaType type) {
  switch (type) {
    case LuaType::TNONE: return "TNONE";
    case LuaType::TNIL: return "TNIL";
    case LuaType::TBOOLEAN: return "TBOOLEAN";
    case LuaType::TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LuaType::TNUMBER: return "TNUMBER";
    case LuaType::TSTRING: return "TSTRING";
    case LuaType::TTABLE: return "TTABLE";
    case LuaType::TFUNCTION: return "TFUNCTION";
    case LuaType::TUSERDATA: return "TUSERDATA";
    case LuaType::TTHREAD: return "TTHREAD";
  }
  return "TNONE";
}

// ---- States ----

LuaState newstate() {
  auto data = std::make_unique<StateData>();
  data->limit = static_cast<size_t>(settings::kLuaMemoryLimit);
  lua_State* L = lua_newstate(allocate, data.get());
  if (L == nullptr) throw std::runtime_error("cannot create a Lua state (out of memory)");
  lua_atpanic(L, panic);
  data.release();
  return L;
}

void setMemoryLimit(LuaState L, size_t bytes) { stateData(L)->limit = bytes; }

void close(LuaState L) {
  StateData* data = stateData(L);
  // The stack is emptied first, so the few values pushed here have room;
  // nothing of them allocates.
  lua_settop(L, 0);
  // A state in a region whose close would only give memory back is dropped
  // with its region: its finalizers are the binding's and the standard
  // files', which do nothing then.
  if (data->home != nullptr && !data->filesOpened && closeRunsNoScript(L)) {
    detail::dropState(data);
    return;
  }
  // Finalizers written in Lua run here too; the limit holds for them as well
  // (lua_close runs them protected, so a memory error only ends that one).
  data->enforce = true;
  // Lua calls a __gc for each function userdata; the handles go with the
  // state data anyway, so the binding's own __gc is taken off first (one the
  // script put in its place stays).
  if (data->knownMetatables[2].table != nullptr && metatableAsRecorded(L, data->knownMetatables[2])) {
    lua_getfield(L, LUA_REGISTRYINDEX, kFunctionMetatable);
    lua_pushnil(L);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
  }
  data->closing = true;
  lua_close(L);
  detail::endStateData(data);
}

void openlibs(LuaState L) {
  luaL_openlibs(L);
  lua_pushcfunction(L, trackedCollectgarbage);
  lua_setfield(L, LUA_GLOBALSINDEX, "collectgarbage");
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  detail::replaceLibraryFunction(L, "newproxy", detail::trackedNewproxy, true);
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (lua_istable(L, -1)) detail::replaceLibraryFunction(L, "setmetatable", detail::trackedSetmetatable, false);
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "io");
  if (lua_istable(L, -1)) {
    detail::replaceLibraryFunction(L, "popen", detail::trackedPopen, false);
    detail::replaceLibraryFunction(L, "open", detail::trackedOpen, false);
    detail::replaceLibraryFunction(L, "lines", detail::trackedLines, false);
    detail::replaceLibraryFunction(L, "input", detail::trackedInput, false);
    detail::replaceLibraryFunction(L, "output", detail::trackedOutput, false);
    detail::replaceLibraryFunction(L, "tmpfile", detail::trackedTmpfile, false);
  }
  lua_pop(L, 1);
  StateData* data = stateData(L);
  recordMetatable(L, data->knownMetatables[0]);
  recordMetatable(L, data->knownMetatables[1]);
}

int runWithFinalTraceback(LuaState L, std::string_view bytecode, const Text& chunkname) {
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  const int debugTable = lua_gettop(L);
  const bool replace = lua_istable(L, debugTable);
  if (replace) {
    lua_getfield(L, debugTable, "traceback");  // the library's, put back below
    lua_pushcfunction(L, detail::finalTraceback);
    lua_setfield(L, debugTable, "traceback");
  }
  int status = loadbytecode(L, bytecode, chunkname);
  if (status == 0) status = pcall(L, 0, 1, 0);
  // [debug, library's traceback, result]
  if (replace) {
    lua_pushvalue(L, debugTable + 1);
    lua_setfield(L, debugTable, "traceback");
    lua_remove(L, debugTable + 1);
  }
  lua_remove(L, debugTable);
  return status;
}

bool closeRunsNoScript(LuaState L) {
  StateData* data = stateData(L);
  if (data->closeRunsScriptWork) return false;
  for (const auto& known : data->knownMetatables)
    if (!metatableAsRecorded(L, known)) return false;
  // A C library loaded by the script: its own userdata may have finalizers.
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TSTRING && std::strncmp(lua_tostring(L, -1), "LOADLIB: ", 9) == 0) {
      lua_pop(L, 1);
      return false;
    }
  }
  return true;
}

void fullcollect(LuaState L) { lua_gc(L, LUA_GCCOLLECT, 0); }
void pausecollector(LuaState L) { lua_gc(L, LUA_GCSTOP, 0); }

void stopcollector(LuaState L) {
  lua_gc(L, LUA_GCSTOP, 0);
  stateData(L)->collectorStopped = true;
}

int loadstring(LuaState L, const Text& source) {
  std::string encoded = encodeCString(source);
  return luaL_loadstring(L, encoded.c_str());
}

namespace {
int appendBytes(lua_State*, const void* bytes, size_t size, void* out) {
  try {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return 0;
  } catch (...) {
    return 1;  // no exception may cross Lua's C frames
  }
}
}  // namespace

std::string dumpfunction(LuaState L) {
  std::string out;
  if (!lua_isfunction(L, -1) || lua_iscfunction(L, -1)) return out;
  if (lua_dump(L, appendBytes, &out) != 0) out.clear();
  return out;
}

int loadbytecode(LuaState L, std::string_view bytecode, const Text& chunkname) {
  std::string name = encodeCString(chunkname);
  return luaL_loadbuffer(L, bytecode.data(), bytecode.size(), name.c_str());
}

std::string codeset() { return nl_langinfo(CODESET); }

int pcall(LuaState L, int nargs, int nresults, int errfunc) {
  StateData* data = stateData(L);
  bool enforce = data->enforce;
  data->enforce = true;
  int status = lua_pcall(L, nargs, nresults, errfunc);
  data->enforce = enforce;
  return status;
}

// ---- Stack and tables ----

int gettop(LuaState L) { return lua_gettop(L); }
bool checkstack(LuaState L, int n) { return lua_checkstack(L, n) != 0; }
void pop(LuaState L, int n) { lua_settop(L, -n - 1); }
void newtable(LuaState L) { lua_createtable(L, 0, 0); }
void gettable(LuaState L, int position) { lua_gettable(L, position); }
void settable(LuaState L, int position) { lua_settable(L, position); }
bool next(LuaState L, int position) { return lua_next(L, position) != 0; }

// A plain ASCII name without NUL (every name the program registers) reads the
// same in every locale's set and needs no encoded copy.
bool passesUnchanged(const Text& name) {
  return utf8::isAscii(name) && name.find('\0') == Text::npos;
}

void getglobal(LuaState L, const Text& name) {
  if (passesUnchanged(name)) {
    lua_getfield(L, LUA_GLOBALSINDEX, name.c_str());
    return;
  }
  std::string encoded = encodeCString(name);
  lua_getfield(L, LUA_GLOBALSINDEX, encoded.c_str());
}

void setglobal(LuaState L, const Text& name) {
  if (passesUnchanged(name)) {
    lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
    return;
  }
  std::string encoded = encodeCString(name);
  lua_setfield(L, LUA_GLOBALSINDEX, encoded.c_str());
}

void rawgeti(LuaState L, int position, int n) { lua_rawgeti(L, position, n); }

void rawgetfield(LuaState L, int position, const Text& name) {
  int table = position < 0 && position > LUA_REGISTRYINDEX ? lua_gettop(L) + position + 1
                                                           : position;
  pushstring(L, name);
  lua_rawget(L, table);
}

// ---- Values ----

void pushstring(LuaState L, std::string_view text) {
  if (isUtf8Codeset()) {
    lua_pushlstring(L, text.data(), text.size());
    return;
  }
  std::string encoded = toLocale(text);
  lua_pushlstring(L, encoded.data(), encoded.size());
}

void pushinteger(LuaState L, long long n) { lua_pushinteger(L, static_cast<lua_Integer>(n)); }
void pushnumber(LuaState L, double x) { lua_pushnumber(L, x); }
void pushnil(LuaState L) { lua_pushnil(L); }
void pushboolean(LuaState L, bool b) { lua_pushboolean(L, b ? 1 : 0); }

Text tostring(LuaState L, int position) {
  if (!lua_isstring(L, position)) return Text();
  const char* s = lua_tolstring(L, position, nullptr);
  return s == nullptr ? Text() : decodeText(s, std::strlen(s));
}

bool isstring(LuaState L, int position) { return lua_isstring(L, position) != 0; }
bool isnil(LuaState L, int position) { return lua_type(L, position) == LUA_TNIL; }
bool istable(LuaState L, int position) { return lua_type(L, position) == LUA_TTABLE; }

LuaType luatype(LuaState L, int position) {
  int t = lua_type(L, position);
  return (t >= LUA_TNONE && t <= LUA_TTHREAD) ? static_cast<LuaType>(t) : LuaType::TNONE;
}

std::optional<Text> StackValue<Text>::peekValue(LuaState L, int position) {
  if (!lua_isstring(L, position)) return std::nullopt;
  return tostring(L, position);
}

std::optional<long long> StackValue<long long>::peekValue(LuaState L, int position) {
  if (!lua_isnumber(L, position)) return std::nullopt;
  return static_cast<long long>(lua_tointeger(L, position));
}

// ---- Native functions ----

void pushfunction(LuaState L, const Text&, RawFunction fn) {
  pushfunction(L, std::make_shared<RawFunction>(std::move(fn)));
}

void pushfunction(LuaState L, std::shared_ptr<RawFunction> fn) {
  StateData* data = stateData(L);
  // Room first, so that nothing can fail between the userdata and its slot.
  if (data->functions.size() == data->functions.capacity())
    data->functions.reserve(data->functions.empty() ? 32 : 2 * data->functions.size());
  void* block = lua_newuserdata(L, sizeof(FunctionBlock));
  *static_cast<FunctionBlock*>(block) = FunctionBlock{data, data->functions.size()};
  data->functions.push_back({block, std::move(fn)});
  if (luaL_newmetatable(L, kFunctionMetatable) != 0) {
    lua_pushcclosure(L, nativeFunctionGc, 0);
    lua_setfield(L, -2, "__gc");
    lua_pushcclosure(L, nativeFunctionCall, 0);
    lua_setfield(L, -2, "__call");
    data->knownMetatables[2].table = lua_topointer(L, -1);
    data->knownMetatables[2].gc = nativeFunctionGc;
  }
  lua_setmetatable(L, -2);
}

void setRunContext(LuaState L, const void* context) { stateData(L)->runContext = context; }
const void* runContext(LuaState L) { return stateData(L)->runContext; }

int invokeNativeFunction(LuaState L) {
  try {
    NativeSection section(L);
    StateData::Function* function = liveFunction(L, 1);
    if (function == nullptr) {
      lua_pushstring(L, "attempt to call a value that is no live native function");
      return -1;
    }
    // A copy keeps the callback alive even if its userdata is released meanwhile.
    Handle fn = function->handle;
    lua_remove(L, 1);
    int count = detail::guarded(L, [&] { return (*fn)(L); });
    if (count > lua_gettop(L)) {
      lua_pushstring(L, "native function returned more results than it pushed");
      return -1;
    }
    if (count < 0 && lua_gettop(L) == 0) {
      lua_pushstring(L, "native function failed without a message");
      return -1;
    }
    return count;
  } catch (...) {
    lua_pushstring(L, "native function failed");
    return -1;
  }
}

int nativeFunctionCall(lua_State* L) {
  int count = invokeNativeFunction(L);
  if (count < 0) return lua_error(L);
  return count;
}

int nativeFunctionGc(lua_State* L) {
  if (lua_type(L, -1) != LUA_TUSERDATA) {
    lua_pushstring(L, "__gc of native functions called with a value that is no userdata");
    return lua_error(L);
  }
  // A block already released (a script called __gc itself) or a foreign
  // userdata given this metatable: nothing of ours to release.
  StateData::Function* function = liveFunction(L, -1);
  if (function == nullptr) return 0;
  function->block = nullptr;
  function->handle.reset();
  return 0;
}

int importArgError(LuaState L, int position, const Text& message) {
  std::string encoded = encodeCString(message);
  ArgErrorRequest request{position, encoded.c_str()};
  lua_cpcall(L, raiseArgError, &request);
  return -1;
}

namespace detail {

int guarded(LuaState L, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    pushstring(L, describeException(e));
  } catch (...) {
    lua_pushstring(L, "unknown failure");
  }
  return -1;
}

}  // namespace detail

}  // namespace zv::lua

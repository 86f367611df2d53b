// The Lua binding: one call of the C API per operation, text converted through
// the locale's character set, and native functions as userdata.
//
// Each state carries one StateData as its allocator's user data: the bytes in
// use and the limit, whether the limit holds now, and the native functions
// pushed into the state, keyed by their userdata blocks. A block is trusted
// as a function only when the state holds that very block and the block
// names the callback held for it, so a foreign or forged userdata given the
// function metatable is never read as a handle.
#include "Scripting/LuaModded.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "GrV/Utf8.h"
#include "GrV/Util.h"
#include "GrV/UtilTypes.h"

namespace zv::lua {

namespace {

constexpr const char* kFunctionMetatable = "zorvane.native_function";
// A hook run registers about twenty functions: room for them from the start.
constexpr size_t kUsualFunctions = 32;

struct StateData {
  size_t used = 0;
  size_t limit = 0;
  // Whether an allocation past the limit fails now: inside pcall and while
  // close runs the finalizers, never in a native function's frames.
  bool enforce = false;
  // lua_close runs: the __gc of a function releases nothing, so finalizers
  // run at close can still call every function; close releases them after.
  bool closing = false;
  std::unordered_map<const void*, std::shared_ptr<RawFunction>> functions;
};

void* allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* data = static_cast<StateData*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    data->used -= osize;
    return nullptr;
  }
  if (data->enforce && nsize > osize && data->used - osize + nsize > data->limit) return nullptr;
  // Most blocks are new: malloc takes the shorter way to them.
  void* block = ptr == nullptr ? std::malloc(nsize) : std::realloc(ptr, nsize);
  if (block != nullptr) data->used = data->used - osize + nsize;
  return block;
}

// Reports an error raised outside any protected call; Lua then ends the process.
int panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
               message != nullptr ? message : "?");
  return 0;
}

// The state's data, or null for a state this binding did not make.
StateData* findStateData(lua_State* L) {
  void* ud = nullptr;
  return lua_getallocf(L, &ud) == allocate ? static_cast<StateData*>(ud) : nullptr;
}

StateData* stateData(LuaState L) {
  StateData* data = findStateData(L);
  if (data == nullptr) throw std::logic_error("Lua state not made by lua::newstate");
  return data;
}

// The callback of the live function userdata at the position, else null.
std::shared_ptr<RawFunction>* liveFunction(LuaState L, int position) {
  if (lua_type(L, position) != LUA_TUSERDATA || lua_objlen(L, position) != sizeof(RawFunction*))
    return nullptr;
  StateData* data = findStateData(L);
  if (data == nullptr) return nullptr;
  void* block = lua_touserdata(L, position);
  auto it = data->functions.find(block);
  if (it == data->functions.end() || *static_cast<RawFunction**>(block) != it->second.get())
    return nullptr;
  return &it->second;
}

// ---- Text conversion ----

// Under a UTF-8 locale program text goes to Lua as it is, without a copy.
bool isUtf8Codeset() {
  const char* codeset = nl_langinfo(CODESET);
  return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
}

// The text cut at its first NUL, encoded: for the API calls taking C strings.
std::string encodeCString(const Text& text) {
  return toLocale(std::string_view(text).substr(0, text.find('\0')));
}

Text decodeText(const char* bytes, size_t length) {
  return fromLocale(std::string_view(bytes, length));
}

// A plain ASCII name without NUL (every name the program registers) reads the
// same in every locale's set and needs no encoded copy.
bool passesUnchanged(const Text& name) {
  return utf8::isAscii(name) && name.find('\0') == Text::npos;
}

struct ArgErrorRequest {
  int position;
  const char* message;
};

int raiseArgError(lua_State* L) {
  auto* request = static_cast<ArgErrorRequest*>(lua_touserdata(L, 1));
  return luaL_argerror(L, request->position, request->message);
}

int appendBytes(lua_State*, const void* bytes, size_t size, void* out) {
  try {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return 0;
  } catch (...) {
    return 1;  // no exception may cross Lua's C frames
  }
}

// Runs the callback at position 1, a thrown failure turned into its pushed
// text and -1; invokeNativeFunction has lifted the limit.
int callNative(LuaState L) {
  std::shared_ptr<RawFunction>* live = liveFunction(L, 1);
  if (live == nullptr) {
    lua_pushstring(L, "attempt to call a value that is no live native function");
    return -1;
  }
  // A copy keeps the callback alive even if its userdata is released meanwhile.
  std::shared_ptr<RawFunction> fn = *live;
  lua_remove(L, 1);
  int count = -1;
  try {
    count = (*fn)(L);
  } catch (const std::exception& e) {
    pushstring(L, describeException(e));
  } catch (...) {
    lua_pushstring(L, "unknown failure");
  }
  if (count > lua_gettop(L)) {
    lua_pushstring(L, "native function returned more results than it pushed");
    return -1;
  }
  if (count < 0 && lua_gettop(L) == 0) {
    lua_pushstring(L, "native function failed without a message");
    return -1;
  }
  return count;
}

}  // namespace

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

LuaState newstate(size_t memoryLimit) {
  auto data = std::make_unique<StateData>();
  data->limit = memoryLimit;
  data->functions.reserve(kUsualFunctions);
  lua_State* L = lua_newstate(allocate, data.get());
  if (L == nullptr) throw std::runtime_error("cannot create a Lua state (out of memory)");
  lua_atpanic(L, panic);
  data.release();
  return L;
}

void close(LuaState L) {
  StateData* data = stateData(L);
  // The limit holds for the script's finalizers too; lua_close runs each
  // protected, so a memory error ends only that one.
  data->enforce = true;
  data->closing = true;
  lua_close(L);
  delete data;
}

void openlibs(LuaState L) { luaL_openlibs(L); }

void stopcollector(LuaState L) { lua_gc(L, LUA_GCSTOP, 0); }

namespace {
// Upvalue 1: debug.traceback; upvalue 2: the global's name.
int storeTraceback(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushliteral(L, "");
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, -2);
  lua_settable(L, LUA_GLOBALSINDEX);
  return 1;  // the error value
}
}  // namespace

bool pushTracebackHandler(LuaState L, const char* global) {
  lua_pushliteral(L, "debug");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushliteral(L, "traceback");
  lua_rawget(L, -2);
  lua_remove(L, -2);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushstring(L, global);
  lua_pushcclosure(L, storeTraceback, 2);
  return true;
}

int loadstring(LuaState L, const Text& source) {
  std::string encoded = encodeCString(source);
  return luaL_loadstring(L, encoded.c_str());
}

int pcall(LuaState L, int nargs, int nresults, int errfunc) {
  StateData* data = stateData(L);
  const bool enforce = data->enforce;
  data->enforce = true;
  int status = lua_pcall(L, nargs, nresults, errfunc);
  data->enforce = enforce;
  return status;
}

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

// ---- Stack and tables ----

int gettop(LuaState L) { return lua_gettop(L); }
bool checkstack(LuaState L, int n) { return lua_checkstack(L, n) != 0; }
void pop(LuaState L, int n) { lua_settop(L, -n - 1); }
void newtable(LuaState L) { lua_createtable(L, 0, 0); }
void gettable(LuaState L, int position) { lua_gettable(L, position); }
void settable(LuaState L, int position) { lua_settable(L, position); }
bool next(LuaState L, int position) { return lua_next(L, position) != 0; }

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

void setglobal(LuaState L, const char* name) {
  if (utf8::isAscii(name)) {
    lua_setfield(L, LUA_GLOBALSINDEX, name);
    return;
  }
  setglobal(L, Text(name));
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
  size_t length = 0;
  const char* s = lua_tolstring(L, position, &length);
  return s == nullptr ? Text() : decodeText(s, length);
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

std::optional<TextArg> StackValue<TextArg>::peekValue(LuaState L, int position) {
  if (!lua_isstring(L, position)) return std::nullopt;
  size_t length = 0;
  const char* s = lua_tolstring(L, position, &length);
  if (s == nullptr) return TextArg(std::string_view());
  if (readsAsItself(std::string_view(s, length))) return TextArg(std::string_view(s, length));
  return TextArg(decodeText(s, length));
}

std::optional<long long> StackValue<long long>::peekValue(LuaState L, int position) {
  if (!lua_isnumber(L, position)) return std::nullopt;
  return static_cast<long long>(lua_tointeger(L, position));
}

// ---- Native functions ----

namespace {

// Runs the callback of the function userdata at position 1 (removing it from
// the stack first) with the memory limit lifted. Returns the callback's
// count, or -1 with a message pushed when position 1 holds no live function
// userdata of this binding.
int invokeNativeFunction(LuaState L) {
  StateData* data = findStateData(L);
  if (data == nullptr) {
    lua_pushstring(L, "native function called in a state the binding did not make");
    return -1;
  }
  const bool enforce = data->enforce;
  data->enforce = false;
  int count;
  try {
    count = callNative(L);
  } catch (...) {
    lua_pushstring(L, "native function failed");
    count = -1;
  }
  data->enforce = enforce;
  return count;
}

// The __call of function userdata: raises the pushed message of a failure.
int nativeFunctionCall(lua_State* L) {
  int count = invokeNativeFunction(L);
  if (count < 0) return lua_error(L);
  return count;
}

// The __gc of function userdata: releases the callback.
int nativeFunctionGc(lua_State* L) {
  if (lua_type(L, -1) != LUA_TUSERDATA) {
    lua_pushstring(L, "__gc of native functions called with a value that is no userdata");
    return lua_error(L);
  }
  // A block already released (a script called __gc itself) or a foreign
  // userdata given this metatable: nothing of ours to release.
  StateData* data = findStateData(L);
  if (data == nullptr || data->closing || liveFunction(L, -1) == nullptr) return 0;
  void* block = lua_touserdata(L, -1);
  *static_cast<RawFunction**>(block) = nullptr;
  data->functions.erase(block);
  return 0;
}

}  // namespace

void pushfunction(LuaState L, RawFunction fn) {
  StateData* data = stateData(L);
  auto handle = std::make_shared<RawFunction>(std::move(fn));
  void* block = lua_newuserdata(L, sizeof(RawFunction*));
  *static_cast<RawFunction**>(block) = handle.get();
  // A block of a function whose __gc a script took away may come back at the
  // same address: the new function takes its place.
  data->functions.insert_or_assign(block, std::move(handle));
  if (luaL_newmetatable(L, kFunctionMetatable) != 0) {
    lua_pushcclosure(L, nativeFunctionGc, 0);
    lua_setfield(L, -2, "__gc");
    lua_pushcclosure(L, nativeFunctionCall, 0);
    lua_setfield(L, -2, "__call");
  }
  lua_setmetatable(L, -2);
}

int importArgError(LuaState L, int position, const Text& message) {
  std::string encoded = encodeCString(message);
  ArgErrorRequest request{position, encoded.c_str()};
  lua_cpcall(L, raiseArgError, &request);
  return -1;
}

}  // namespace zv::lua

// The program's thin layer over the C interface of Lua 5.1: states, the stack,
// tables, values read and pushed with text converted through the locale's
// character set, and the program's own functions made callable from Lua.
//
// Every operation is one Lua C API call. Apart from loadstring and pcall, which
// report by status code, they are unprotected: callers use them only where Lua
// cannot raise (on tables they made, at positions whose contents they tested).
// A state is used by one thread at a time (it may be made on one thread and
// handed to another); nothing here is shared between states.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <lua.hpp>

namespace zv {

using Text = std::string;

namespace lua {

using LuaState = lua_State*;

// Lua's type codes; typeName gives lua_typename's text for each.
enum class LuaType {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
};
Text typeName(LuaType type);
// The constructor's own name: "TNONE", "TNIL", ... "TTHREAD".
Text typeConstructorName(LuaType type);

// A new state with the default memory limit (settings::kLuaMemoryLimit). Throws std::runtime_error when Lua cannot allocate one, so no
// unusable handle is ever handed on. The caller owns it and must `close` it.
LuaState newstate();
// Limits what the state's scripts may allocate (bytes; 0 = no limit). Beyond
// it Lua raises a memory error inside the script. While a native function runs
// the limit is lifted, so no memory error ever unwinds the program's frames.
void setMemoryLimit(LuaState L, size_t bytes);
// Ends the state, running every __gc (which releases the native functions);
// callbacks whose __gc a script took away are released here as well.
void close(LuaState L);
// Lua 5.1's base, package, table, io, os, string, math and debug libraries.
// The base library's collectgarbage is replaced by an equal function that
// also tells the binding whether the script stopped the collector: a native
// call puts the collector back as it was, never restarting one that is stopped.
// newproxy, debug.setmetatable and io.popen are replaced by equal functions
// that tell closeRunsNoScript what they did.
void openlibs(LuaState L);
// Loads `bytecode` (see loadbytecode) and calls it with no arguments for one
// result while debug.traceback is a copy that also stops the collector for
// good, so that what the chunk takes as debug.traceback is that copy; the
// library's is back afterwards. Status as pcall, the result or error on top.
int runWithFinalTraceback(LuaState L, std::string_view bytecode, const Text& chunkname);

// One full collection cycle (lua_gc LUA_GCCOLLECT), unprotected: only for a
// state whose finalizers cannot fail (one that has not run a script). It also
// ends a pausecollector.
void fullcollect(LuaState L);

// Holds the collector back while a state is being filled, until the next
// fullcollect: what filling makes is garbage to no one, and steps taken
// meanwhile would be work the full collection does again.
void pausecollector(LuaState L);

// Fills a state whose libraries are open; it may throw.
using Prepare = void (*)(LuaState);
// A new state with the libraries open (openlibs), filled by `prepare` (none:
// nothing more), just after a full collection, its collector held back until
// then. Where it can, the state is a copy of one filled the same way before
// at the same addresses, which had never run anything either; the first
// state a region gets is filled there and kept as its image. Throws as
// newstate does, and what `prepare` throws (the state is then closed). Any
// thread; `prepare` must leave nothing in the state that depends on the run.
LuaState newpreparedstate(Prepare prepare);

// Whether closing the state runs nothing of its script's: no userdata got a
// metatable from the script (newproxy, debug.setmetatable), the metatables of
// files, C libraries and native functions keep their own __gc, no C library
// was loaded and no child process started (io.popen). Then all that closing
// runs are the binding's and the libraries' own finalizers, which touch
// nothing outside the state, so the state may be closed on another thread.
// Reads raw: runs nothing itself.
bool closeRunsNoScript(LuaState L);
// Stops the collector for the rest of the state's life (lua_gc LUA_GCSTOP), so
// that no finalizer a script left behind runs outside a protected call; close
// still runs them all, protected. Native calls leave it stopped.
void stopcollector(LuaState L);

// Loads `source` (encoded, up to its first NUL) as a chunk named after its
// text; status 0 or Lua's error code, the chunk or the message on top.
int loadstring(LuaState L, const Text& source);
int pcall(LuaState L, int nargs, int nresults, int errfunc);
// The bytecode of the Lua function on top of the stack (left there), with its
// debug information, so that a chunk loaded from it reports the same source
// names and lines. Empty when Lua cannot dump it (a C function).
std::string dumpfunction(LuaState L);
// Loads bytecode that dumpfunction made in this program; status and stack as
// loadstring. Never give it bytes from outside: Lua does not check bytecode.
int loadbytecode(LuaState L, std::string_view bytecode, const Text& chunkname);
// The locale's character set, as text crosses into Lua in it.
std::string codeset();

int gettop(LuaState L);
// Makes room for n more slots (a native function has 20 at first); false
// when the stack cannot grow that far.
bool checkstack(LuaState L, int n);
// Removes the top n slots; pop 0 leaves the stack unchanged.
void pop(LuaState L, int n);
void newtable(LuaState L);
void gettable(LuaState L, int position);
void settable(LuaState L, int position);
bool next(LuaState L, int position);
// Raw reads (no metamethods run, so nothing can raise): table[n] and
// table[name] of the table at the position, pushed.
void rawgeti(LuaState L, int position, int n);
void rawgetfield(LuaState L, int position, const Text& name);
void getglobal(LuaState L, const Text& name);
void setglobal(LuaState L, const Text& name);

// Pushes the encoded text with its byte count: NUL characters reach Lua intact.
void pushstring(LuaState L, std::string_view text);
void pushinteger(LuaState L, long long n);
void pushnumber(LuaState L, double x);
void pushnil(LuaState L);
void pushboolean(LuaState L, bool b);

// The string (or number, which Lua then replaces by its string in that slot)
// at the position, decoded up to its first NUL; the empty text for any other
// kind of value.
Text tostring(LuaState L, int position);
bool isstring(LuaState L, int position);
bool isnil(LuaState L, int position);    // only nil; a position above the top is TNONE
bool istable(LuaState L, int position);
LuaType luatype(LuaState L, int position);

// Text conversion between program text (UTF-8) and the locale's character set
// (LC_CTYPE, set from the environment at start). Encoding drops characters the
// set cannot represent; decoding skips bytes that start no valid sequence.
// Under a UTF-8 locale both are nearly free.
std::string encodeText(const Text& text);
Text decodeText(const char* bytes, size_t length);

// The empty value class: pushes nil.
struct Nothing {};

// Value classes: how a program type is pushed, read back and named in errors.
template <typename T>
struct StackValue;

template <>
struct StackValue<Text> {
  static void pushValue(LuaState L, const Text& v) { pushstring(L, v); }
  // Present when the slot holds a string or a number (converted in place).
  static std::optional<Text> peekValue(LuaState L, int position);
  static LuaType valueType() { return LuaType::TSTRING; }
};

template <>
struct StackValue<long long> {
  static void pushValue(LuaState L, long long v) { pushinteger(L, v); }
  // Present when the slot holds a number or a string Lua reads as one.
  static std::optional<long long> peekValue(LuaState L, int position);
  static LuaType valueType() { return LuaType::TNUMBER; }
};

template <>
struct StackValue<Nothing> {
  static void pushValue(LuaState L, Nothing) { pushnil(L); }
  static LuaType valueType() { return LuaType::TNIL; }
};

// Reads the slot as a value of the class; absent for a slot of another kind,
// nil, or a position above the top. Never fails.
template <typename T>
std::optional<T> peekValue(LuaState L, int position) {
  return StackValue<T>::peekValue(L, position);
}

// ---- Native functions ------------------------------------------------------

// A raw native function: reads its arguments from positions 1..gettop, pushes
// its results and returns their count; on failure it pushes one message and
// returns -1. It must not throw and must not raise Lua errors itself: the
// binding's __call raises the message once the program's frames are gone.
using RawFunction = std::function<int(LuaState)>;

// Pushes a new function userdata owning `fn`. Every such userdata of a state
// shares one metatable with "__gc" (releases `fn`, at the latest at `close`)
// and "__call" (runs it). `name` is not used; assign the value yourself.
void pushfunction(LuaState L, const Text& name, RawFunction fn);
// The same for a callback shared with other states: the userdata holds one
// more owner of it, released as above.
void pushfunction(LuaState L, std::shared_ptr<RawFunction> fn);

// The run a state serves: one pointer the caller sets before running a script
// and its callbacks read back, so that callbacks made once (before the run
// was known) find the run's own data. Scripts cannot reach it. Null at first.
void setRunContext(LuaState L, const void* context);
const void* runContext(LuaState L);

// The metamethods of function userdata (exposed for tests). Called directly on
// foreign values they raise a Lua error; a released handle is never run again.
int nativeFunctionCall(lua_State* L);
int nativeFunctionGc(lua_State* L);

// Runs the callback of the function userdata at position 1 (removing it from
// the stack first). Returns the callback's count, or -1 with a message pushed
// when position 1 holds no live function userdata of this binding.
int invokeNativeFunction(LuaState L);

// Pushes an argument error for `position` ("bad argument #i to '?' (message)")
// raised and caught inside lua_cpcall; returns -1. The message stays on top.
int importArgError(LuaState L, int position, const Text& message);

namespace detail {

// Reads parameter i (at stack position i) of class Ps...; on the first absent
// one, pushes the argument error and reports false.
template <typename T>
bool readParam(LuaState L, int position, std::optional<T>& out) {
  out = peekValue<T>(L, position);
  if (out) return true;
  importArgError(L, position,
                 typeName(StackValue<T>::valueType()) + " expected, got " +
                     typeName(luatype(L, position)));
  return false;
}

template <typename R, typename... Ps, size_t... Is>
int importFunction(LuaState L, const std::function<R(const Ps&...)>& fn,
                   std::index_sequence<Is...>) {
  std::tuple<std::optional<Ps>...> args;
  bool ok = true;
  // Stops at the first missing argument: && short-circuits in order.
  ((ok = ok && readParam<Ps>(L, static_cast<int>(Is) + 1, std::get<Is>(args))), ...);
  if (!ok) return -1;
  if constexpr (std::is_same_v<R, Nothing> || std::is_void_v<R>) {
    fn(*std::get<Is>(args)...);
    pushnil(L);
  } else {
    StackValue<R>::pushValue(L, fn(*std::get<Is>(args)...));
  }
  return 1;
}

// Runs `body`, turning any exception into a pushed message and -1.
int guarded(LuaState L, const std::function<int()>& body);

}  // namespace detail

// Wraps a typed function (parameters of the text class, result text or
// Nothing/void) into a raw function: arguments checked and converted, result
// pushed, every failure turned into a pushed message; then pushes it and
// stores it as the global `name`. The stack is as before afterwards.
// Usage: registerFunction<Text, Text>(L, "name", [](const Text& a) { ... });
template <typename R, typename... Ps>
void registerFunction(LuaState L, const Text& name,
                      std::type_identity_t<std::function<R(const Ps&...)>> fn) {
  RawFunction raw = [fn = std::move(fn)](LuaState S) {
    return detail::guarded(S, [&] {
      return detail::importFunction<R, Ps...>(S, fn, std::index_sequence_for<Ps...>{});
    });
  };
  pushfunction(L, name, std::move(raw));
  setglobal(L, name);
}

}  // namespace lua
}  // namespace zv

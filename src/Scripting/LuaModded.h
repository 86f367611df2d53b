// The program's thin layer over the C interface of Lua 5.1: states, the stack,
// tables, values read and pushed with text converted through the locale's
// character set, and the program's own functions made callable from Lua.
//
// Every operation is one Lua C API call. Apart from loadstring and pcall, which
// report by status code, they are unprotected: callers use them only where Lua
// cannot raise (on tables they made, at positions whose contents they tested).
// A state is used by the thread that made it, from newstate to close; nothing
// here is shared between states.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <lua.hpp>

#include "Settings.h"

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

// A new state (lua_newstate with the binding's allocator). Inside pcall, and
// while close runs the finalizers, an allocation that would take the state
// past `memoryLimit` bytes fails, so a runaway script ends in a memory error;
// outside them, and while a native function runs, none fails, so no memory
// error unwinds the program's own frames. Throws std::runtime_error when Lua
// cannot allocate a state. The caller owns it and must `close` it.
LuaState newstate(size_t memoryLimit = static_cast<size_t>(settings::kLuaMemoryLimit));
// lua_close: runs every __gc (the script's too, protected, on this thread),
// then frees the state and every native function pushed into it.
void close(LuaState L);
// luaL_openlibs: Lua 5.1's base, package, table, io, os, string, math and
// debug libraries, as they are.
void openlibs(LuaState L);

// Pushes the run's message handler: a function that keeps debug.traceback as
// it is now and, given an error value, stores that traceback taken with an
// empty message at level 2 (the function that raised the error) in the global
// `global`, and gives the value back unchanged. False, with nothing pushed,
// when debug.traceback is no function.
bool pushTracebackHandler(LuaState L, const char* global);

// Stops the collector for the rest of the state's life (lua_gc LUA_GCSTOP):
// after a script has run, so that reading the stack outside a protected call
// runs none of its finalizers (Lua 5.1 runs them unprotected in a collection
// step). close still runs them all, protected.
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
// Raw reads (no metamethods run): table[n] and table[name] of the table at
// the position, pushed.
void rawgeti(LuaState L, int position, int n);
void rawgetfield(LuaState L, int position, const Text& name);
void getglobal(LuaState L, const Text& name);
void setglobal(LuaState L, const Text& name);
void setglobal(LuaState L, const char* name);  // a constant name of the program

// Pushes the encoded text with its byte count: NUL characters reach Lua intact.
void pushstring(LuaState L, std::string_view text);
void pushinteger(LuaState L, long long n);
void pushnumber(LuaState L, double x);
void pushnil(LuaState L);
void pushboolean(LuaState L, bool b);

// The string (or number, which Lua then replaces by its string in that slot)
// at the position, decoded whole, NUL bytes included; the empty text for any
// other kind of value.
Text tostring(LuaState L, int position);
bool isstring(LuaState L, int position);
bool isnil(LuaState L, int position);    // only nil; a position above the top is TNONE
bool istable(LuaState L, int position);
LuaType luatype(LuaState L, int position);

// The empty value class: pushes nil.
struct Nothing {};

// A string argument read in place, for a function that only reads it: a
// view of the Lua string (which the stack keeps alive while the function
// runs) when its bytes read as program text unchanged, so a text of many MB
// is not copied; else its decoded copy.
class TextArg {
 public:
  TextArg(std::string_view view) : view_(view) {}  // NOLINT: implicit, like the text it views
  explicit TextArg(Text decoded) : decoded_(std::move(decoded)) {}

  std::string_view view() const { return decoded_ ? std::string_view(*decoded_) : view_; }

 private:
  std::optional<Text> decoded_;
  std::string_view view_;
};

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
struct StackValue<TextArg> {
  // Present when the slot holds a string or a number (converted in place).
  static std::optional<TextArg> peekValue(LuaState L, int position);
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
//
// A Lua error unwinds by longjmp, which must not cross the program's C++
// frames. So a native function reports failure by a pushed message and a
// negative count, and only the metatable's __call, which holds nothing of the
// program, raises it; while the function runs, no allocation fails (see
// newstate). Lua 5.1 runs finalizers, unprotected, in whatever collection
// step an allocation starts, a native function's pushes included: a __gc
// written in Lua runs there without the memory limit, and an error it raises
// unwinds the function's frames. Only a script can set such a __gc.

// A raw native function: reads its arguments from positions 1..gettop, pushes
// its results and returns their count; on failure it pushes one message and
// returns -1, or throws, and the call pushes the exception's text instead. It
// must not raise Lua errors itself.
using RawFunction = std::function<int(LuaState)>;

// Pushes a new function userdata owning `fn`. Every such userdata of a state
// shares one metatable with "__gc" (releases `fn`, at the latest at `close`)
// and "__call" (runs it). Assign the value yourself (setglobal). Called
// directly on other values, the metamethods raise a Lua error; a released
// callback is never run again.
void pushfunction(LuaState L, RawFunction fn);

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

template <typename R, typename... Ps, typename F, size_t... Is>
int importFunction(LuaState L, const F& fn, std::index_sequence<Is...>) {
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

}  // namespace detail

// Wraps a typed function (a callable taking parameters of the text class and
// giving text or Nothing/void) into a raw function: arguments checked and
// converted, result pushed, every failure turned into a pushed message; then
// pushes it and stores it as the global `name`. The stack is as before
// afterwards.
// Usage: registerFunction<Text, Text>(L, "name", [](const Text& a) { ... });
template <typename R, typename... Ps, typename F>
void registerFunction(LuaState L, const char* name, F fn) {
  pushfunction(L, [fn = std::move(fn)](LuaState S) {
    return detail::importFunction<R, Ps...>(S, fn, std::index_sequence_for<Ps...>{});
  });
  setglobal(L, name);
}

}  // namespace lua
}  // namespace zv

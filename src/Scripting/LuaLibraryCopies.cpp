// Copies of standard library functions that the binding puts in place of the
// originals: each does what the library's does, with the same arguments,
// results and error messages, and also tells the binding something.
#include "Scripting/LuaLibraryCopies.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Scripting/LuaModded.h"

namespace zv::lua::detail {

// newproxy, debug.setmetatable and io.popen note when a userdata gets a
// metatable (newproxy, debug.setmetatable) or a child process is started
// (io.popen, whose close waits for the child). Same arguments, results and
// error messages as the library's own: the argument checks are theirs.

int trackedNewproxy(lua_State* L) {
  lua_settop(L, 1);
  lua_newuserdata(L, 0);
  if (lua_toboolean(L, 1) == 0) return 1;  // no metatable
  if (lua_isboolean(L, 1)) {
    lua_newtable(L);  // a new metatable, marked as one newproxy made
    lua_pushvalue(L, -1);
    lua_pushboolean(L, 1);
    lua_rawset(L, lua_upvalueindex(1));
  } else {
    int validproxy = 0;  // the argument's metatable is one newproxy made
    if (lua_getmetatable(L, 1)) {
      lua_rawget(L, lua_upvalueindex(1));
      validproxy = lua_toboolean(L, -1);
      lua_pop(L, 1);
    }
    luaL_argcheck(L, validproxy, 1, "boolean or proxy expected");
    lua_getmetatable(L, 1);
  }
  noteCloseWork(L);
  lua_setmetatable(L, 2);
  return 1;
}

int trackedSetmetatable(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table expected");
  lua_settop(L, 2);
  if (lua_type(L, 1) == LUA_TUSERDATA) noteCloseWork(L);
  lua_pushboolean(L, lua_setmetatable(L, 1));
  return 1;
}

namespace {

// Calls upvalue 1, the library's own function, with the arguments; its results.
int callOriginal(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

}  // namespace

// Checks the arguments as io.popen does, then calls it (upvalue 1), which can
// then raise nothing but a memory error.
int trackedPopen(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_optstring(L, 2, "r");
  noteCloseWork(L);
  return callOriginal(L);
}

// io.open, io.lines, io.input, io.output and io.tmpfile note that the script
// may hold a file, which closing the state must then close. They check their
// arguments as the library's do, and a file name that cannot be opened gets
// the library's error from here, so every error reads the same; then they
// call the original, which opens the file (again).
namespace {

// The library's error for a file name it cannot open.
void checkOpenable(lua_State* L, const char* name, const char* mode) {
  FILE* file = std::fopen(name, mode);
  if (file == nullptr) {
    lua_pushfstring(L, "%s: %s", name, std::strerror(errno));
    luaL_argerror(L, 1, lua_tostring(L, -1));
  }
  std::fclose(file);
}

// io.input and io.output: a file name, an open file, or nothing.
int trackedDefaultFile(lua_State* L, const char* mode) {
  if (!lua_isnoneornil(L, 1)) {
    if (const char* name = lua_tostring(L, 1)) {
      checkOpenable(L, name, mode);
      noteFilesOpened(L);
    } else {
      auto** file = static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
      if (*file == nullptr) luaL_error(L, "attempt to use a closed file");
    }
  }
  return callOriginal(L);
}

}  // namespace

int trackedOpen(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_optstring(L, 2, "r");
  noteFilesOpened(L);
  return callOriginal(L);
}

int trackedLines(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) {
    checkOpenable(L, luaL_checkstring(L, 1), "r");
    noteFilesOpened(L);
  }
  return callOriginal(L);
}

int trackedInput(lua_State* L) { return trackedDefaultFile(L, "r"); }
int trackedOutput(lua_State* L) { return trackedDefaultFile(L, "w"); }

int trackedTmpfile(lua_State* L) {
  noteFilesOpened(L);
  return callOriginal(L);
}

// debug.traceback as the library has it, stopping the collector first (as
// stopcollector does). The runner's message handler takes its traceback with
// it: once an error reaches the runner the script is over, and no finalizer it
// left may run inside the handler and replace its error. Being a C function
// called as the library's is, it sees the same levels and writes the same text.
static lua_State* tracebackThread(lua_State* L, int* arg) {
  if (lua_isthread(L, 1)) {
    *arg = 1;
    return lua_tothread(L, 1);
  }
  *arg = 0;
  return L;
}

int finalTraceback(lua_State* L) {
  constexpr int kLevels1 = 12;  // levels shown before the gap
  constexpr int kLevels2 = 10;  // levels shown after it
  stopcollector(L);
  int level;
  bool firstpart = true;
  int arg;
  lua_State* L1 = tracebackThread(L, &arg);
  lua_Debug ar;
  if (lua_isnumber(L, arg + 2)) {
    level = static_cast<int>(lua_tointeger(L, arg + 2));
    lua_pop(L, 1);
  } else {
    level = (L == L1) ? 1 : 0;
  }
  if (lua_gettop(L) == arg)
    lua_pushliteral(L, "");
  else if (!lua_isstring(L, arg + 1))
    return 1;  // the message is no string: handed back
  else
    lua_pushliteral(L, "\n");
  lua_pushliteral(L, "stack traceback:");
  while (lua_getstack(L1, level++, &ar)) {
    if (level > kLevels1 && firstpart) {
      if (!lua_getstack(L1, level + kLevels2, &ar)) {
        level--;
      } else {
        lua_pushliteral(L, "\n\t...");
        while (lua_getstack(L1, level + kLevels2, &ar)) level++;
      }
      firstpart = false;
      continue;
    }
    lua_pushliteral(L, "\n\t");
    lua_getinfo(L1, "Snl", &ar);
    lua_pushfstring(L, "%s:", ar.short_src);
    if (ar.currentline > 0) lua_pushfstring(L, "%d:", ar.currentline);
    if (*ar.namewhat != '\0') {
      lua_pushfstring(L, " in function '%s'", ar.name);
    } else if (*ar.what == 'm') {
      lua_pushfstring(L, " in main chunk");
    } else if (*ar.what == 'C' || *ar.what == 't') {
      lua_pushliteral(L, " ?");
    } else {
      lua_pushfstring(L, " in function <%s:%d>", ar.short_src, ar.linedefined);
    }
    lua_concat(L, lua_gettop(L) - arg);
  }
  lua_concat(L, lua_gettop(L) - arg);
  return 1;
}

// Replaces table[name] (the table on top) by `copy`, a closure whose one
// upvalue is the original function's first upvalue (`upvalueOfOriginal`) or
// the original itself.
void replaceLibraryFunction(lua_State* L, const char* name, lua_CFunction copy,
                            bool upvalueOfOriginal) {
  lua_getfield(L, -1, name);
  if (!lua_isfunction(L, -1)) {  // not in this build of the library
    lua_pop(L, 1);
    return;
  }
  if (upvalueOfOriginal) {
    if (lua_getupvalue(L, -1, 1) == nullptr) {
      lua_pop(L, 1);
      return;
    }
    lua_remove(L, -2);
  }
  lua_pushcclosure(L, copy, 1);
  lua_setfield(L, -2, name);
}


}  // namespace zv::lua::detail

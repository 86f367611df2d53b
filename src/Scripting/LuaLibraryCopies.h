// Copies of standard library functions that the binding (LuaModded.cpp) puts
// in place of the originals: each does what the library's does, with the same
// arguments, results and error messages, and also tells the binding what it
// did. Internal to the binding.
#pragma once

#include <lua.hpp>

namespace zv::lua::detail {

// Defined by the binding: closing the state may run the script's work now.
void noteCloseWork(lua_State* L);
// Defined by the binding: the script may hold a file it opened.
void noteFilesOpened(lua_State* L);

// newproxy; upvalue 1 is the original's table of valid metatables.
int trackedNewproxy(lua_State* L);
// debug.setmetatable.
int trackedSetmetatable(lua_State* L);
// io.popen; upvalue 1 is the original.
int trackedPopen(lua_State* L);
// io.open, io.lines, io.input, io.output and io.tmpfile; upvalue 1 is the
// original.
int trackedOpen(lua_State* L);
int trackedLines(lua_State* L);
int trackedInput(lua_State* L);
int trackedOutput(lua_State* L);
int trackedTmpfile(lua_State* L);
// debug.traceback, stopping the collector for good first.
int finalTraceback(lua_State* L);

// Replaces table[name] (the table on top) by `copy`, a closure whose one
// upvalue is the original function's first upvalue (`upvalueOfOriginal`) or
// the original itself. Nothing happens when the table has no such function.
void replaceLibraryFunction(lua_State* L, const char* name, lua_CFunction copy,
                            bool upvalueOfOriginal);

}  // namespace zv::lua::detail

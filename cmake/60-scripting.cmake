# Scripting: the program's thin layer over Lua 5.1's C interface.
zorvane_module(zv_scripting
  SOURCES
    src/Scripting/LuaModded.cpp
  DEPS
    zv_grv PkgConfig::LUA51)

zorvane_test(LuaModded_test SOURCES tests/LuaModded_test.cpp DEPS zv_scripting)

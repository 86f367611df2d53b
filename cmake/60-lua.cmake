# Lua scripting: the binding, the script runner, the hooks and the script functions.
set(ZV_LUA_DEPS zv_util zv_log zv_data zv_game PkgConfig::LUA51)
if(TARGET zv_store)
  list(APPEND ZV_LUA_DEPS zv_store)
endif()
zorvane_module(zv_lua
  SOURCES
    src/Scripting/LuaModded.cpp
    src/Lua/Runner.cpp
    src/Lua/ChunkCache.cpp
    src/Lua/Registration.cpp
    src/Lua/Hooks.cpp
    src/Lua/ItemData.cpp
    src/Lua/FunctionsState.cpp
    src/Lua/FunctionsPages.cpp
    src/Lua/FunctionsData.cpp
    src/Lua/FunctionsChat.cpp
  DEPS
    ${ZV_LUA_DEPS})

# Test targets are named after their files (the sanitizer run builds each by name).
zorvane_test(LuaModded_test SOURCES tests/LuaModded_test.cpp DEPS zv_lua)
if(TARGET zv_testsupport)
  foreach(test_name IN ITEMS Lua_test LuaFunctions_test LuaData_test ChunkCache_test)
    zorvane_test(${test_name} SOURCES tests/${test_name}.cpp DEPS zv_lua zv_testsupport)
  endforeach()
endif()
zorvane_bench(Lua_bench SOURCES bench/Lua_bench.cpp DEPS zv_lua)
zorvane_bench(PagePath_bench SOURCES bench/PagePath_bench.cpp DEPS zv_lua)

# Lua: the script runner, the compiled-chunk cache, the hook runners and the
# functions scripts can call.
zorvane_module(zv_lua
  SOURCES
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
    zv_scripting zv_state zv_log zv_data zv_grv)

# Test targets are named after their files (the sanitizer run builds each by name).
foreach(test Lua_test LuaFunctions_test LuaData_test ChunkCache_test)
  zorvane_test(${test} SOURCES tests/${test}.cpp DEPS zv_lua zv_testsupport)
endforeach()
zorvane_bench(Lua_bench SOURCES bench/Lua_bench.cpp DEPS zv_lua)
zorvane_bench(PagePath_bench SOURCES bench/PagePath_bench.cpp DEPS zv_lua)

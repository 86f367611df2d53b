# Per-character database workers and state loading and saving.
zorvane_module(zv_store
  SOURCES
    src/ZorvaneServer/Databases.cpp
    src/State/Loading.cpp
  DEPS
    zv_game zv_log zv_util SQLite::SQLite3 Threads::Threads)

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/Databases_test.cpp)
  zorvane_test(Databases_test SOURCES tests/Databases_test.cpp DEPS zv_store)
endif()
if(TARGET zv_testsupport AND EXISTS ${CMAKE_SOURCE_DIR}/tests/StateLoading_test.cpp)
  zorvane_test(StateLoading_test SOURCES tests/StateLoading_test.cpp DEPS zv_store zv_testsupport)
endif()
if(TARGET zv_testsupport AND EXISTS ${CMAKE_SOURCE_DIR}/bench/StateLoading_bench.cpp)
  zorvane_bench(StateLoading_bench SOURCES bench/StateLoading_bench.cpp DEPS zv_store zv_testsupport)
endif()
zorvane_bench(Databases_bench SOURCES bench/Databases_bench.cpp DEPS zv_store)

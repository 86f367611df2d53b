# ZorvaneServer: start-up and the listening socket, browser connections and
# their replies, the sessions table, the per-character database workers.
zorvane_module(zv_server
  SOURCES
    src/ZorvaneServer/Server.cpp
    src/ZorvaneServer/Connections.cpp
    src/ZorvaneServer/Databases.cpp
    src/ZorvaneServer/Responses.cpp
    src/ZorvaneServer/Runtime.cpp
  DEPS
    zv_grv zv_log zv_data zv_state zv_lua SQLite::SQLite3 Threads::Threads)

# Running the staged program from tests and benchmarks.
add_library(zv_harness STATIC tests/support/ProxyHarness.cpp)
target_link_libraries(zv_harness PUBLIC zv_server zv_testsupport)
target_compile_definitions(zv_harness PRIVATE
  ZORVANE_STAGE_DIR="${ZORVANE_STAGE}" ZORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

zorvane_test(Databases_test SOURCES tests/Databases_test.cpp DEPS zv_server)
zorvane_test(ZorvaneServer_test SOURCES tests/ZorvaneServer_test.cpp DEPS zv_server zv_harness)
# State loading and saving against the real database workers.
zorvane_test(StateLoading_test SOURCES tests/StateLoading_test.cpp DEPS zv_server zv_testsupport)
zorvane_bench(StateLoading_bench SOURCES bench/StateLoading_bench.cpp DEPS zv_server zv_testsupport)
zorvane_bench(Databases_bench SOURCES bench/Databases_bench.cpp DEPS zv_server)

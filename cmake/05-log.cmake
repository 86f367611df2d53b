# The text logs and the log-writer loop.
zorvane_module(zv_log
  SOURCES
    src/Logging/Logging.cpp
    src/Logging/FormPairs.cpp
  DEPS
    zv_util Threads::Threads)

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/Logging_test.cpp)
  zorvane_test(Logging_test SOURCES tests/Logging_test.cpp DEPS zv_log)
endif()

zorvane_bench(Logging_bench SOURCES bench/Logging_bench.cpp DEPS zv_log)

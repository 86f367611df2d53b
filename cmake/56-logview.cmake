# Reading the detailed logs back (turn summary, log viewer page) and the
# bzip2 compression of the logs of earlier ascensions.
zorvane_module(zv_logview
  SOURCES
    src/LogParser.cpp
    src/Logging/Compression.cpp
  DEPS
    zv_game zv_log zv_util BZip2::BZip2 nlohmann_json::nlohmann_json Threads::Threads)

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/Compression_test.cpp)
  zorvane_test(Compression_test SOURCES tests/Compression_test.cpp DEPS zv_logview)
endif()

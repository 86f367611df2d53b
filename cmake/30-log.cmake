# Logging: the text logs and their writer, the page-load record and the bzip2
# compression of the logs of earlier ascensions.
zorvane_module(zv_log
  SOURCES
    src/Logging/Logging.cpp
    src/Logging/FormPairs.cpp
    src/Logging/PageLoad.cpp
    src/Logging/Compression.cpp
  DEPS
    zv_grv BZip2::BZip2 Threads::Threads)

zorvane_test(Logging_test SOURCES tests/Logging_test.cpp DEPS zv_log)
zorvane_test(Compression_test SOURCES tests/Compression_test.cpp DEPS zv_log)
zorvane_bench(Logging_bench SOURCES bench/Logging_bench.cpp DEPS zv_log)

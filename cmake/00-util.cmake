# Shared records, utilities, printed values, regular expressions, SQLite.
set(ZV_UTIL_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
zorvane_module(zv_util
  SOURCES
    ${ZV_UTIL_DIR}/src/GrV/UtilTypes.cpp
    ${ZV_UTIL_DIR}/src/GrV/Uri.cpp
    ${ZV_UTIL_DIR}/src/GrV/Printed.cpp
    ${ZV_UTIL_DIR}/src/GrV/PrintedRead.cpp
    ${ZV_UTIL_DIR}/src/GrV/Util.cpp
    ${ZV_UTIL_DIR}/src/GrV/UtilText.cpp
    ${ZV_UTIL_DIR}/src/GrV/UtilMatch.cpp
    ${ZV_UTIL_DIR}/src/GrV/UtilSql.cpp
    ${ZV_UTIL_DIR}/src/GrV/Workers.cpp
    ${ZV_UTIL_DIR}/src/GrV/FileWatch.cpp
    ${ZV_UTIL_DIR}/src/GrV/FileStamp.cpp
  DEPS
    PkgConfig::URIPARSER PkgConfig::TRE SQLite::SQLite3 OpenSSL::Crypto
    nlohmann_json::nlohmann_json Threads::Threads)

zorvane_test(Util_test SOURCES ${ZV_UTIL_DIR}/tests/Util_test.cpp DEPS zv_util)
zorvane_test(Printed_test SOURCES ${ZV_UTIL_DIR}/tests/Printed_test.cpp DEPS zv_util)
zorvane_test(Workers_test SOURCES ${ZV_UTIL_DIR}/tests/Workers_test.cpp DEPS zv_util)
zorvane_test(FileWatch_test SOURCES ${ZV_UTIL_DIR}/tests/FileWatch_test.cpp DEPS zv_util)
zorvane_fuzz(printed_fuzz SOURCES ${ZV_UTIL_DIR}/fuzz/printed_fuzz.cpp DEPS zv_util)
zorvane_bench(Util_bench SOURCES ${ZV_UTIL_DIR}/bench/Util_bench.cpp DEPS zv_util)

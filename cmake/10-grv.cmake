# GrV: the game client core. Shared records, utilities, printed values, regular
# expressions and SQLite; the HTTP wire on both sides; pipelined upstream
# connections and page fetching; game pages, the JSON API, the character pane
# and sheet.
zorvane_module(zv_grv
  SOURCES
    src/GrV/UtilTypes.cpp
    src/GrV/Uri.cpp
    src/GrV/Printed.cpp
    src/GrV/PrintedRead.cpp
    src/GrV/Util.cpp
    src/GrV/UtilText.cpp
    src/GrV/UtilMatch.cpp
    src/GrV/UtilSql.cpp
    src/GrV/Workers.cpp
    src/GrV/FileStamp.cpp
    src/GrV/HttpLowlevel.cpp
    src/GrV/HttpLowlevelStream.cpp
    src/GrV/HttpLowlevelBrowser.cpp
    src/GrV/HttpLowlevelUpstream.cpp
    src/GrV/Network.cpp
    src/GrV/Http.cpp
    src/GrV/Page.cpp
    src/GrV/Api.cpp
    src/GrV/Info.cpp
  DEPS
    PkgConfig::URIPARSER PkgConfig::TRE SQLite::SQLite3 OpenSSL::Crypto
    nlohmann_json::nlohmann_json Threads::Threads)

# The fake game server and the game-page fixtures every module's tests use
# (test support only: never part of zorvane_core).
add_library(zv_testsupport STATIC
  tests/support/FakeGameServer.cpp
  tests/support/GameFixtures.cpp)
target_include_directories(zv_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(zv_testsupport PUBLIC zv_grv Threads::Threads)

zorvane_test(Util_test SOURCES tests/Util_test.cpp DEPS zv_grv)
zorvane_test(Printed_test SOURCES tests/Printed_test.cpp DEPS zv_grv)
zorvane_test(Workers_test SOURCES tests/Workers_test.cpp DEPS zv_grv)
zorvane_test(HttpLowlevel_test
  SOURCES tests/HttpLowlevel_test.cpp tests/HttpLowlevelUpstream_test.cpp
  DEPS zv_grv zv_testsupport)
zorvane_test(FakeGameServer_test SOURCES tests/FakeGameServer_test.cpp DEPS zv_testsupport)
zorvane_test(Network_test SOURCES tests/Network_test.cpp DEPS zv_grv zv_testsupport)
zorvane_test(NetworkFaults_test SOURCES tests/NetworkFaults_test.cpp DEPS zv_grv zv_testsupport)
zorvane_test(Http_test SOURCES tests/Http_test.cpp DEPS zv_grv zv_testsupport)
zorvane_test(Page_test SOURCES tests/Page_test.cpp DEPS zv_grv zv_testsupport)
zorvane_test(Api_test SOURCES tests/Api_test.cpp DEPS zv_grv zv_testsupport)

zorvane_fuzz(printed_fuzz SOURCES fuzz/printed_fuzz.cpp DEPS zv_grv)
zorvane_fuzz(http_fuzz SOURCES fuzz/http_fuzz.cpp DEPS zv_grv)
zorvane_bench(Util_bench SOURCES bench/Util_bench.cpp DEPS zv_grv)

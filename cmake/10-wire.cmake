# The HTTP wire layer, and the fake game server that tests run against.
zorvane_module(zv_wire
  SOURCES
    src/GrV/HttpLowlevel.cpp
    src/GrV/HttpLowlevelStream.cpp
    src/GrV/HttpLowlevelBrowser.cpp
    src/GrV/HttpLowlevelUpstream.cpp
  DEPS
    zv_util Threads::Threads)

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/support/FakeGameServer.cpp)
  # Test support only: never part of zorvane_core.
  add_library(zv_testsupport STATIC
    tests/support/FakeGameServer.cpp)
  target_include_directories(zv_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(zv_testsupport PUBLIC zv_wire Threads::Threads)

  zorvane_test(HttpLowlevel_test
    SOURCES
      tests/HttpLowlevel_test.cpp
      tests/HttpLowlevelUpstream_test.cpp
    DEPS
      zv_wire zv_testsupport)
  zorvane_test(FakeGameServer_test
    SOURCES
      tests/FakeGameServer_test.cpp
    DEPS
      zv_testsupport)
endif()

zorvane_fuzz(http_fuzz
  SOURCES
    fuzz/http_fuzz.cpp
  DEPS
    zv_wire)

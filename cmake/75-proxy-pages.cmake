# The login and afterlife handling, the program's own pages and the chat path,
# plugged into the proxy server's dispatch (src/proxy/Dispatch.cpp).
target_sources(zv_server PRIVATE
  src/proxy/Login.cpp
  src/proxy/OwnPages.cpp
  src/proxy/Chat.cpp)
target_link_libraries(zv_server PUBLIC zv_settings zv_logview)

# Unit tests of the log reader, over lines the page-load record writes.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/LogParser_test.cpp)
  zorvane_test(LogParser_test SOURCES tests/LogParser_test.cpp DEPS zv_logview zv_server)
endif()

# End-to-end tests through the staged program and the fake game server.
if(TARGET zv_testsupport)
  foreach(test_name IN ITEMS Login_test OwnPages_test Chat_test Browser_test)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/${test_name}.cpp)
      zorvane_test(${test_name}
        SOURCES tests/${test_name}.cpp tests/support/ProxyHarness.cpp
        DEPS zv_server zv_testsupport)
      if(TARGET ${test_name})
        add_dependencies(${test_name} zorvane)
      endif()
    endif()
  endforeach()
endif()

# The log viewer's summary of a large detailed log: speed and peak memory.
zorvane_bench(LogViewer_bench SOURCES bench/LogViewer_bench.cpp DEPS zv_logview zv_server)

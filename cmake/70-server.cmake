# The proxy server: start-up and listening, browser connections, the request
# pipeline, page processing and the page-load record.
set(ZV_SERVER_DEPS "")
foreach(dep zv_util zv_log zv_wire zv_net zv_data zv_game zv_store zv_lua)
  if(TARGET ${dep})
    list(APPEND ZV_SERVER_DEPS ${dep})
  endif()
endforeach()
# The login, own-page and chat handlers join the library when their files exist;
# src/proxy/Dispatch.cpp plugs them into the pipeline.
set(ZV_SERVER_HANDLERS "")
foreach(handler Login OwnPages Chat)
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/proxy/${handler}.cpp)
    list(APPEND ZV_SERVER_HANDLERS src/proxy/${handler}.cpp)
  endif()
endforeach()
zorvane_module(zv_server
  SOURCES
    src/ZorvaneServer/Server.cpp
    src/ZorvaneServer/Connections.cpp
    src/Logging/PageLoad.cpp
    src/proxy/Responses.cpp
    src/proxy/PageProcessing.cpp
    src/proxy/Pipeline.cpp
    src/proxy/Dispatch.cpp
    ${ZV_SERVER_HANDLERS}
  DEPS
    ${ZV_SERVER_DEPS} SQLite::SQLite3 Threads::Threads)

# End-to-end tests run the staged program, so they are built after it.
if(TARGET zv_testsupport)
  zorvane_test(Proxy_test
    SOURCES
      tests/Proxy_test.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  zorvane_test(ProxyFaults_test
    SOURCES
      tests/ProxyFaults_test.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  zorvane_test(UpstreamFaults_test
    SOURCES
      tests/UpstreamFaults_test.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  zorvane_test(ZorvaneServer_test
    SOURCES
      tests/ZorvaneServer_test.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  zorvane_test(Pipeline_test
    SOURCES
      tests/Pipeline_test.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  zorvane_test(PageLoad_test
    SOURCES
      tests/PageLoad_test.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  zorvane_test(ProxyResources_test
    SOURCES
      tests/ProxyResources_test.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  foreach(test Proxy_test ProxyFaults_test UpstreamFaults_test PageLoad_test ProxyResources_test)
    if(TARGET ${test})
      add_dependencies(${test} zorvane)
    endif()
  endforeach()
endif()

# The program's added latency and throughput against the fake game server.
if(TARGET zv_testsupport)
  zorvane_bench(Proxy_bench
    SOURCES
      bench/Proxy_bench.cpp
      tests/support/ProxyHarness.cpp
    DEPS
      zv_server zv_testsupport)
  if(TARGET Proxy_bench)
    add_dependencies(Proxy_bench zorvane)
  endif()
endif()

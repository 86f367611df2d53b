# proxy: the request pipeline, page processing and the response, login and
# the afterlife, the program's own pages and the chat path.
zorvane_module(zv_proxy
  SOURCES
    src/proxy/Pipeline.cpp
    src/proxy/PageProcessing.cpp
    src/proxy/Dispatch.cpp
    src/proxy/Login.cpp
    src/proxy/OwnPages.cpp
    src/proxy/Chat.cpp
  DEPS
    zv_server zv_lua zv_logparser zv_state zv_log zv_data zv_grv)

zorvane_test(LogParser_test SOURCES tests/LogParser_test.cpp DEPS zv_proxy)
foreach(test Pipeline_test PageLoad_test)
  zorvane_end_to_end_test(${test} SOURCES tests/${test}.cpp DEPS zv_proxy zv_harness)
endforeach()
foreach(test Proxy_test ProxyFaults_test UpstreamFaults_test ProxyResources_test Login_test OwnPages_test Chat_test
             Browser_test)
  zorvane_end_to_end_test(${test} SOURCES tests/${test}.cpp DEPS zv_harness)
endforeach()
zorvane_bench(Proxy_bench SOURCES bench/Proxy_bench.cpp DEPS zv_harness)
if(NOT ZORVANE_FUZZ AND TARGET Proxy_bench)
  add_dependencies(Proxy_bench zorvane)
endif()

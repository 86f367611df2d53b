# Pipelined upstream connections and page fetching with cookies and redirects.
set(ZV_NET_DEPS zv_util Threads::Threads)
if(TARGET zv_wire)
  list(PREPEND ZV_NET_DEPS zv_wire)
endif()
zorvane_module(zv_net
  SOURCES
    src/GrV/Network.cpp
    src/GrV/Http.cpp
  DEPS
    ${ZV_NET_DEPS})

if(TARGET zv_testsupport)
  foreach(stem Network NetworkFaults Http)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/${stem}_test.cpp)
      zorvane_test(${stem}_test
        SOURCES
          tests/${stem}_test.cpp
        DEPS
          zv_net zv_testsupport)
    endif()
  endforeach()
endif()

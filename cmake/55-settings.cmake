# The settings kept on the game server, inside the action-bar document.
zorvane_module(zv_settings
  SOURCES
    src/State/ServerSettings.cpp
  DEPS
    zv_store zv_game zv_util nlohmann_json::nlohmann_json)

if(TARGET zv_testsupport AND EXISTS ${CMAKE_SOURCE_DIR}/tests/ServerSettings_test.cpp)
  zorvane_test(ServerSettings_test
    SOURCES tests/ServerSettings_test.cpp
    DEPS zv_settings zv_testsupport)
endif()

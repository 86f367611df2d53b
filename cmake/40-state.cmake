# State: the state model and its files, state loading and saving with the
# character's state database, and the settings kept on the game server.
zorvane_module(zv_state
  SOURCES
    src/State/Model.cpp
    src/State/Loading.cpp
    src/State/ServerSettings.cpp
  DEPS
    zv_grv zv_log zv_data SQLite::SQLite3 nlohmann_json::nlohmann_json)

zorvane_test(State_test SOURCES tests/State_test.cpp DEPS zv_state zv_testsupport)
zorvane_test(Info_test SOURCES tests/Info_test.cpp DEPS zv_state zv_testsupport)
zorvane_test(ServerSettings_test SOURCES tests/ServerSettings_test.cpp DEPS zv_state zv_testsupport)

# Game page requests, the JSON API, character sheet and pane, the state model.
zorvane_module(zv_game
  SOURCES
    src/GrV/Page.cpp
    src/GrV/Api.cpp
    src/GrV/Info.cpp
    src/State/Model.cpp
  DEPS
    zv_util zv_data nlohmann_json::nlohmann_json)

# Game-page fixtures for every module's tests.
if(TARGET zv_testsupport)
  target_sources(zv_testsupport PRIVATE tests/support/GameFixtures.cpp)
  target_link_libraries(zv_testsupport PUBLIC zv_game)
endif()

zorvane_test(Page_test SOURCES tests/Page_test.cpp DEPS zv_game zv_testsupport)
zorvane_test(Api_test SOURCES tests/Api_test.cpp DEPS zv_game zv_testsupport)
zorvane_test(Info_test SOURCES tests/Info_test.cpp DEPS zv_game zv_net zv_testsupport)
zorvane_test(State_test SOURCES tests/State_test.cpp DEPS zv_game zv_testsupport)

# HardcodedGameStuff: the game data files, their update schedule, the version
# check, the start-up environment and the message boxes put into pages.
zorvane_module(zv_data
  SOURCES
    src/HardcodedGameStuff/Environment.cpp
    src/HardcodedGameStuff/DataFiles.cpp
    src/HardcodedGameStuff/DataParsers.cpp
    src/HardcodedGameStuff/Schedule.cpp
  DEPS
    zv_grv Threads::Threads)

zorvane_test(DataParsers_test SOURCES tests/DataParsers_test.cpp DEPS zv_data)
foreach(stem Environment DataFiles Schedule)
  zorvane_test(${stem}_test SOURCES tests/${stem}_test.cpp DEPS zv_data zv_testsupport)
endforeach()

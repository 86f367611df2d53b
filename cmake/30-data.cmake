# Game data files, update schedule, start-up environment, message boxes.
zorvane_module(zv_data
  SOURCES
    src/HardcodedGameStuff/Environment.cpp
    src/HardcodedGameStuff/DataFiles.cpp
    src/HardcodedGameStuff/DataParsers.cpp
    src/HardcodedGameStuff/Schedule.cpp
  DEPS
    zv_util zv_net Threads::Threads)

zorvane_test(DataParsers_test
  SOURCES
    tests/DataParsers_test.cpp
  DEPS
    zv_data)

# The tests that talk to the fake server on 127.0.0.1.
if(TARGET zv_testsupport)
  foreach(stem Environment DataFiles Schedule)
    zorvane_test(${stem}_test
      SOURCES
        tests/${stem}_test.cpp
      DEPS
        zv_data zv_testsupport)
  endforeach()
endif()

# LogParser: reading the detailed logs back, the turn summary and the log
# viewer page.
zorvane_module(zv_logparser
  SOURCES
    src/LogParser/LogParser.cpp
  DEPS
    zv_grv zv_log nlohmann_json::nlohmann_json)

zorvane_bench(LogViewer_bench SOURCES bench/LogViewer_bench.cpp DEPS zv_logparser)

// The cost of a pageloads row on its database's worker: rows queued as
// statement actions (prepared once, several in one transaction when they come
// together) against plain actions that run the INSERT through sqlExec each.
//
//   build/Databases_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <ctime>
#include <future>

#include "GrV/Util.h"
#include "ZorvaneServer/Databases.h"

namespace {

using namespace zv;

constexpr const char* kInsert =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

struct ScratchBase {
  std::string path;
  ScratchBase() {
    char pattern[] = "/tmp/zv-db-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path = pattern;
    setenv("ZORVANE_DIRECTORY", path.c_str(), 1);
  }
  ~ScratchBase() {
    unsetenv("ZORVANE_DIRECTORY");
    std::filesystem::remove_all(path);
  }
};

SqlParams sampleRow(size_t pageBytes) {
  return {Text("2026-12-26 17:40:00.5 CET"), Text("{\"turns\":\"1\"}"), Text("{\"turns\":\"2\"}"),
          Text("[(\"character\",fromList [])]"), Text("[(\"character\",fromList [])]"),
          Text("0123456789abcdef0123456789abcdef"), Text("/main.php"), std::nullopt, Text("/main.php"),
          Text(pageBytes, 'x')};
}

// CPU time of every thread of the process, the worker's included.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void drain(OpenDatabases& dbs, const Text& name) {
  std::promise<void> done;
  auto future = done.get_future();
  dbs.queue(name, [&done](sqlite3*) { done.set_value(); });
  future.wait();
}

// Arguments: rows queued at once, page bytes. Wall time: the work is on the worker.
template <bool kStatements>
void BM_PageloadsRows(benchmark::State& state) {
  ScratchBase base;
  const size_t together = static_cast<size_t>(state.range(0));
  const SqlParams row = sampleRow(static_cast<size_t>(state.range(1)));
  auto logs = makeLogDatabases();
  const Text name = "Bench-1.ascension-log.sqlite3";
  drain(*logs, name);
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    for (size_t i = 0; i < together; ++i) {
      if constexpr (kStatements)
        logs->queue(name, StatementAction{kInsert, row});
      else
        logs->queue(name, [row](sqlite3* db) { sqlExec(db, kInsert, row); });
    }
    drain(*logs, name);
  }
  const double rows = static_cast<double>(state.iterations() * together);
  state.counters["process_cpu_us_per_row"] = (processCpuSeconds() - cpu0) * 1e6 / rows;
  state.SetItemsProcessed(static_cast<int64_t>(rows));
}
BENCHMARK_TEMPLATE(BM_PageloadsRows, false)->Args({8, 5120})->Args({8, 51200})->UseRealTime();
BENCHMARK_TEMPLATE(BM_PageloadsRows, true)->Args({8, 5120})->Args({8, 51200})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

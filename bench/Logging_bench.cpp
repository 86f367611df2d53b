// The cost of one text-log line on the log-writer thread: the text logs stay
// open between lines, against an open, a write and a close per line (what the
// detailed log still does, and every log did before).
//
//   build/Logging_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "Logging/Logging.h"

namespace {

using namespace zv;

struct ScratchLogDir {
  std::string path;
  ScratchLogDir() {
    char pattern[] = "/tmp/zv-log-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~ScratchLogDir() { std::filesystem::remove_all(path); }
};

const Text kLine = "[2026-12-26 17:40:00.123456789 UTC   ] handlereq: got uri: /main.php |  (from /main.php), "
                   "size 51234, params: Nothing";

void BM_TextLogLineKeptOpen(benchmark::State& state) {
  ScratchLogDir dir;
  setLogDirectory(dir.path);
  for (auto _ : state) appendLineAction(kDebugLogFile, kLine)();
  setLogDirectory("");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TextLogLineKeptOpen);

void BM_TextLogLineOpenedPerLine(benchmark::State& state) {
  ScratchLogDir dir;
  const Text path = dir.path + "/" + kDebugLogFile;
  const Text bytes = kLine + "\n";
  for (auto _ : state) appendWholeLine(path, bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TextLogLineOpenedPerLine);

}  // namespace

BENCHMARK_MAIN();

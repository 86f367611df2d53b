// The cost of the text logs on both sides of the log channel: building and
// queueing lines on the calling thread (what the request worker pays), and
// running them on the log-writer thread (kept-open files, several queued
// lines of one file in one write, against an open, a write and a close per
// line).
//
//   build/Logging_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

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
const Text kMessage = "handlereq: got uri: /main.php |  (from /main.php), size 51234, params: Nothing";

// The calling thread's side: one debug line built and queued. The queue is
// emptied (untimed) now and then, so memory stays flat.
void BM_DebugLineQueued(benchmark::State& state) {
  auto channel = std::make_shared<Channel<LogAction>>();
  RefType ref = makeLogOnlyContext(channel);
  int queued = 0;
  for (auto _ : state) {
    log_debug_msg(ref, kMessage);
    if (++queued == 4096) {
      state.PauseTiming();
      while (channel->tryTake()) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DebugLineQueued);

// A timed interval: its two debug lines and two timing lines.
void BM_IntervalQueued(benchmark::State& state) {
  auto channel = std::make_shared<Channel<LogAction>>();
  RefType ref = makeLogOnlyContext(channel);
  int queued = 0;
  const Text label = "process page /main.php";
  for (auto _ : state) {
    logtimeInterval(ref, label, [] {});
    if (++queued == 1024) {
      state.PauseTiming();
      while (channel->tryTake()) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IntervalQueued);

// The writer's side: a burst of debug and timing lines (as one page queues
// them) run by the log-writer loop, per line.
void BM_WriterRunsBurst(benchmark::State& state) {
  ScratchLogDir dir;
  setLogDirectory(dir.path);
  const int burst = static_cast<int>(state.range(0));
  auto channel = std::make_shared<Channel<LogAction>>();
  RefType ref = makeLogOnlyContext(channel);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < burst; ++i) {
      if (i % 4 == 3)
        timingLog(ref, "logtime url: /main.php", "request: /main.php");
      else
        log_debug_msg(ref, kMessage);
    }
    channel->put(LogAction());
    state.ResumeTiming();
    runLogWriter(channel);
  }
  setLogDirectory("");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
}
BENCHMARK(BM_WriterRunsBurst)->Arg(1)->Arg(20);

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

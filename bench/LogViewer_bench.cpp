// The log viewer's summary page over a large detailed log, plain and
// compressed: throughput in bytes of log per second, and how far the peak
// resident memory rose above what the process held before the page was made
// ("peak_growth_MB"; Linux only, through /proc/self).
//
//   build/LogViewer_bench                  (100 MB plain log, 20 MB compressed)
//   LOG_VIEWER_BENCH_MB=500 build/LogViewer_bench --benchmark_filter=Plain
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "LogParser/LogParser.h"
#include "Logging/Compression.h"
#include "Logging/PageLoad.h"

namespace {

using namespace zv;
namespace fs = std::filesystem;

// A page of about 40 KB with quotes, line feeds and some non-ASCII text, as
// game pages have.
Text samplePage(int k) {
  Text page = "<html><body>\n";
  for (int row = 0; page.size() < 40000; ++row) {
    page += "<tr><td class=\"item\"><a href=\"inv_use.php?which=" + std::to_string(row + k) +
            "\">caf\xc3\xa9 number " + std::to_string(row) + "</a></td></tr>\n";
  }
  return page + "</body></html>";
}

Text statusText(long long turns, int place) {
  nlohmann::ordered_json inventory = nlohmann::ordered_json::object();
  for (int i = 0; i < 100; ++i) inventory[std::to_string(1000 + i)] = i;
  nlohmann::ordered_json status = {
      {"status",
       {{"turnsthisrun", turns},
        {"lastadv",
         {{"name", "Place " + std::to_string(place)},
          {"link", "adventure.php?snarfblat=" + std::to_string(place)}}}}},
      {"inventory", inventory}};
  return status.dump();
}

Text logLine(int k) {
  LogItem item;
  item.time = ZonedTime{1299320430 + k, 0, 3600, "CET"};
  item.statusBefore = statusText(k / 3, k / 30);
  item.sessionId = "0123456789abcdef0123456789abcdef";
  item.requestedUrl = Uri::parse("/adventure.php?snarfblat=" + std::to_string(k / 30));
  item.parameters = k % 5 == 0 ? Params(FormPairs{{"pwd", "abc"}, {"action", "use"}}) : Params();
  item.retrievedUrl = item.requestedUrl;
  item.pageText = samplePage(k);
  return detailedLogLine(item);
}

size_t megabytes(size_t fallback) {
  const char* value = std::getenv("LOG_VIEWER_BENCH_MB");
  return value ? static_cast<size_t>(std::stoul(value)) : fallback;
}

// A temporary base directory with one detailed log "Bench-1" of about `mb` MB,
// written line by line so that making it costs the process no memory.
struct BenchLog {
  Text home;
  Text path;
  size_t bytes = 0;

  BenchLog(size_t mb, bool compressed) {
    char pattern[] = "/tmp/zv-viewer-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    home = pattern;
    ::setenv("ZORVANE_DIRECTORY", home.c_str(), 1);
    path = getFilePath("detailed log", "Bench-1-detailed.txt");
    {
      std::ofstream out(path, std::ios::binary);
      for (int k = 0; bytes < mb * 1000000; ++k) {
        const Text line = logLine(k) + "\n";
        out << line;
        bytes += line.size();
      }
    }
    if (compressed) {
      const std::string stream = bzip2File(path, [](CompressionPhase) {});
      std::ofstream(path + ".bz2", std::ios::binary) << stream;
      fs::remove(path);
    }
  }
  ~BenchLog() {
    ::unsetenv("ZORVANE_DIRECTORY");
    fs::remove_all(home);
  }
};

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double procStatusMB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size() + 1)) / 1024.0;
  }
  return 0;
}

// Lets the next VmHWM reading start from the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The summary's progress lines go to /dev/null while it runs.
struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

void runSummary(benchmark::State& state, bool compressed, size_t mb) {
  BenchLog log(mb, compressed);
  double growth = 0;
  for (auto _ : state) {
    QuietStdout quiet;
    const double before = procStatusMB("VmRSS");
    resetPeak();
    benchmark::DoNotOptimize(customLogs(Text("Bench-1")));
    growth = std::max(growth, procStatusMB("VmHWM") - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
  state.counters["log_MB"] = static_cast<double>(log.bytes) / 1e6;
  state.counters["peak_growth_MB"] = growth;
}

void BM_ViewerSummaryPlain(benchmark::State& state) { runSummary(state, false, megabytes(100)); }
BENCHMARK(BM_ViewerSummaryPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ViewerSummaryCompressed(benchmark::State& state) { runSummary(state, true, megabytes(100) / 5); }
BENCHMARK(BM_ViewerSummaryCompressed)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

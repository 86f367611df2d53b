// Costs on the page path: pattern matching over a page, printing and reading a
// detailed-log line, wire conversion.
#include <benchmark/benchmark.h>

#include "GrV/Printed.h"
#include "GrV/Util.h"

namespace {

using namespace zv;

// About 100 KB of page text, mostly ASCII with some Latin-1 bytes.
Text samplePage(bool latin1) {
  Text page;
  // Size is checked before each row, so the page ends on a whole row, slightly past 100000.
  for (int k = 0; page.size() < 100000; ++k) {
    page += "<tr><td class=\"item\"><a href=\"inv_use.php?which=" + std::to_string(k) +
            "\">Item number " + std::to_string(k) + "</a></td><td>(" + std::to_string(k % 7) +
            ")</td></tr>\n";
    // One row in ten, from row 0 on, gets the byte 0xE9; the space after it also ends the hex
    // escape.
    if (latin1 && k % 10 == 0) page += fromWireBytes("caf\xe9 ");
  }
  return page;
}

void BM_MatchGroups(benchmark::State& state) {
  const Text page = samplePage(state.range(0) != 0);
  // Each row fits the pattern once: row 12 offers "12" and "Item number 12" to the two groups.
  for (auto _ : state) benchmark::DoNotOptimize(matchGroups("which=([0-9]+)\">([^<]*)<", page));
  // Set after the loop, when iterations() holds the final count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
// Argument 0 runs on pure ASCII, 1 on the page with Latin-1 bytes.
BENCHMARK(BM_MatchGroups)->Arg(0)->Arg(1);

void BM_PrintLogLine(benchmark::State& state) {
  const Text page = samplePage(true);
  // The page is printed here, untimed; the loop then prints that printed text again as a string
  // inside the line.
  std::vector<std::pair<Text, Text>> line = {{"time", "2011-03-05 11:20:30.5 CET"},
                                             {"page text", showValue(page)}};
  for (auto _ : state) benchmark::DoNotOptimize(showValue(line));
  // Counts raw page bytes, whereas BM_ReadLogLine counts printed ones, so their rates are not
  // directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PrintLogLine);

void BM_ReadLogLine(benchmark::State& state) {
  const Text page = samplePage(true);
  std::vector<std::pair<Text, Text>> line = {{"time", "2011-03-05 11:20:30.5 CET"},
                                             {"page text", showValue(page)}};
  const Text printed = showValue(line);
  for (auto _ : state)
    benchmark::DoNotOptimize(readMaybe<std::vector<std::pair<Text, Text>>>(printed));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * printed.size()));
}
BENCHMARK(BM_ReadLogLine);

void BM_WireBytes(benchmark::State& state) {
  const std::string bytes = toWireBytes(samplePage(true));
  // Each pass converts both ways, yet its bytes count once.
  for (auto _ : state) benchmark::DoNotOptimize(toWireBytes(fromWireBytes(bytes)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WireBytes);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();

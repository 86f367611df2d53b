// One browser request through the running program, against the same request
// made straight to the fake game server: median and 99th-percentile latency
// for 5 KB, 50 KB and 200 KB pages with the default scripts and a logged-in
// session, and requests per second with 8 browsers at once.
//
// Run: build/Proxy_bench (the staged program must be built).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

const char* const kCookieValue = "bench0123";
const char* const kCookie = "PHPSESSID=bench0123";

// A page of about `bytes` bytes in the game's layout.
Text pageOfSize(size_t bytes) {
  Text page = "<html><head><title>The Kingdom</title></head><body>";
  const Text row = "<tr><td class=small>You see a goblin. It sees you.</td><td>12,345</td></tr>\n";
  while (page.size() + row.size() + 20 < bytes) page += row;
  return page + "</body></html>";
}

// The fake game and the program, started once for all benchmarks.
struct Setup {
  FakeGameServer game;
  StagedBundle bundle;
  std::unique_ptr<ProxyProcess> proxy;

  Setup() {
    installGameFixture(game);
    for (size_t kb : {5, 50, 200}) {
      game.serve("/page" + std::to_string(kb) + ".php", FakeAnswer::page(pageOfSize(kb * 1024)));
    }
    seedLoggedInSession(bundle, game.baseUri(), kCookieValue);
    proxy = std::make_unique<ProxyProcess>(
        bundle, std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle.home().string()},
                                                   {"ZORVANE_SERVER", game.baseUrl()}});
  }
  static Setup& get() {
    static Setup setup;
    return setup;
  }
};

void reportPercentiles(benchmark::State& state, std::vector<double> millis) {
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}

void runLatency(benchmark::State& state, bool throughProgram) {
  Setup& setup = Setup::get();
  const std::string target = "/page" + std::to_string(state.range(0)) + ".php";
  const int port = throughProgram ? setup.proxy->port() : setup.game.port();
  const Bytes request = browserGet(target, std::string(kCookie));
  std::vector<double> millis;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Bytes reply = roundTrip(port, request);
    auto end = std::chrono::steady_clock::now();
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0) {
      state.SkipWithError("no 200 reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  reportPercentiles(state, std::move(millis));
}

void BM_ThroughProgram(benchmark::State& state) { runLatency(state, true); }
void BM_DirectToGame(benchmark::State& state) { runLatency(state, false); }

// 8 browsers, each sending requests back to back.
void BM_EightBrowsers(benchmark::State& state) {
  Setup& setup = Setup::get();
  const std::string target = "/page" + std::to_string(state.range(0)) + ".php";
  const Bytes request = browserGet(target, std::string(kCookie));
  const int browsers = 8;
  const int perBrowser = 25;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int b = 0; b < browsers; ++b) {
      threads.emplace_back([&] {
        for (int i = 0; i < perBrowser; ++i) benchmark::DoNotOptimize(roundTrip(setup.proxy->port(), request));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * browsers * perBrowser,
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DirectToGame)->Arg(5)->Arg(50)->Arg(200)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughProgram)->Arg(5)->Arg(50)->Arg(200)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightBrowsers)->Arg(5)->Arg(50)->Arg(200)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv::test

BENCHMARK_MAIN();

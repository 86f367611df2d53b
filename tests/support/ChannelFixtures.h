// Helpers for tests of the pipelined upstream connections: requests for the
// fake game server, bounded waits for answers, a clock the tests move.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "GrV/Network.h"
#include "support/FakeGameServer.h"

namespace zv::test {

using namespace std::chrono_literals;

// A clock that stands still until a test moves it.
struct FakeClock {
  std::shared_ptr<std::atomic<long long>> seconds = std::make_shared<std::atomic<long long>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();

  ChannelOptions options() const {
    ChannelOptions options;
    options.clock = [s = seconds, b = base] { return b + std::chrono::seconds(s->load()); };
    return options;
  }
  void advance(long long by) { *seconds += by; }
};

inline std::pair<Uri, HttpRequest> get(const FakeGameServer& server, const Text& pathAndQuery) {
  return makeRequest("net-test", std::nullopt, Uri::parse(server.baseUrl()).resolve(Uri::parse(pathAndQuery)),
                     std::nullopt);
}

// Waits for the answer and gives its body; fails the test (and stops the
// program) when it does not come within the bound.
inline Text bodyWithin(const AnswerWait& wait, std::chrono::seconds bound = 5s) {
  auto future = std::async(std::launch::async, [&wait] { return wait()->body(); });
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "a wait action did not return in time";
    std::abort();
  }
  return future.get();
}

// Polls until the condition holds or two seconds have passed.
template <typename F>
bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Answers every path with its own path and query, so each caller can see that
// it got its own answer.
inline FakeAnswer echo(const FakeRequest& request) { return FakeAnswer::page(request.path + request.query); }

}  // namespace zv::test

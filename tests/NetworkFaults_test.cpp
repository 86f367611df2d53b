// Pipelined upstream connections against servers that misbehave the way real
// ones do: connections ended without a word (idle closes, resets, restarts),
// answers that cannot be read, and servers that trickle, stall or never read.
// Each caller must get its own answer or a failure, within the limits.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GrV/Network.h"
#include "support/ChannelFixtures.h"
#include "support/FakeGameServer.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::bodyWithin;
using test::echo;
using test::FakeAnswer;
using test::FakeClock;
using test::FakeGameServer;
using test::FakeRequest;
using test::get;
using ::testing::HasSubstr;

// A server that always closes without answering: the request goes out once
// more on a new connection, then its caller gets the failure. The next request
// needs no 60-second wait.
TEST(FailureTest, UnannouncedCloseResendsOnceThenFails) {
  FakeGameServer server;
  server.setDefault(echo);
  server.serve("/drop", FakeAnswer::drop());
  FakeClock clock;
  ConnChan channel = connchan(server.baseUrl(), clock.options());

  try {
    queueRequest(channel, get(server, "/drop"))();
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "upstream connection closed by the server");
  }
  std::vector<int> attempts;
  for (const FakeRequest& r : server.requestsFor("/drop")) attempts.push_back(r.connection);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/next"))), "/next");
  EXPECT_EQ(server.requestsFor("/next").at(0).connection, 3);
}

TEST(FailureTest, LateAnswerAfterTheDeadlineIsNeverTakenForTheNextRequest) {
  FakeGameServer server;
  server.setDefault(echo);
  server.serve("/slow", FakeAnswer::page("the slow page").after(1000ms));
  ChannelOptions options;
  options.limits.answer = 300ms;
  ConnChan channel = connchan(server.baseUrl(), options);

  AnswerWait slow = queueRequest(channel, get(server, "/slow"));
  AnswerWait behind = queueRequest(channel, get(server, "/behind"));
  try {
    slow();
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "no complete answer from the game server within 0.3 seconds");
  }
  // The request written behind it would have read the slow page's answer on
  // the old connection; it goes out again on a new one and gets its own.
  EXPECT_EQ(bodyWithin(behind), "/behind");
  EXPECT_EQ(server.requestsFor("/behind").back().connection, 2);
  EXPECT_EQ(server.requestsFor("/slow").size(), 1u);
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/next"))), "/next");
  EXPECT_EQ(server.requestsFor("/next").at(0).connection, 2);
}

TEST(FailureTest, UnparsableAnswerFailsWithoutTheParserText) {
  FakeGameServer server;
  FakeAnswer garbage;
  garbage.raw = Bytes("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n");
  server.serve("/bad", garbage);
  ConnChan channel = connchan(server.baseUrl());
  try {
    queueRequest(channel, get(server, "/bad"))();
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("content-length")));
  }
}

// A connection the server has ended while it was idle is found before the next
// request is written: that request is first written on a new connection, so
// it still has its one resend left (spent here on a drop of its first try).
TEST(UnannouncedEndTest, IdleConnectionEndedByTheServerIsReplacedBeforeWriting) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idleClose;
    std::function<void(FakeGameServer&)> end;
  };
  const std::vector<Case> cases = {
      {"idle close", 100ms, [](FakeGameServer&) { std::this_thread::sleep_for(400ms); }},
      {"reset", 0ms, [](FakeGameServer& server) { server.resetConnections(); }},
      {"close", 0ms, [](FakeGameServer& server) { server.dropConnections(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGameServer server;
    server.setDefault(echo);
    server.setIdleClose(c.idleClose);
    std::atomic<int> tries{0};
    server.handle("/b", [&](const FakeRequest& request) {
      return ++tries == 1 ? FakeAnswer::drop() : echo(request);
    });
    ConnChan channel = connchan(server.baseUrl());
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/a"))), "/a");
    c.end(server);
    std::this_thread::sleep_for(50ms);  // the end reaches the client
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/b"))), "/b");
    std::vector<int> seen;
    for (const FakeRequest& r : server.requestsFor("/b")) seen.push_back(r.connection);
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  }
}

// The connection ends after requests were written but before any byte of the
// first answer: all of them go out again, in order, on one new connection, and
// each caller gets its own answer. An answer that had begun is not resent.
TEST(UnannouncedEndTest, WaitingRequestsAreWrittenAgainInOrder) {
  struct Case {
    const char* name;
    FakeAnswer firstAttempt;
    bool resent;
  };
  FakeAnswer cutOff = FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  cutOff.closeAfter = true;
  const std::vector<Case> cases = {
      {"closed", FakeAnswer::drop(), true},
      {"reset", FakeAnswer::reset(), true},
      {"answer cut off", cutOff, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGameServer server;
    server.setDefault(echo);
    std::atomic<int> attempts{0};
    server.handle("/first", [&](const FakeRequest&) {
      server.waitForRequests(3, 3s);
      return ++attempts == 1 ? c.firstAttempt : FakeAnswer::page("first");
    });
    ConnChan channel = connchan(server.baseUrl());
    AnswerWait first = queueRequest(channel, get(server, "/first"));
    AnswerWait second = queueRequest(channel, get(server, "/second"));
    AnswerWait third = queueRequest(channel, get(server, "/third"));
    if (c.resent) {
      EXPECT_EQ(bodyWithin(first), "first");
    } else {
      EXPECT_THROW(first(), NetworkError);
    }
    EXPECT_EQ(bodyWithin(second), "/second");
    EXPECT_EQ(bodyWithin(third), "/third");
    std::vector<std::pair<Text, int>> seen;
    for (const FakeRequest& r : server.requests()) seen.emplace_back(r.path, r.connection);
    std::vector<std::pair<Text, int>> expected = {{"/first", 1}, {"/second", 1}, {"/third", 1}};
    if (c.resent) expected.emplace_back("/first", 2);
    expected.emplace_back("/second", 2);
    expected.emplace_back("/third", 2);
    EXPECT_EQ(seen, expected);
  }
}

// Answers that cannot be read fail their own request and give the connection
// up; the requests after them get their own answers, never the bytes the
// broken answer left behind. Several carry a whole answer that a reader
// staying on the connection would take for the next request's.
TEST(BrokenAnswerTest, RequestsAfterABrokenAnswerGetTheirOwnAnswers) {
  const Bytes stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG";
  Bytes interims;
  for (int i = 0; i < 150; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"gzip coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(stray.size()) + "\r\n\r\n" + stray},
      {"gzip, chunked coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2d\r\n" + stray + "\r\n0\r\n\r\n"},
      {"150 interim answers", interims + stray},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 44\r\n\r\n" + stray},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -44\r\n\r\n" + stray},
      {"unparsable head", "HTTP/1.1 2x0 OK\r\n\r\n" + stray},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + stray},
      {"length longer than the body", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nshort"},
  };
  for (const auto& [name, bytes] : cases) {
    for (bool pipelined : {true, false}) {
      SCOPED_TRACE(std::string(name) + (pipelined ? ", pipelined" : ", one by one"));
      FakeGameServer server;
      server.setDefault(echo);
      server.serve("/bad", FakeAnswer::rawBytes(bytes));
      ChannelOptions options;
      options.limits.answer = 300ms;  // the long length waits for bytes that never come
      ConnChan channel = connchan(server.baseUrl(), options);
      const std::vector<Text> paths = {"/main.php", "/town.php", "/campground.php"};
      AnswerWait bad = queueRequest(channel, get(server, "/bad"));
      std::vector<AnswerWait> waits;
      if (pipelined) {
        for (const Text& path : paths) waits.push_back(queueRequest(channel, get(server, path)));
      }
      try {
        Text body = bad()->body();
        ADD_FAILURE() << "the broken answer gave " << body;
      } catch (const NetworkError&) {
      }
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!pipelined) waits.push_back(queueRequest(channel, get(server, paths[i])));
        EXPECT_EQ(bodyWithin(waits[i]), paths[i]);
      }
      EXPECT_EQ(server.requestsFor("/bad").size(), 1u);  // never sent again
    }
  }
}

// Every wait on the server is bounded: a server that trickles its answer or
// stalls fails the request within the answer limit (a total, not per read),
// and the next request goes out on a new connection and works.
TEST(TimeLimitTest, TricklingOrStalledAnswerFailsWithinTheLimit) {
  struct Case {
    const char* name;
    FakeAnswer answer;
  };
  const std::vector<Case> cases = {
      {"trickle", FakeAnswer::page("a page sent one byte at a time").trickling(50ms)},
      {"stall", FakeAnswer::page("late").after(5s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGameServer server;
    server.setDefault(echo);
    server.serve("/slow", c.answer);
    ChannelOptions options;
    options.limits.answer = 400ms;
    ConnChan channel = connchan(server.baseUrl(), options);
    const auto started = std::chrono::steady_clock::now();
    try {
      queueRequest(channel, get(server, "/slow"))();
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
      EXPECT_STREQ(e.what(), "no complete answer from the game server within 0.4 seconds");
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/next"))), "/next");
    EXPECT_EQ(server.requestsFor("/next").at(0).connection, 2);
  }
}

// A server that takes connections but never reads: a small request fails at
// the answer limit, one too big for the socket buffers at the write limit; a
// server whose connection queue is full fails the connect at its limit.
TEST(TimeLimitTest, SilentServerFailsEachStepWithinItsLimit) {
  ChannelOptions options;
  options.limits.connect = 300ms;
  options.limits.write = 300ms;
  options.limits.answer = 300ms;
  auto within = [](auto&& step) {
    const auto started = std::chrono::steady_clock::now();
    Text failure;
    try {
      step();
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
      failure = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    return failure;
  };
  {
    test::SilentServer silent;
    ConnChan channel = connchan(silent.baseUrl(), options);
    auto small = makeRequest("net-test", std::nullopt, Uri::parse(silent.baseUrl() + "small"), std::nullopt);
    EXPECT_EQ(within([&] { queueRequest(channel, small)(); }),
              "no complete answer from the game server within 0.3 seconds");
    auto big = makeRequest("net-test", std::nullopt, Uri::parse(silent.baseUrl() + "big"),
                           FormPairs{{"data", Text(64 * 1024 * 1024, 'x')}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(within([&] { queueRequest(channel, big)(); }),
              "the game server did not take the request within 0.3 seconds");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("connchan error: "));
  }
  test::SilentServer full(true);
  EXPECT_THAT(within([&] { connchan(full.baseUrl(), options); }),
              HasSubstr("Connection timed out"));
}

}  // namespace
}  // namespace zv

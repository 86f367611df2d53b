// Pipelined upstream connections against the fake game server: pipelining,
// answer order, the 60-second replacement, "Connection: close" re-sends, the
// release of replaced connections, and that no request ever waits forever.
#include "GrV/Network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FakeGameServer.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeGameServer;
using test::FakeRequest;
using ::testing::HasSubstr;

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

std::pair<Uri, HttpRequest> get(const FakeGameServer& server, const Text& pathAndQuery) {
  return makeRequest("net-test", std::nullopt, Uri::parse(server.baseUrl()).resolve(Uri::parse(pathAndQuery)),
                     std::nullopt);
}

// Waits for the answer and gives its body; fails the test (and stops the
// program) when it does not come within the bound.
Text bodyWithin(const AnswerWait& wait, std::chrono::seconds bound = 5s) {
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

int threadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// Answers every path with its own path and query, so each caller can see that
// it got its own answer.
FakeAnswer echo(const FakeRequest& request) { return FakeAnswer::page(request.path + request.query); }

TEST(PipelineTest, BackToBackRequestsAreBothWrittenBeforeTheFirstAnswer) {
  FakeGameServer server;
  std::atomic<std::size_t> seenBeforeFirstAnswer{0};
  server.handle("/first", [&](const FakeRequest&) {
    server.waitForRequests(2, 3s);
    seenBeforeFirstAnswer = server.requestCount();
    return FakeAnswer::page("one");
  });
  server.serve("/second", FakeAnswer::page("two"));
  ConnChan channel = connchan(server.baseUrl());

  AnswerWait first = queueRequest(channel, get(server, "/first"));
  AnswerWait second = queueRequest(channel, get(server, "/second"));

  EXPECT_EQ(bodyWithin(first), "one");
  EXPECT_EQ(bodyWithin(second), "two");
  EXPECT_EQ(seenBeforeFirstAnswer.load(), 2u);
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(PipelineTest, EachCallerGetsItsOwnAnswerInWriteOrder) {
  FakeGameServer server;
  server.setDefault(echo);
  ConnChan channel = connchan(server.baseUrl());
  std::vector<AnswerWait> waits;
  for (int i = 0; i < 50; ++i) {
    waits.push_back(queueRequest(channel, get(server, "/page.php?n=" + std::to_string(i))));
  }
  // Waiting from the last to the first still gives each caller its own answer,
  // and running a wait action again gives the same answer.
  for (int i = 49; i >= 0; --i) {
    EXPECT_EQ(bodyWithin(waits[i]), "/page.php?n=" + std::to_string(i));
  }
  EXPECT_EQ(bodyWithin(waits[7]), "/page.php?n=7");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(requests[i].query, "?n=" + std::to_string(i));
    EXPECT_EQ(requests[i].connection, 1);
  }
}

TEST(PipelineTest, AnswerCarriesUriHeadersStatusAndChunkedBody) {
  FakeGameServer server;
  // Chunk extensions after the size are ignored: only the size digits count.
  server.serve("/chunked", FakeAnswer::page("hello, pipelined world", 404)
                               .withHeader("X-Test", "yes")
                               .chunked({5, 2}, ";name=value"));
  ConnChan channel = connchan(server.baseUrl());
  auto request = get(server, "/chunked");
  Uri uri = request.first;
  UpstreamAnswerPtr answer = queueRequest(channel, std::move(request))();
  EXPECT_EQ(answer->body(), "hello, pipelined world");
  EXPECT_EQ(answer->code(), 404);
  EXPECT_EQ(answer->uri, uri);
  EXPECT_EQ(findHeader(answer->headers(), "X-Test"), std::optional<Text>("yes"));
}

TEST(PipelineTest, BodyBytesBecomeOneCharacterEach) {
  FakeGameServer server;
  server.serve("/latin1", FakeAnswer::page(Text("caf\xC3\xA9")));  // é as program text
  ConnChan channel = connchan(server.baseUrl());
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/latin1"))), "caf\xC3\xA9");
}

// The connection is replaced only when a request is written more than 60
// seconds after it was opened.
TEST(ReplacementTest, SixtySecondRule) {
  struct Case {
    long long age;
    int connections;
  };
  for (Case c : {Case{0, 1}, Case{59, 1}, Case{60, 1}, Case{61, 2}, Case{3600, 2}}) {
    SCOPED_TRACE(c.age);
    FakeGameServer server;
    server.setDefault(echo);
    FakeClock clock;
    ConnChan channel = connchan(server.baseUrl(), clock.options());
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/a"))), "/a");
    clock.advance(c.age);
    EXPECT_EQ(channel->connectionsOpened(), 1);  // an idle connection is left alone
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/b"))), "/b");
    EXPECT_EQ(channel->connectionsOpened(), c.connections);
    EXPECT_EQ(server.requests().back().connection, c.connections);
  }
}

TEST(ReplacementTest, ReplacedConnectionDeliversWhatIsDueAndIsReleased) {
  FakeGameServer server;
  server.setDefault(echo);
  server.serve("/slow", FakeAnswer::page("slow").after(200ms));
  FakeClock clock;
  ConnChan channel = connchan(server.baseUrl(), clock.options());

  AnswerWait slow = queueRequest(channel, get(server, "/slow"));
  ASSERT_TRUE(server.waitForRequests(1));
  clock.advance(61);
  AnswerWait fresh = queueRequest(channel, get(server, "/fresh"));

  EXPECT_EQ(bodyWithin(fresh), "/fresh");
  EXPECT_EQ(bodyWithin(slow), "slow");
  EXPECT_EQ(server.requestsFor("/slow").at(0).connection, 1);
  EXPECT_EQ(server.requestsFor("/fresh").at(0).connection, 2);
  EXPECT_TRUE(eventually([&] { return channel->liveReaders() == 1; }));
}

TEST(CloseTest, WaitingRequestsAreSentAgainInOrderOnANewConnection) {
  FakeGameServer server;
  server.setDefault(echo);
  server.handle("/closing", [&](const FakeRequest&) {
    server.waitForRequests(3, 3s);
    return FakeAnswer::page("closing").closing();
  });
  ConnChan channel = connchan(server.baseUrl());

  AnswerWait first = queueRequest(channel, get(server, "/closing"));
  AnswerWait second = queueRequest(channel, get(server, "/second"));
  AnswerWait third = queueRequest(channel, get(server, "/third"));

  EXPECT_EQ(bodyWithin(first), "closing");
  EXPECT_EQ(bodyWithin(second), "/second");
  EXPECT_EQ(bodyWithin(third), "/third");
  std::vector<std::pair<Text, int>> seen;
  for (const FakeRequest& r : server.requests()) seen.emplace_back(r.path, r.connection);
  EXPECT_EQ(seen, (std::vector<std::pair<Text, int>>{
                      {"/closing", 1}, {"/second", 1}, {"/third", 1}, {"/second", 2}, {"/third", 2}}));
  // Later requests use the new connection; the old reader has gone.
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/later"))), "/later");
  EXPECT_EQ(server.requests().back().connection, 2);
  EXPECT_TRUE(eventually([&] { return channel->liveReaders() == 1; }));
}

// Only the exact value "close" replaces the connection.
TEST(CloseTest, OnlyExactCloseValueCounts) {
  struct Case {
    const char* value;
    int connections;
  };
  for (Case c : {Case{"close", 2}, Case{"Close", 1}, Case{"CLOSE", 1}, Case{"keep-alive", 1}}) {
    SCOPED_TRACE(c.value);
    FakeGameServer server;
    server.setDefault(echo);
    server.serve("/c", FakeAnswer::page("c").withHeader("Connection", c.value));
    ConnChan channel = connchan(server.baseUrl());
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/c"))), "c");
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/next"))), "/next");
    EXPECT_EQ(channel->connectionsOpened(), c.connections);
    EXPECT_EQ(server.requests().back().connection, c.connections);
  }
}

// A "close" on a connection the dispatcher has already replaced concerns only
// the requests still waiting on it; the current connection stays current.
TEST(CloseTest, CloseOnReplacedConnectionLeavesCurrentAlone) {
  FakeGameServer server;
  server.setDefault(echo);
  server.handle("/closing", [&](const FakeRequest&) {
    server.waitForRequests(3, 3s);  // /closing and /second on 1, /third on 2
    return FakeAnswer::page("closing").closing();
  });
  FakeClock clock;
  ConnChan channel = connchan(server.baseUrl(), clock.options());

  AnswerWait first = queueRequest(channel, get(server, "/closing"));
  AnswerWait second = queueRequest(channel, get(server, "/second"));
  ASSERT_TRUE(server.waitForRequests(2));
  clock.advance(61);
  AnswerWait third = queueRequest(channel, get(server, "/third"));

  EXPECT_EQ(bodyWithin(first), "closing");
  EXPECT_EQ(bodyWithin(second), "/second");
  EXPECT_EQ(bodyWithin(third), "/third");
  EXPECT_EQ(server.requestsFor("/second").back().connection, 3);
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/fourth"))), "/fourth");
  EXPECT_EQ(server.requestsFor("/fourth").at(0).connection, 2);
  EXPECT_TRUE(eventually([&] { return channel->liveReaders() == 1; }));
}

// A server of one connection: reads `requests` request heads, stops
// listening, then answers the first with "Connection: close" and hangs up.
class ClosingOnceServer {
 public:
  explicit ClosingOnceServer(int requests) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("ClosingOnceServer: listen failed");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, requests] { run(requests); });
  }
  ~ClosingOnceServer() {
    thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  Text url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void run(int requests) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    Bytes seen;
    char buffer[4096];
    auto heads = [&] {
      int count = 0;
      for (std::size_t at = seen.find("\r\n\r\n"); at != Bytes::npos; at = seen.find("\r\n\r\n", at + 4)) ++count;
      return count;
    };
    while (heads() < requests) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(listenFd_);
    listenFd_ = -1;
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ssize_t written = ::write(fd, answer, sizeof answer - 1);
    (void)written;
    ::close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(CloseTest, FailedReopenFailsTheWaitingRequests) {
  ClosingOnceServer server(3);
  ConnChan channel = connchan(server.url());
  auto request = [&](const char* path) {
    return makeRequest("net-test", std::nullopt, Uri::parse(server.url()).resolve(Uri::parse(path)),
                       std::nullopt);
  };
  AnswerWait first = queueRequest(channel, request("/first"));
  AnswerWait second = queueRequest(channel, request("/second"));
  AnswerWait third = queueRequest(channel, request("/third"));

  EXPECT_EQ(bodyWithin(first), "ok");
  for (AnswerWait* wait : {&second, &third}) {
    try {
      (*wait)();
      ADD_FAILURE() << "a request after the failed reopen got an answer";
    } catch (const NetworkError& e) {
      EXPECT_THAT(e.what(), HasSubstr("reopening failed"));
    }
  }
  // The next request tries to open a connection again, and fails the same way.
  testing::internal::CaptureStdout();
  AnswerWait later = queueRequest(channel, request("/later"));
  EXPECT_THROW(later(), NetworkError);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("connchan error: "));
}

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

// A page and the small status answer behind it, as every page load asks: a
// server that keeps Nagle's rule sends the small answer only once the page's
// tail is acknowledged, so a client that delays its acknowledgements waits
// ~40 ms per page.
TEST(PipelineTest, SmallAnswerBehindALargeOneIsNotHeldUp) {
  FakeGameServer server;
  server.serve("/page", FakeAnswer::page(Text(50 * 1024, 'p')));
  server.serve("/status", FakeAnswer::page("{}"));
  ConnChan channel = connchan(server.baseUrl());
  const int rounds = 20;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    AnswerWait page = queueRequest(channel, get(server, "/page"));
    AnswerWait status = queueRequest(channel, get(server, "/status"));
    EXPECT_EQ(bodyWithin(page).size(), 50u * 1024);
    EXPECT_EQ(bodyWithin(status), "{}");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, rounds * 15ms);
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
      {"answer cut off", cutOff, false},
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

TEST(OpenTest, ConnectionErrors) {
  try {
    openTCPConnection("http://zorvane-no-such-host.invalid/");
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "openTCPConnection: host lookup failure for \"zorvane-no-such-host.invalid\"");
  }
  EXPECT_THROW(openTCPConnection("/relative/path"), std::invalid_argument);

  // Nothing listens on a port that was just released: connchan fails and no
  // channel exists.
  int port;
  {
    FakeGameServer server;
    port = server.port();
  }
  EXPECT_THROW(connchan("http://127.0.0.1:" + std::to_string(port) + "/"), NetworkError);
}

TEST(OpenTest, TcpSocketHasKeepAlive) {
  int fd = tcpSocket();
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 1);
  ::close(fd);
}

TEST(OpenTest, UpstreamConnectionsSendSmallPacketsAtOnce) {
  FakeGameServer server;
  HttpStreamPtr stream = openTCPConnection(server.baseUrl());
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
}

// With no descriptor left, the failure says so (and not that some file of the
// system is missing).
TEST(OpenTest, RunningOutOfDescriptorsIsReportedAsThat) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  rlimit tight = old;
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  Text failure;
  try {
    ::close(tcpSocket());
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(failure, "socket: Too many open files");
}

// Thousands of requests on one channel, with "close" answers, unannounced
// drops, dropped connections and 60-second replacements mixed in: every wait
// action returns, answers reach their own callers, and no threads are left.
TEST(StressTest, EveryRequestEndsAndNoThreadsLeak) {
  FakeGameServer server;
  server.setDefault([](const FakeRequest& request) {
    FakeAnswer answer = FakeAnswer::page(request.path + request.query);
    int n = std::atoi(request.query.substr(3).c_str());
    if (n % 97 == 0) answer.closing();
    if (n % 89 == 0) answer.chunked({3});
    if (n % 331 == 0) answer = FakeAnswer::drop();
    return answer;
  });
  const int baseline = threadCount();
  {
    // Every clock reading moves it on; the connection is replaced every 50 reads.
    auto ticks = std::make_shared<std::atomic<long long>>(0);
    auto start = std::chrono::steady_clock::now();
    ChannelOptions options;
    options.clock = [ticks, start] { return start + std::chrono::milliseconds(++*ticks * 1250); };
    ConnChan channel = connchan(server.baseUrl(), options);

    const int total = 3000;
    std::vector<AnswerWait> waits;
    waits.reserve(total);
    testing::internal::CaptureStdout();
    std::thread dropper([&] {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        server.dropConnections();
      }
    });
    for (int i = 1; i <= total; ++i) {
      waits.push_back(queueRequest(channel, get(server, "/p?n=" + std::to_string(i))));
    }
    dropper.join();

    auto started = std::chrono::steady_clock::now();
    auto waitAll = std::async(std::launch::async, [&] {
      int answered = 0;
      for (int i = 0; i < total; ++i) {
        try {
          UpstreamAnswerPtr answer = waits[i]();
          EXPECT_EQ(answer->body(), "/p?n=" + std::to_string(i + 1));
          ++answered;
        } catch (const NetworkError&) {
        }
      }
      return answered;
    });
    if (waitAll.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "wait actions did not all return";
      std::abort();
    }
    int answered = waitAll.get();
    auto took = std::chrono::steady_clock::now() - started;
    testing::internal::GetCapturedStdout();
    RecordProperty("answered", answered);
    RecordProperty("connections", channel->connectionsOpened());
    RecordProperty("wait_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GT(answered, total / 4);
    EXPECT_LT(took, 5s);
    EXPECT_LE(channel->liveReaders(), 3);
    // The channel works again once its connection is replaced.
    *ticks += 100;
    EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/p?n=1"))), "/p?n=1");
  }
  EXPECT_TRUE(eventually([&] { return threadCount() <= baseline; }))
      << "threads now " << threadCount() << ", before " << baseline;
}

TEST(StressTest, DestroyingAChannelFailsWhatIsStillWaiting) {
  FakeGameServer server;
  server.serve("/never", FakeAnswer::page("late").after(10s));
  AnswerWait wait;
  {
    ConnChan channel = connchan(server.baseUrl());
    wait = queueRequest(channel, get(server, "/never"));
    ASSERT_TRUE(server.waitForRequests(1));
  }
  EXPECT_THROW(wait(), NetworkError);
}

}  // namespace
}  // namespace zv

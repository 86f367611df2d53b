// Pipelined upstream connections against the fake game server: pipelining,
// answer order, the 60-second replacement, "Connection: close" re-sends, the
// release of replaced connections, opening connections, and that no request
// ever waits forever. Servers that end connections, break answers or stall:
// NetworkFaults_test.cpp.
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

#include "support/ChannelFixtures.h"
#include "support/FakeGameServer.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeGameServer;
using test::FakeRequest;
using test::FakeClock;
using test::bodyWithin;
using test::echo;
using test::eventually;
using test::get;
using ::testing::HasSubstr;

Text outcomeOf(const AnswerWait& wait) {
  try {
    return wait()->body();
  } catch (const NetworkError& e) {
    return e.what();
  }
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

// Two callers wait on one connection and both answers come in one segment:
// the caller that reads the first answer also holds the second, and the
// second caller must not wait for input that never comes.
TEST(PipelineTest, AnswersThatArriveTogetherReachBothWaitingCallers) {
  FakeGameServer server;
  server.setDefault(echo);
  const Bytes both = FakeAnswer::page("first").wireBytes() + FakeAnswer::page("second").wireBytes();
  server.serve("/first", FakeAnswer::rawBytes(both).after(300ms));
  server.serve("/second", FakeAnswer::rawBytes({}));
  ChannelOptions options;
  options.limits.answer = 30s;
  ConnChan channel = connchan(server.baseUrl(), options);
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/a"))), "/a");
  std::this_thread::sleep_for(50ms);  // the reader waits on the idle socket

  AnswerWait first = queueRequest(channel, get(server, "/first"));
  AnswerWait second = queueRequest(channel, get(server, "/second"));
  auto firstBody = std::async(std::launch::async, [&first] { return first()->body(); });
  std::this_thread::sleep_for(100ms);  // the first caller is reading
  EXPECT_EQ(bodyWithin(second, 3s), "second");
  EXPECT_EQ(firstBody.get(), "first");
}

// Three callers wait on one connection. Whoever reads the second answer, the
// second caller has it then, not once the slow third answer is in.
TEST(PipelineTest, AnAnswerReadForAWaitingCallerReachesItAtOnce) {
  FakeGameServer server;
  server.setDefault(echo);
  server.serve("/first", FakeAnswer::page("first").after(200ms));
  server.serve("/third", FakeAnswer::page("third").after(1500ms));
  ConnChan channel = connchan(server.baseUrl());
  AnswerWait first = queueRequest(channel, get(server, "/first"));
  AnswerWait second = queueRequest(channel, get(server, "/second"));
  AnswerWait third = queueRequest(channel, get(server, "/third"));
  auto firstBody = std::async(std::launch::async, [&first] { return first()->body(); });
  std::this_thread::sleep_for(50ms);
  auto thirdBody = std::async(std::launch::async, [&third] { return third()->body(); });
  std::this_thread::sleep_for(50ms);
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_EQ(bodyWithin(second), "/second");
  EXPECT_LT(std::chrono::steady_clock::now() - waited, 1s);
  EXPECT_EQ(firstBody.get(), "first");
  EXPECT_EQ(thirdBody.get(), "third");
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

// A connection replaced while nothing is due on it is let go at once: its
// reader, asleep while callers read their own answers, is woken to end.
TEST(ReplacementTest, IdleReplacedConnectionIsReleasedAtOnce) {
  FakeGameServer server;
  server.setDefault(echo);
  FakeClock clock;
  ChannelOptions options = clock.options();
  options.limits.answer = 30s;
  ConnChan channel = connchan(server.baseUrl(), options);
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/a"))), "/a");
  clock.advance(61);
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/b"))), "/b");
  EXPECT_EQ(channel->connectionsOpened(), 2);
  EXPECT_TRUE(eventually([&] { return channel->liveReaders() == 1; }));
}

// An answer's time runs from its request's write, however long the reader
// had been waiting on the idle connection before.
TEST(ReplacementTest, AnswerLimitCountsFromTheWrite) {
  FakeGameServer server;
  server.setDefault(echo);
  server.serve("/hung", FakeAnswer::page("never").after(10s));
  ChannelOptions options;
  options.limits.answer = 400ms;
  ConnChan channel = connchan(server.baseUrl(), options);
  EXPECT_EQ(bodyWithin(queueRequest(channel, get(server, "/a"))), "/a");
  std::this_thread::sleep_for(300ms);
  const auto written = std::chrono::steady_clock::now();
  EXPECT_THAT(outcomeOf(queueRequest(channel, get(server, "/hung"))), HasSubstr("no complete answer"));
  const auto waited = std::chrono::steady_clock::now() - written;
  EXPECT_GE(waited, 380ms);
  EXPECT_LT(waited, 2s);
}

// An answer's time runs from its write whoever reads it: the caller that waits
// for it at once, or the connection's reader when the caller comes later.
TEST(ReplacementTest, AnswerLimitCountsFromTheWriteWhoeverReads) {
  for (const bool waitAtOnce : {true, false}) {
    FakeGameServer server;
    server.serve("/slow", FakeAnswer::page("slow").after(700ms));
    ChannelOptions options;
    options.limits.answer = 400ms;
    ConnChan channel = connchan(server.baseUrl(), options);
    AnswerWait wait = queueRequest(channel, get(server, "/slow"));
    if (!waitAtOnce) std::this_thread::sleep_for(1200ms);
    EXPECT_THAT(outcomeOf(wait), HasSubstr("no complete answer")) << (waitAtOnce ? "caller" : "reader");
  }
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

// A "close" on a connection already replaced by a newer one concerns only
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

// The waits of one browser request: a game that answers, however slowly in
// all, is waited for as long as it takes; once it has let an answer limit
// pass, also on another thread's request during this one (the status query
// behind the last page, whose slot this request waits for), the requests
// that follow fail at once, unsent.
TEST(PageWaitsTest, OneLimitForAGameThatDoesNotAnswerNotForOneThatIsSlow) {
  FakeGameServer server;
  server.setDefault([](const FakeRequest& request) { return echo(request).after(100ms); });
  server.serve("/hung", FakeAnswer::page("never").after(10s));
  ChannelOptions options;
  options.limits.answer = 400ms;
  ConnChan channel = connchan(server.baseUrl(), options);
  {
    PageWaits page;
    for (int i = 0; i < 6; ++i) {
      const Text path = "/page" + std::to_string(i);
      EXPECT_EQ(queueRequest(channel, get(server, path))()->body(), path);
    }
  }
  AnswerWait behindLastPage = queueRequest(channel, get(server, "/hung"));
  auto refresh = std::async(std::launch::async, [&] { return outcomeOf(behindLastPage); });
  PageWaits page;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(refresh.get(), HasSubstr("no complete answer"));  // as the slot's lock makes it wait
  try {
    queueRequest(channel, get(server, "/after"))();
    ADD_FAILURE() << "the game was asked again";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "no complete answer from the game server within 0.4 seconds");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);
  EXPECT_TRUE(server.requestsFor("/after").empty());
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

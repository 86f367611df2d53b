// Pipelined upstream connections against servers that misbehave the way real
// ones do, in one table: each misbehaviour, what the client asks, and what
// every request gets (its own answer or its failure), where each request
// arrived, and that it all ends within the limits. Nothing a server may have
// acted on is sent twice; no caller ever gets another one's answer.
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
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
using test::echo;
using test::FakeAnswer;
using test::FakeGameServer;
using test::FakeRequest;
using ::testing::HasSubstr;

// The servers a row may use; `fake` always runs.
struct Servers {
  FakeGameServer fake;
  std::optional<FakeGameServer> other;  // one that goes away
  std::optional<test::SilentServer> silent;
  std::optional<test::SlowReader> slow;
};

// One request: GET or POST (with a form of `formBytes`), and the longest
// answer body it takes.
struct Ask {
  Method method;
  Text path;
  std::size_t formBytes = 0;
  std::size_t answerLimit = wire::kMaxBodyBytes;
};
Ask get(Text path) { return {Method::Get, std::move(path)}; }
Ask post(Text path, std::size_t formBytes = 10) { return {Method::Post, std::move(path), formBytes}; }

// A request's outcome as the table writes it: the answer's body, or "!" and
// the failure's text. "{url}" stands for the server's address.
Text fails(const Text& text) { return "!" + text; }

struct Misbehaviour {
  Text name;
  // Sets the servers up; gives the address the channel connects to.
  std::function<Text(Servers&)> serve;
  std::vector<Ask> asks;
  // Back to back (pipelined: the first caller waits at once, the others once
  // all are written), or each once the one before has its outcome.
  bool pipelined = false;
  // Runs after the first request was queued (pipelined) or answered.
  std::function<void(Servers&)> between;
  // Opening the channel (when it fails), then each request, in order.
  std::vector<Text> outcomes;
  // Where the requests arrived at the fake: (path, connection), in order on
  // each connection; empty: not checked. A connection cut after a bad answer
  // may have left the last of the requests pipelined on it unread, so on the
  // first connection of a pipelined row only a beginning of them must arrive.
  std::vector<std::pair<Text, int>> arrivals;
  std::chrono::milliseconds answerLimit = 2s;
  // The requests are those of one browser request (inside a PageWaits).
  bool onePage = false;
  std::chrono::milliseconds within = 4s;
  // More to check: the servers and what was printed.
  std::function<void(Servers&, const Text& console)> check;
};

Text fakeUrl(Servers& s) { return s.fake.baseUrl(); }
// One that takes connections and never reads them.
Text silentUrl(Servers& s) {
  s.silent.emplace();
  return s.silent->baseUrl();
}

// A handler that waits until `count` requests have arrived, then answers its
// first request with `first` and later ones with its path.
test::FakeHandler firstThen(Servers& s, std::size_t count, FakeAnswer first) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  return [&fake = s.fake, count, first, attempts](const FakeRequest& request) {
    fake.waitForRequests(count, 3s);
    return ++*attempts == 1 ? first : echo(request);
  };
}

Text outcomeOf(const AnswerWait& wait) {
  try {
    return wait()->body();
  } catch (const NetworkError& e) {
    return fails(e.what());
  }
}

// The outcome of a wait run on a thread of its own, failing the test (and
// stopping) when it does not return.
Text boundedResult(std::future<Text>& future) {
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a wait action did not return";
    std::abort();
  }
  return future.get();
}

Text boundedOutcome(const AnswerWait& wait) {
  auto future = std::async(std::launch::async, [&wait] { return outcomeOf(wait); });
  return boundedResult(future);
}

Text replaced(Text text, const Text& url) {
  for (std::size_t at; (at = text.find("{url}")) != Text::npos;) text.replace(at, 5, url);
  return text;
}

void run(const Misbehaviour& m) {
  Servers servers;
  servers.fake.setDefault(echo);
  const Text url = m.serve(servers);
  ChannelOptions options;
  options.limits.connect = 300ms;
  options.limits.write = 300ms;
  options.limits.answer = m.answerLimit;
  auto requestFor = [&](const Ask& ask) {
    Params form;
    if (ask.method == Method::Post) form = FormPairs{{"data", Text(ask.formBytes, 'x')}};
    return makeRequest("net-test", std::nullopt, Uri::parse(url).resolve(Uri::parse(ask.path)), form);
  };

  testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  std::vector<Text> outcomes;
  try {
    ConnChan channel = connchan(url, options);
    std::optional<PageWaits> page;
    if (m.onePage) page.emplace();
    // Waits of one page run on its own thread, where PageWaits counts.
    auto outcome = [&](const AnswerWait& wait) { return m.onePage ? outcomeOf(wait) : boundedOutcome(wait); };
    auto queue = [&](const Ask& ask) { return queueRequest(channel, requestFor(ask), ask.answerLimit); };
    std::vector<AnswerWait> waits;
    // The first caller of a pipelined row waits at once, on a thread of its
    // own, as a page's caller does: it reads its answer as that comes.
    std::future<Text> first;
    for (std::size_t i = 0; i < m.asks.size(); ++i) {
      waits.push_back(queue(m.asks[i]));
      if (!m.pipelined) {
        outcomes.push_back(outcome(waits.back()));
      } else if (i == 0) {
        first = std::async(std::launch::async, [wait = waits.back()] { return outcomeOf(wait); });
      }
      if (i == 0 && m.between) m.between(servers);
    }
    if (m.pipelined) {
      outcomes.push_back(boundedResult(first));
      for (std::size_t i = 1; i < waits.size(); ++i) outcomes.push_back(outcome(waits[i]));
    }
  } catch (const NetworkError& e) {
    outcomes.push_back(fails(e.what()));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  const Text console = testing::internal::GetCapturedStdout();

  std::vector<Text> expected;
  for (const Text& text : m.outcomes) expected.push_back(replaced(text, url));
  EXPECT_EQ(outcomes, expected);
  EXPECT_LT(took, m.within);
  if (!m.arrivals.empty()) {
    std::map<int, std::vector<Text>> arrived, expected;
    for (const FakeRequest& r : servers.fake.requests()) arrived[r.connection].push_back(r.path);
    for (const auto& [path, connection] : m.arrivals) expected[connection].push_back(path);
    if (m.pipelined && arrived[1].size() <= expected[1].size() && !arrived[1].empty()) {
      expected[1].resize(arrived[1].size());
    }
    EXPECT_EQ(arrived, expected);
  }
  if (m.check) m.check(servers, console);
}

const Text kClosed = "upstream connection closed by the server";
const Text kPostLost = "the game server closed the connection before answering; the request may have been carried out";
const Text kInvalid = "invalid answer from the game server";

std::vector<Misbehaviour> misbehaviours() {
  std::vector<Misbehaviour> rows;

  // --- Connections ended without a word ---
  rows.push_back({"closes without answering, every time: a GET goes once more, then fails",
                  [](Servers& s) {
                    s.fake.serve("/drop", FakeAnswer::drop());
                    return fakeUrl(s);
                  },
                  {get("/drop"), get("/next")}, false, nullptr,
                  {fails(kClosed), "/next"},
                  {{"/drop", 1}, {"/drop", 2}, {"/next", 3}}});
  rows.push_back({"closes after taking a POST: it fails and is never sent again",
                  [](Servers& s) {
                    s.fake.serve("/buy.php", FakeAnswer::drop().after(50ms));
                    return fakeUrl(s);
                  },
                  {post("/buy.php"), get("/next")}, false, nullptr,
                  {fails(kPostLost), "/next"},
                  {{"/buy.php", 1}, {"/next", 2}}});
  for (const auto& [how, answer] : std::vector<std::pair<const char*, FakeAnswer>>{
           {"closes", FakeAnswer::drop()},
           {"resets", FakeAnswer::reset()},
           {"cuts its answer off",
            FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc").closing()}}) {
    rows.push_back({"pipelined GETs, the server then " + Text(how) + ": all go again, in order",
                    [answer = answer](Servers& s) {
                      s.fake.handle("/first", firstThen(s, 3, answer));
                      return fakeUrl(s);
                    },
                    {get("/first"), get("/second"), get("/third")}, true, nullptr,
                    {"/first", "/second", "/third"},
                    {{"/first", 1}, {"/second", 1}, {"/third", 1},
                     {"/first", 2}, {"/second", 2}, {"/third", 2}}});
  }
  rows.push_back({"cuts off a POST's answer: the POSTs fail, the GET between them goes again",
                  [](Servers& s) {
                    s.fake.handle("/buy.php", firstThen(s, 3, FakeAnswer::rawBytes(
                        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc").closing()));
                    return fakeUrl(s);
                  },
                  {post("/buy.php"), get("/second"), post("/sell.php")}, true, nullptr,
                  {fails("the game server closed the connection in the middle of its answer; the "
                         "request may have been carried out"),
                   "/second", fails(kPostLost)},
                  {{"/buy.php", 1}, {"/second", 1}, {"/sell.php", 1}, {"/second", 2}}});
  // A server that closes after the answer with "Connection: close" resets
  // the connection when a request is pipelined behind, cutting the answer:
  // it goes again alone, then what was behind it (also a POST: the server
  // takes nothing after a close).
  rows.push_back({"answers with \"Connection: close\" and resets what was pipelined behind",
                  [](Servers& s) {
                    s.fake.serve("/page", FakeAnswer::page(Text(256 * 1024, 'p')).closingWithReset().after(30ms));
                    return fakeUrl(s);
                  },
                  {get("/page"), get("/status"), post("/form")}, true, nullptr,
                  {Text(256 * 1024, 'p'), "/status", "/form"},
                  {{"/page", 1}, {"/status", 1}, {"/form", 1},
                   {"/page", 2}, {"/status", 3}, {"/form", 3}}});
  rows.push_back({"says \"Connection: close\" in the head, then sends the body slowly",
                  [](Servers& s) {
                    s.fake.serve("/closing", FakeAnswer::rawBytes(
                        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 200\r\n\r\n" +
                        Bytes(200, 'c')).trickling(2ms).closing());
                    return fakeUrl(s);
                  },
                  {get("/closing"), get("/later")}, true,
                  // The head has come (~140 ms), the body has not (~540 ms).
                  [](Servers&) { std::this_thread::sleep_for(300ms); },
                  {Text(200, 'c'), "/later"},
                  {{"/closing", 1}, {"/later", 2}}});
  for (const auto& [how, end] :
       std::vector<std::pair<const char*, std::function<void(Servers&)>>>{
           {"closes an idle connection after 100 ms",
            [](Servers&) { std::this_thread::sleep_for(400ms); }},
           {"resets an idle connection", [](Servers& s) { s.fake.resetConnections(); }},
           {"closes an idle connection", [](Servers& s) { s.fake.dropConnections(); }}}) {
    // Found before the next request is written, which keeps its one resend.
    rows.push_back({how,
                    [idle = Text(how).find("100 ms") != Text::npos](Servers& s) {
                      if (idle) s.fake.setIdleClose(100ms);
                      s.fake.handle("/b", firstThen(s, 0, FakeAnswer::drop()));
                      return fakeUrl(s);
                    },
                    {get("/a"), get("/b")}, false,
                    [end = end](Servers& s) {
                      end(s);
                      std::this_thread::sleep_for(50ms);  // the end reaches the client
                    },
                    {"/a", "/b"},
                    {{"/a", 1}, {"/b", 2}, {"/b", 3}}});
  }
  rows.push_back({"sends an answer nobody asked for: the next request goes on a new connection",
                  [](Servers& s) {
                    s.fake.serve("/a", FakeAnswer::rawBytes(
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/a"
                        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"));
                    return fakeUrl(s);
                  },
                  {get("/a"), get("/b")}, false,
                  [](Servers&) { std::this_thread::sleep_for(50ms); },
                  {"/a", "/b"},
                  {{"/a", 1}, {"/b", 2}}});

  // --- Answers that cannot be read: that request fails, never sent again;
  // those behind get their own answers, never the bytes it left behind ---
  const Bytes stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG";
  Bytes interims;
  for (int i = 0; i < 150; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::vector<std::tuple<const char*, Bytes, Text>> broken = {
      {"gzip coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(stray.size()) + "\r\n\r\n" + stray, kInvalid},
      {"gzip, chunked coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2d\r\n" + stray + "\r\n0\r\n\r\n",
       kInvalid},
      {"150 interim answers", interims + stray, kInvalid},
      {"differing lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 44\r\n\r\n" + stray, kInvalid},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -44\r\n\r\n" + stray, kInvalid},
      {"a length with text after it (the parser's complaint is not passed on)",
       "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n" + stray, kInvalid},
      {"unparsable head", "HTTP/1.1 2x0 OK\r\n\r\n" + stray, kInvalid},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + stray,
       kInvalid},
      {"length longer than the body", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nshort",
       "no complete answer from the game server within 0.3 seconds"},
  };
  for (const auto& [kind, bytes, failure] : broken) {
    for (bool pipelined : {true, false}) {
      Misbehaviour row{"answers " + Text(kind) + (pipelined ? ", pipelined" : ", one by one")};
      row.serve = [bytes = bytes](Servers& s) {
        s.fake.serve("/bad", FakeAnswer::rawBytes(bytes));
        return fakeUrl(s);
      };
      row.asks = {get("/bad"), get("/main.php"), get("/town.php"), get("/campground.php")};
      row.pipelined = pipelined;
      row.outcomes = {fails(failure), "/main.php", "/town.php", "/campground.php"};
      row.arrivals = {{"/bad", 1}};
      for (int connection : pipelined ? std::vector<int>{1, 2} : std::vector<int>{2}) {
        for (const char* path : {"/main.php", "/town.php", "/campground.php"}) {
          row.arrivals.emplace_back(path, connection);
        }
      }
      row.answerLimit = 300ms;  // the long length waits for bytes that never come
      rows.push_back(std::move(row));
    }
  }
  rows.push_back({"answers garbage with a POST pipelined behind: the POST fails",
                  [](Servers& s) {
                    s.fake.handle("/bad", firstThen(s, 2, FakeAnswer::rawBytes("HTTP/1.1 2x0 OK\r\n\r\n")));
                    return fakeUrl(s);
                  },
                  {get("/bad"), post("/buy.php")}, true, nullptr,
                  {fails(kInvalid),
                   fails("the connection to the game server was given up before this request was "
                         "answered (" + kInvalid + "); the request may have been carried out")},
                  {{"/bad", 1}, {"/buy.php", 1}}});
  for (const auto& [framing, answer] : std::vector<std::pair<const char*, FakeAnswer>>{
           {"announced", FakeAnswer::page(Text(5000, 'j'))},
           {"chunked", FakeAnswer::page(Text(5000, 'j')).chunked({100})},
           {"unframed", FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\n\r\n" + Bytes(5000, 'j')).closing()}}) {
    Ask api = get("/api.php");
    api.answerLimit = 1000;
    rows.push_back({"answers longer than the request takes (" + Text(framing) + ")",
                    [answer = answer](Servers& s) {
                      s.fake.serve("/api.php", answer);
                      return fakeUrl(s);
                    },
                    {api, get("/next")}, true, nullptr,
                    {fails("the game server's answer to /api.php is longer than 1000 bytes; it was not read"),
                     "/next"},
                    {{"/api.php", 1}, {"/next", 1}, {"/next", 2}}});
  }

  // --- Time limits: every wait on the server is bounded, as a whole ---
  for (const auto& [how, answer] : std::vector<std::pair<const char*, FakeAnswer>>{
           {"trickles its answer", FakeAnswer::page("a page sent one byte at a time").trickling(50ms)},
           {"stalls", FakeAnswer::page("late").after(5s)}}) {
    Misbehaviour row{how,
                     [answer = answer](Servers& s) {
                       s.fake.serve("/slow", answer);
                       return fakeUrl(s);
                     },
                     {get("/slow"), get("/next")}, false, nullptr,
                     {fails("no complete answer from the game server within 0.4 seconds"), "/next"},
                     {{"/slow", 1}, {"/next", 2}}};
    row.answerLimit = 400ms;
    row.within = 1500ms;
    rows.push_back(std::move(row));
  }
  {
    // The request written behind it would have read the late answer on the
    // old connection; it goes again on a new one.
    Misbehaviour row{"answers after the limit, with a request pipelined behind",
                     [](Servers& s) {
                       s.fake.serve("/slow", FakeAnswer::page("the slow page").after(1000ms));
                       return fakeUrl(s);
                     },
                     {get("/slow"), get("/behind")}, true, nullptr,
                     {fails("no complete answer from the game server within 0.3 seconds"), "/behind"},
                     {{"/slow", 1}, {"/behind", 1}, {"/behind", 2}}};
    row.answerLimit = 300ms;
    rows.push_back(std::move(row));
  }
  {
    Misbehaviour row{"accepts and never reads a small request", silentUrl,
                     {get("/small")}, false, nullptr,
                     {fails("no complete answer from the game server within 0.3 seconds")}};
    row.answerLimit = 300ms;
    row.within = 1500ms;
    rows.push_back(std::move(row));
  }
  auto printsConnchanError = [](Servers&, const Text& console) {
    EXPECT_THAT(console, HasSubstr("connchan error: "));
  };
  rows.push_back({"never reads a request too big for the socket buffers",
                  silentUrl,
                  {post("/big", 64 * 1024 * 1024)}, false, nullptr,
                  {fails("the game server did not take the request within 0.3 seconds")}, {}, 2s,
                  false, 1500ms, printsConnchanError});
  // Each bit it takes would start a per-send limit again.
  rows.push_back({"reads a big request slowly",
                  [](Servers& s) {
                    s.slow.emplace(64 * 1024, 50ms);
                    return s.slow->baseUrl();
                  },
                  {post("/big", 32 * 1024 * 1024)}, false, nullptr,
                  {fails("the game server did not take the request within 0.3 seconds")}, {}, 2s,
                  false, 1500ms, printsConnchanError});
  rows.push_back({"hangs up during the upload of a POST: it is not sent again",
                  [](Servers& s) {
                    s.slow.emplace(256 * 1024, 0ms, 256 * 1024);
                    return s.slow->baseUrl();
                  },
                  {post("/big", 16 * 1024 * 1024)}, false, nullptr,
                  {fails("the game server closed the connection while the request was being sent")},
                  {}, 2s, false, 4s,
                  [](Servers& s, const Text&) {
                    std::this_thread::sleep_for(100ms);
                    EXPECT_EQ(s.slow->connections(), 1);
                  }});
  rows.push_back({"takes no connection (its queue is full)",
                  [](Servers& s) {
                    s.silent.emplace(true);
                    return s.silent->baseUrl();
                  },
                  {}, false, nullptr,
                  {fails("cannot reach the game server {url}: Connection timed out")}, {}, 2s, false, 1500ms});
  rows.push_back({"refuses connections",
                  [](Servers& s) {
                    s.other.emplace();
                    const Text url = s.other->baseUrl();
                    s.other.reset();
                    return url;
                  },
                  {}, false, nullptr,
                  {fails("cannot reach the game server {url}: Connection refused")}});
  rows.push_back({"goes away after the first answer",
                  [](Servers& s) {
                    s.other.emplace();
                    s.other->setDefault(echo);
                    return s.other->baseUrl();
                  },
                  {get("/a"), get("/b")}, false,
                  [](Servers& s) {
                    s.other.reset();
                    std::this_thread::sleep_for(50ms);
                  },
                  {"/a", fails("cannot reach the game server {url}: Connection refused")}, {}, 2s,
                  false, 4s, printsConnchanError});
  {
    // The status query of the state load, then the page: one limit, not two.
    Misbehaviour row{"accepts and never answers the requests of one browser request",
                     silentUrl,
                     {get("/api.php"), get("/main.php"), post("/buy.php")}, false, nullptr,
                     {fails("no complete answer from the game server within 0.6 seconds"),
                      fails("no complete answer from the game server within 0.6 seconds"),
                      fails("no complete answer from the game server within 0.6 seconds")}};
    row.answerLimit = 600ms;
    row.onePage = true;
    row.within = 1100ms;
    rows.push_back(std::move(row));
  }
  return rows;
}

void PrintTo(const Misbehaviour& m, std::ostream* out) { *out << m.name; }

class NetworkFaultsTest : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(NetworkFaultsTest, GetsItsResult) { run(GetParam()); }

// The row's name in letters, digits and underscores.
std::string testName(const ::testing::TestParamInfo<Misbehaviour>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char c : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  while (name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkFaultsTest, ::testing::ValuesIn(misbehaviours()), testName);

}  // namespace
}  // namespace zv

// The program under load and faults, and its start-up: many browsers at once,
// game servers that misbehave, browsers that send garbage, and the port and
// scripts checks of the program's entry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const Text kPage = "<html><body>a page</body></html>";

class ProxyFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installGameFixture(game_);
    game_.serve("/main.php", FakeAnswer::page(kPage));
  }

  std::map<std::string, std::string> environment() const {
    return {{"ZORVANE_DIRECTORY", bundle_.home().string()}, {"ZORVANE_SERVER", game_.baseUrl()}};
  }
  void start() { proxy_ = std::make_unique<ProxyProcess>(bundle_, environment()); }

  Bytes get(const std::string& target, const std::optional<std::string>& cookie = {}) {
    return roundTrip(proxy_->port(), browserGet(target, cookie));
  }

  StagedBundle bundle_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ProxyFaultsTest, TwoHundredBrowsersAtOnceAreAllAnswered) {
  start();
  const int browsers = 200;
  std::vector<std::future<Bytes>> replies;
  replies.reserve(browsers);
  for (int i = 0; i < browsers; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return roundTrip(proxy_->port(), browserGet("/main.php?b=" + std::to_string(i)), 60s);
    }));
  }
  int answered = 0;
  for (auto& reply : replies) {
    Bytes bytes = reply.get();
    if (bytes.rfind("HTTP/1.1 200 ", 0) == 0 && bytes.find(kPage) != Bytes::npos) ++answered;
  }
  EXPECT_EQ(answered, browsers);
}

// A game server that drops the connection or answers garbage: the browser gets
// the failure reply, and the next session is served normally.
TEST_F(ProxyFaultsTest, MisbehavingUpstreamGivesFailureRepliesNeverAHang) {
  struct Case {
    const char* name;
    FakeAnswer answer;
  };
  FakeAnswer garbage;
  garbage.raw = Bytes("THIS IS NOT HTTP\r\n\r\n");
  FakeAnswer badLength;
  badLength.raw = Bytes("HTTP/1.1 200 OK\r\nContent-Length: twelve\r\n\r\nhello");
  FakeAnswer badStatus;
  badStatus.raw = Bytes("HTTP/1.1 abc Nope\r\nContent-Length: 0\r\n\r\n");
  const std::vector<Case> cases = {{"drop", FakeAnswer::drop()},
                                   {"garbage", garbage},
                                   {"bad length", badLength},
                                   {"bad status", badStatus}};
  start();
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_.serve("/bad.php", c.answer);
    const std::string cookie = "PHPSESSID=fault" + std::to_string(++session);
    auto started = std::chrono::steady_clock::now();
    RawReply reply = splitReply(roundTrip(proxy_->port(), browserGet("/bad.php", cookie), 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 ");
    EXPECT_THAT(reply.body, StartsWith("Error:\n\n"));
    // Another session still gets its pages.
    const std::string healthy = "PHPSESSID=healthy" + std::to_string(session);
    EXPECT_THAT(get("/main.php", healthy), StartsWith("HTTP/1.1 200 "));
  }
  EXPECT_FALSE(proxy_->waitForExit(10ms).has_value()) << proxy_->errors();
}

// A game server that ends kept-open connections without a word (after 1 s
// idle, as web servers do, or all at once, as a restart does): every page
// still loads, whatever the pause before it.
TEST_F(ProxyFaultsTest, PagesLoadWhenTheGameServerEndsIdleConnections) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idleClose;
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void(FakeGameServer&)> between;
  };
  const std::vector<Case> cases = {
      {"closed after 1 s idle", 1000ms, {300ms, 1600ms, 3000ms}, [](FakeGameServer&) {}},
      {"reset between pages", 0ms, {100ms, 100ms}, [](FakeGameServer& g) { g.resetConnections(); }},
      {"closed between pages", 0ms, {100ms}, [](FakeGameServer& g) { g.dropConnections(); }},
  };
  start();
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_.setIdleClose(c.idleClose);
    const std::string cookie = "PHPSESSID=idle" + std::to_string(++session);
    EXPECT_THAT(get("/main.php", cookie), StartsWith("HTTP/1.1 200 "));
    for (auto pause : c.pauses) {
      std::this_thread::sleep_for(pause);
      c.between(game_);
      Bytes reply = get("/main.php", cookie);
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 ")) << "after " << pause.count() << " ms";
      EXPECT_NE(reply.find(kPage), Bytes::npos);
    }
  }
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("Broken pipe")));
}

// An answer the program cannot read fails that page only: the pages after it
// get their own answers at once, never the one meant for another request.
TEST_F(ProxyFaultsTest, BrokenAnswerDoesNotShiftTheAnswersOfLaterPages) {
  const Bytes stray = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nmeant for you";
  Bytes interims;
  for (int i = 0; i < 150; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"gzip body holding an answer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(stray.size()) + "\r\n\r\n" + stray},
      {"150 interim answers", interims + stray},
  };
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"/main.php", "<html><body>the main page</body></html>"},
      {"/town.php", "<html><body>the town</body></html>"},
      {"/campground.php", "<html><body>the campground</body></html>"}};
  for (const auto& [path, body] : pages) game_.serve(path, FakeAnswer::page(body));
  start();
  int session = 0;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    game_.serve("/bad.php", FakeAnswer::rawBytes(bytes));
    const std::string cookie = "PHPSESSID=shift" + std::to_string(++session);
    EXPECT_THAT(get("/bad.php", cookie), StartsWith("HTTP/1.1 500 "));
    for (const auto& [path, body] : pages) {
      Bytes reply = get(path, cookie);
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 ")) << path;
      EXPECT_NE(reply.find(body), Bytes::npos) << path << " got " << reply;
      EXPECT_EQ(reply.find("meant for you"), Bytes::npos) << path;
    }
  }
}

// game -> 302 to another host -> that host sets PHPSESSID and sends the
// browser back: the game gets the session's own cookie, and the foreign
// cookie never reaches the browser.
TEST_F(ProxyFaultsTest, ForeignCookieInARedirectChainIsIgnored) {
  FakeGameServer foreign;
  foreign.serve("/sso", FakeAnswer::redirect(game_.baseUrl() + "back.php")
                            .withCookie("PHPSESSID=foreign; path=/"));
  game_.serve("/go.php", FakeAnswer::redirect(foreign.baseUrl() + "sso"));
  game_.serve("/back.php", FakeAnswer::page("<html><body>back home</body></html>"));
  start();
  Bytes reply = get("/go.php", "PHPSESSID=mine");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 "));
  EXPECT_NE(reply.find("back home"), Bytes::npos);
  EXPECT_EQ(reply.find("foreign"), Bytes::npos);
  EXPECT_EQ(game_.requestsFor("/back.php").at(0).header("Cookie"),
            std::optional<Text>("PHPSESSID=mine"));
  EXPECT_FALSE(foreign.requests().at(0).header("Cookie").has_value());
}

// Nothing listens at the game server's address: the browser is told which
// server and why, and the console keeps its line.
TEST_F(ProxyFaultsTest, UnreachableGameServerGivesA502SayingWhy) {
  int closedPort;
  {
    FakeGameServer gone;
    closedPort = gone.port();
  }
  const std::string server = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  auto env = environment();
  env["ZORVANE_SERVER"] = server;
  ProxyProcess program(bundle_, env);
  RawReply reply = splitReply(roundTrip(program.port(), browserGet("/main.php")));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 502 ");
  EXPECT_THAT(reply.headerLines, ::testing::Contains("Content-Type: text/plain; charset=UTF-8"));
  EXPECT_THAT(reply.body, StartsWith("Error: cannot reach the game server " + server + ": "));
  EXPECT_THAT(reply.body, HasSubstr("Connection refused"));
  EXPECT_TRUE(program.waitForConsole("proxyError IO: "));
}

TEST_F(ProxyFaultsTest, GarbageOrOversizedRequestIsDroppedWithoutReply) {
  start();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"binary", Bytes("\x01\x02\x03\xff\r\n\r\n")},
      {"one word", Bytes("GET\r\n\r\n")},
      {"huge request line", "GET /" + Bytes(100000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + Bytes(100000, 'b') + "\r\n\r\n"},
      {"bad length", Bytes("POST /main.php HTTP/1.1\r\nContent-Length: many\r\n\r\nx=1")},
      {"unknown coding", Bytes("POST /main.php HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(roundTrip(proxy_->port(), request, 10s), "");
    EXPECT_THAT(get("/main.php"), StartsWith("HTTP/1.1 200 "));
  }
  EXPECT_THAT(proxy_->console(), HasSubstr("recverror ErrorParse "));
}

TEST_F(ProxyFaultsTest, UnreadablePortEndsTheProgramWithMainError) {
  for (const char* value : {"abc", "8080 ", ""}) {
    SCOPED_TRACE(value);
    auto env = environment();
    env["ZORVANE_PORT"] = value;
    ProxyProcess program(bundle_, env, freeLoopbackPort(), false);
    EXPECT_EQ(program.waitForExit(10s), 1);
    const std::string console = program.console();
    EXPECT_THAT(console, StartsWith("Starting...\n"));
    EXPECT_THAT(console, HasSubstr("\nmainError: "));
    EXPECT_THAT(console, HasSubstr("\nDone! (main finished)\n"));
  }
}

TEST_F(ProxyFaultsTest, PortIsTakenModulo65536) {
  const int port = freeLoopbackPort();
  auto env = environment();
  env["ZORVANE_PORT"] = std::to_string(port + 65536);
  ProxyProcess program(bundle_, env, port);
  EXPECT_THAT(roundTrip(port, browserGet("/main.php")), StartsWith("HTTP/1.1 200 "));
}

// Listens on a port of all interfaces that the system chose, so that the
// program finds it taken; 0 when that fails. Gives the port; *fd is the socket.
int holdAPort(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  if (::listen(*fd, 1) != 0) return 0;
  socklen_t length = sizeof address;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST_F(ProxyFaultsTest, PortInUseEndsTheProgramWithMainError) {
  int holder = -1;
  const int port = holdAPort(&holder);
  ASSERT_NE(port, 0);

  ProxyProcess program(bundle_, environment(), port, false);
  EXPECT_EQ(program.waitForExit(10s), 1);
  ::close(holder);
  EXPECT_THAT(program.console(), HasSubstr("mainError: "));
  EXPECT_THAT(program.console(), HasSubstr("Done! (main finished)\n"));
}

// A temporary file that an interrupted run left in the state directory is
// removed once the program has its port, and only then: a program that finds
// the port taken (another one is running and may be writing) leaves it.
TEST_F(ProxyFaultsTest, LeftOverTemporaryStateFilesGoAtStartUp) {
  const std::filesystem::path state = bundle_.home() / "state";
  std::filesystem::create_directories(state);
  writeFile(state / "temp-file123456.tmp", "fromList [(\"half");
  writeFile(state / "char-Zorvak.state", "fromList []\n");

  int holder = -1;
  const int port = holdAPort(&holder);
  ASSERT_NE(port, 0);
  {
    ProxyProcess second(bundle_, environment(), port, false);
    ASSERT_TRUE(second.waitForExit(10s).has_value());
  }
  ::close(holder);
  EXPECT_TRUE(std::filesystem::exists(state / "temp-file123456.tmp"));

  start();
  EXPECT_FALSE(std::filesystem::exists(state / "temp-file123456.tmp"));
  EXPECT_EQ(readFile(state / "char-Zorvak.state"), "fromList []\n");
}

// The base directory is held by one program at a time: a second one on it
// ends at once, naming the directory, and writes nothing there; once the
// first has stopped the directory can be taken again.
TEST_F(ProxyFaultsTest, ASecondProgramOnTheSameBaseDirectoryEndsAtOnce) {
  start();
  ASSERT_THAT(get("/main.php"), StartsWith("HTTP/1.1 200 "));
  const std::string before = readFile(bundle_.home() / "state" / "char-Zorvak.state");
  {
    ProxyProcess second(bundle_, environment(), freeLoopbackPort(), false);
    EXPECT_EQ(second.waitForExit(10s), 1);
    EXPECT_THAT(second.console(), HasSubstr("mainError: user error (another Zorvane is running with the base directory " +
                                            bundle_.home().string()));
  }
  EXPECT_THAT(get("/main.php"), StartsWith("HTTP/1.1 200 "));
  proxy_.reset();
  start();
  EXPECT_THAT(get("/main.php"), StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(readFile(bundle_.home() / "state" / "char-Zorvak.state"), before);
}

// A game server setting the program cannot use ends the start with the value
// and an example, instead of failing in the browser later.
TEST_F(ProxyFaultsTest, AnUnusableGameServerSettingEndsTheStart) {
  for (const char* value : {"127.0.0.1:8080", "https://game.example/", "htp://game.example/", "http://"}) {
    SCOPED_TRACE(value);
    auto env = environment();
    env["ZORVANE_SERVER"] = value;
    ProxyProcess program(bundle_, env, freeLoopbackPort(), false);
    EXPECT_EQ(program.waitForExit(10s), 1);
    EXPECT_THAT(program.console(), HasSubstr("mainError: user error (ZORVANE_SERVER must be an http URL"));
    EXPECT_THAT(program.console(), HasSubstr(std::string("\"") + value + "\""));
    EXPECT_THAT(program.console(), HasSubstr("Done! (main finished)\n"));
  }
}

// SIGTERM stops the program in order: every page's records are written
// before it ends, with exit status 0.
TEST_F(ProxyFaultsTest, SigtermStopsInOrderAndLosesNoRecord) {
  start();
  for (int i = 0; i < 5; ++i) ASSERT_THAT(get("/main.php?n=" + std::to_string(i)), StartsWith("HTTP/1.1 200 "));
  ::kill(proxy_->pid(), SIGTERM);
  EXPECT_EQ(proxy_->waitForExit(20s), 0);
  EXPECT_THAT(proxy_->console(), HasSubstr("Stopping (SIGTERM)...\nDone! (main finished)\n"));
  const std::string debugLog = readFile(bundle_.resources() / "debug-log.txt");
  EXPECT_THAT(debugLog, HasSubstr("proxy handler: /main.php?n=4"));
}

TEST_F(ProxyFaultsTest, MissingScriptsWarnButTheProgramStillAnswers) {
  bundle_.removeScript("process-page.lua");
  start();
  EXPECT_THAT(proxy_->console(),
              StartsWith("WARNING: Trying to start without required files in the \"scripts\" "
                         "directory.\n         Did you unzip the files correctly?\n"));
  // Pages need the missing hook and fail with its name; chat needs none.
  RawReply page = splitReply(get("/main.php"));
  EXPECT_EQ(page.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(page.body, HasSubstr("scripts/process-page.lua"));
  game_.serve("/submitnewchat.php", FakeAnswer::page("sent"));
  EXPECT_EQ(get("/submitnewchat.php?graf=hi"), "HTTP/1.1 200 \r\n\r\nsent");
}

}  // namespace
}  // namespace zv::test

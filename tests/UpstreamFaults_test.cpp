// The game connection's faults seen end to end: the staged program against a
// fake game server that loses the answer to a POST, cuts a closing answer
// with a reset, sends a status answer of 200 MB or an answer nobody asked
// for, or goes away. (Faults that take the 30 or 60 second limits are tested
// on the channel itself, in NetworkFaults_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kCookie = "PHPSESSID=upstreamfaults";

class UpstreamFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { installGameFixture(game_); }

  void start(bool loggedIn) {
    if (loggedIn) seedLoggedInSession(bundle_, game_.baseUri(), "upstreamfaults");
    proxy_ = std::make_unique<ProxyProcess>(
        bundle_, std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle_.home().string()},
                                                    {"ZORVANE_SERVER", game_.baseUrl()}});
  }
  RawReply get(const std::string& target) {
    return splitReply(roundTrip(proxy_->port(), browserGet(target, kCookie)));
  }

  StagedBundle bundle_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
};

// The game takes a "buy" and dies before answering: the purchase reaches it
// once, and the player is told it may have been carried out, with state (the
// intercept hook's red box) and without (the failure reply).
TEST_F(UpstreamFaultsTest, APostWhoseAnswerIsLostReachesTheGameOnce) {
  for (bool loggedIn : {false, true}) {
    SCOPED_TRACE(loggedIn ? "logged in" : "no state");
    game_.clearRequests();
    game_.serve("/buy.php", FakeAnswer::drop().after(200ms));
    start(loggedIn);
    RawReply reply = splitReply(roundTrip(proxy_->port(), browserPost("/buy.php", "whichitem=7&quantity=1", kCookie)));
    EXPECT_EQ(reply.statusLine, loggedIn ? "HTTP/1.1 200 " : "HTTP/1.1 500 ");
    if (loggedIn) {
      EXPECT_THAT(reply.body, HasSubstr("intercept.lua error: "));
    }
    EXPECT_THAT(reply.body, HasSubstr("the game server closed the connection before answering; "
                                      "the request may have been carried out"));
    std::this_thread::sleep_for(200ms);  // a resend would have come by now
    EXPECT_EQ(game_.requestsFor("/buy.php").size(), 1u);
    proxy_.reset();
  }
}

// A game that closes after each 5 MB page with "Connection: close", while
// the status query is pipelined behind it, has its kernel reset the
// connection and cut the page: the page goes again alone and loads whole.
TEST_F(UpstreamFaultsTest, AGetCutAfterConnectionCloseLoadsWhole) {
  const Text page = "<html><body>" + Text(5 * 1024 * 1024, 'p') + "</body></html>";
  game_.serve("/big.php", FakeAnswer::page(page).closingWithReset().after(20ms));
  start(false);
  for (int load = 1; load <= 3; ++load) {
    SCOPED_TRACE(load);
    RawReply reply = get("/big.php");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
    EXPECT_NE(reply.body.find(page), std::string::npos) << "got " << reply.body.size() << " bytes";
    EXPECT_EQ(game_.requestsFor("/big.php").size(), 2u * load);  // cut, then whole
  }
}

// Peak resident memory of a process, in bytes.
std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A status answer of 200 MB (valid JSON, in 64 KB chunks) after the first:
// the program reads no more than the API's limit of it, says so on the
// console, and writes none of it to the logs.
TEST_F(UpstreamFaultsTest, AStatusAnswerOf200MbIsNeitherHeldNorLogged) {
  Text huge = apiStatusJson();
  huge.pop_back();
  huge += ",\"pad\":\"" + Text(200 * 1024 * 1024, 'x') + "\"}";
  auto hugeAnswer = std::make_shared<FakeAnswer>(
      FakeAnswer::page(std::move(huge)).chunked(std::vector<std::size_t>(3200, 64 * 1024)));
  auto statusQueries = std::make_shared<std::atomic<int>>(0);
  game_.handle("/api.php", [hugeAnswer, statusQueries](const FakeRequest&) {
    return ++*statusQueries == 1 ? FakeAnswer::page(apiStatusJson()) : *hugeAnswer;
  });
  game_.serve("/main.php", FakeAnswer::page("<html><body>main</body></html>"));
  start(true);
  for (const char* path : {"/main.php", "/main.php"}) EXPECT_EQ(get(path).statusLine, "HTTP/1.1 200 ");
  EXPECT_TRUE(proxy_->waitForConsole("API status,inventory returned an answer longer than 1 MB; it was not read"));
  EXPECT_TRUE(proxy_->waitForConsole("processpage logging error: "));
  EXPECT_LT(peakResidentBytes(proxy_->pid()), 100u * 1024 * 1024);
  EXPECT_LT(proxy_->console().size(), 100u * 1024);
  for (const auto& entry : fs::recursive_directory_iterator(bundle_.root())) {
    if (entry.is_regular_file() && entry.path().filename() != "zorvane") {
      EXPECT_LT(entry.file_size(), 1024u * 1024) << entry.path();
    }
  }
}

// An answer nobody asked for, right behind the page: the pages after it get
// their own answers, never that one. (The status query written behind the
// page takes the stray; the game's answer to that query then comes with
// nothing due, and the next page sees it and goes on a new connection. A
// page asked before that answer arrives would take it: nothing tells a stray
// answer from the next one due. So each page waits until the game has
// answered the query behind the one before.)
TEST_F(UpstreamFaultsTest, AnAnswerNobodyAskedForShiftsNothing) {
  const Bytes main = "HTTP/1.1 200 OK\r\nContent-Length: 34\r\n\r\n<html><body>the main</body></html>";
  const Bytes stray = "HTTP/1.1 200 OK\r\nContent-Length: 32\r\n\r\n<html><body>stray!</body></html>";
  game_.serve("/main.php", FakeAnswer::rawBytes(main + stray));
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"/town.php", "<html><body>the town</body></html>"},
      {"/campground.php", "<html><body>the campground</body></html>"},
      {"/inventory.php", "<html><body>the inventory</body></html>"}};
  for (const auto& [path, body] : pages) game_.serve(path, FakeAnswer::page(body));
  start(false);
  auto statusQueriesAnswered = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (game_.requestsFor("/api.php").size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);  // its answer is on the way back
  };
  EXPECT_THAT(get("/main.php").body, HasSubstr("the main"));
  std::size_t queries = 1;
  for (const auto& [path, body] : pages) {
    statusQueriesAnswered(queries++);
    RawReply reply = get(path);
    EXPECT_THAT(reply.body, HasSubstr(body)) << path;
    EXPECT_THAT(reply.body, Not(HasSubstr("stray!"))) << path;
  }
}

// A game server that goes away is named with the cause in the same words on
// a session's first request (502), in the intercept hook's red box, and in
// the failure reply (500).
TEST_F(UpstreamFaultsTest, AnUnreachableGameIsNamedTheSameWayEverywhere) {
  std::optional<FakeGameServer> game(std::in_place);
  installGameFixture(*game);
  game->serve("/main.php", FakeAnswer::page("<html><body>main</body></html>"));
  const std::string server = game->baseUrl();
  seedLoggedInSession(bundle_, game->baseUri(), "upstreamfaults");
  ProxyProcess program(bundle_, {{"ZORVANE_DIRECTORY", bundle_.home().string()}, {"ZORVANE_SERVER", server}});
  auto page = [&](const std::string& cookie) {
    return splitReply(roundTrip(program.port(), browserGet("/main.php", cookie)));
  };
  EXPECT_THAT(page(kCookie).body, HasSubstr("main"));
  game.reset();
  const std::string gone = "cannot reach the game server " + server + ": Connection refused";

  RawReply box = page(kCookie);  // the state loads from the status of the last page
  EXPECT_EQ(box.statusLine, "HTTP/1.1 200 ");
  EXPECT_THAT(box.body, HasSubstr("intercept.lua error: "));
  EXPECT_THAT(box.body, HasSubstr(gone));
  RawReply failure = page(kCookie);  // no status any more: no state, a direct fetch
  EXPECT_EQ(failure.statusLine, "HTTP/1.1 500 ");
  EXPECT_EQ(failure.body, "Error:\n\n" + gone);
  RawReply first = page("PHPSESSID=another");
  EXPECT_EQ(first.statusLine, "HTTP/1.1 502 ");
  EXPECT_EQ(first.body, "Error: " + gone);
}

}  // namespace
}  // namespace zv::test

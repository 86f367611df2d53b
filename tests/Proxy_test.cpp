// The program end to end: the staged binary runs against the fake game server
// and a browser talks to it over real sockets. Pages with and without state,
// the hooks, the page-load record, the exact reply bytes, and the safety of the
// request target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The seeded session is keyed by the MD5 of this value, and the log test later searches the files
// for the value itself.
const char* const kCookieValue = "abc123def";
// The second cookie lets a test see that the whole header reaches the game, not only the session
// part.
const char* const kCookie = "PHPSESSID=abc123def; theme=dark";
// Expected where a page reaches the browser without passing through intercept.lua: the content
// type appears twice. The closing blank line ends the head, so a test can append the body
// directly.
const char* const kPageHeaders =
    "Content-Type: text/html; charset=UTF-8\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "Cache-Control: no-cache\r\n\r\n";
// Expected when intercept.lua supplied the page: here the content type appears once.
const char* const kHookHeaders =
    "Content-Type: text/html; charset=UTF-8\r\n"
    "Cache-Control: no-cache\r\n\r\n";

// Scripts that mark each hook's work in the page.
const char* const kMarkingIntercept =
    "local t, u = submit_page('GET', requestpath)\nreturn t .. '<!--intercept-->', u\n";
// Each script appends its marker to the text it is given, so the order of the markers in a reply
// is the order in which the hooks ran.
const char* const kMarkingAutomate = "return text .. '<!--automate-->'\n";
// Besides its marker this script changes the ascension state, which makes the state after the page
// differ from the state before it.
const char* const kMarkingProcess =
    "set_state('ascension', 'pages seen', 'yes')\nreturn text .. '<!--process-->'\n";
const char* const kMarkingPrinter = "return text .. '<!--printer-->'\n";

// A bundle, the fake game server and the running program, with a logged-in
// session seeded into the state directory on request.
class ProxyTest : public ::testing::Test {
 protected:
  // mainPage_ is both what the server sends and what the tests compare with, so the expected
  // bodies follow from a single value.
  void SetUp() override {
    installGameFixture(game_);
    game_.serve("/main.php", FakeAnswer::page(mainPage_));
  }

  const StagedBundle& bundle() const { return *bundle_; }

  // The environment points the program at the bundle's home and at the fake server. Tests put
  // their scripts and seeded state in place before this call, so the program finds them from its
  // first request on.
  void start() {
    proxy_ = std::make_unique<ProxyProcess>(
        bundle(), std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle().home().string()},
                                                     {"ZORVANE_SERVER", game_.baseUrl()}});
  }

  // Stops the program and starts over with a fresh bundle (same game server).
  void restartWithFreshBundle() {
    // The process has to go before its bundle does, or it would still be running on the directory
    // that is being replaced.
    proxy_.reset();
    bundle_ = std::make_unique<StagedBundle>();
    game_.clearRequests();
  }

  // Waits until the file holds `text`.
  static bool waitForFileText(const fs::path& file, const std::string& text,
                              std::chrono::milliseconds timeout = 10s) {
    // The steady clock keeps the timeout right even if the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Keeps the session id and the seeded state, because the tests compare the recorded page load
  // with them. Entries in `character` become character settings, such as the one that turns
  // automation off.
  void seedLoggedInSession(StateMap character = {}) {
    sessionId_ = md5Hex(kCookieValue);
    // The namespace prefix is needed: inside this member the bare name would find the member
    // itself instead of the helper.
    loggedInState_ = test::seedLoggedInSession(bundle(), game_.baseUri(), kCookieValue, character);
  }

  // Needs a running program, since proxy_ is null until it has been started. Without a cookie
  // argument the request carries no session.
  Bytes get(const std::string& target, const std::optional<std::string>& cookie = {}) {
    return roundTrip(proxy_->port(), browserGet(target, cookie));
  }

  // The name and number in both file names are the pair that the state file check passes to
  // ascensionFileName, so they must agree with the seeded character.
  fs::path detailedLog() const { return bundle().home() / "logs" / "detailed" / "Zorvak-3-detailed.txt"; }
  fs::path pageLogDb() const { return bundle().home() / "logs" / "raw" / "Zorvak-3.ascension-log.sqlite3"; }

  // Gives no rows when the file is missing, cannot be opened or cannot be queried, so a caller
  // sees "nothing recorded yet" rather than an exception.
  std::vector<SqlRow> pageloads() const {
    if (!fs::exists(pageLogDb())) return {};
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(pageLogDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it has to be closed on this
      // path too. Closing a null handle does nothing.
      sqlite3_close(db);
      return {};
    }
    // A read that meets a writer's lock retries for up to two seconds before it gives up.
    sqlite3_busy_timeout(db, 2000);
    std::vector<SqlRow> rows;
    // An error here, for example because the table does not exist yet, leaves the rows empty and
    // still reaches the close below.
    try {
      // The tests address columns by position: 0 is the time, 3 and 4 the states before and after,
      // 6 the requested address, 7 the parameters and 9 the page text. A change in this order must
      // be carried over to those indexes.
      rows = sqlQuery(db,
                      "SELECT time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                      "requestedurl, parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;",
                      {});
    } catch (const SqlError&) {
    }
    sqlite3_close(db);
    return rows;
  }

  // Waits until the detailed log has `lines` lines and the table `lines` rows.
  // The table is read only once its file has been quiet for a while: a read
  // holds a lock that makes a concurrent write of the program fail.
  bool waitForRecords(size_t lines, std::chrono::milliseconds timeout = 10s) {
    // Both loops below share this one deadline, so a slow log leaves less time for the table.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readLines(detailedLog()).size() < lines) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    std::optional<fs::file_time_type> last;
    int quiet = 0;
    // Fifteen quiet looks in a row, 20 ms apart, amount to about 300 ms without a write. A single
    // change starts the count again.
    while (quiet < 15) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::error_code error;
      auto written = fs::last_write_time(pageLogDb(), error);
      // SQLite keeps a rollback journal beside the database during a write transaction, so its
      // presence means that a write may be under way even if the main file's time has not moved.
      const bool journal = fs::exists(pageLogDb().string() + "-journal");
      // On the first look `last` is empty and compares unequal to any time, so that look never
      // counts as quiet.
      if (!error && !journal && last == written) {
        ++quiet;
      } else {
        quiet = 0;
      }
      if (!error) last = written;
      std::this_thread::sleep_for(20ms);
    }
    // More rows than asked for also pass. Tests that need an exact number check it themselves.
    return pageloads().size() >= lines;
  }

  // Members are destroyed in reverse order, so the program goes before the server it talks to and
  // before the bundle it runs from. Keep proxy_ declared after both.
  Text mainPage_ = "<html><body>main of the game</body></html>";
  std::unique_ptr<StagedBundle> bundle_ = std::make_unique<StagedBundle>();
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
  Text sessionId_;
  GameState loggedInState_;
};

// Without a session there is no state to load, yet the page is still served and the printer script
// still runs.
TEST_F(ProxyTest, PageWithoutCookieGoesThroughPrinterWithTwoContentTypes) {
  bundle().writeScript("printer.lua", kMarkingPrinter);
  start();
  Bytes reply = roundTrip(proxy_->port(), browserGet("/main.php", std::nullopt, "TestBrowser/1.0"));

  // The status line has no reason phrase but keeps the blank after the code. Comparing the whole
  // reply also catches an extra or reordered header line.
  EXPECT_EQ(reply, "HTTP/1.1 200 \r\n" + std::string(kPageHeaders) + mainPage_ + "<!--printer-->");
  auto fetched = game_.requestsFor("/main.php");
  ASSERT_EQ(fetched.size(), 1u);
  // The program puts its own name in front of the browser's instead of replacing it.
  EXPECT_EQ(fetched[0].header("User-Agent"), "zorvane/1.0-release (macosx) TestBrowser/1.0");
  EXPECT_EQ(fetched[0].header("Cookie"), std::nullopt);
  EXPECT_TRUE(proxy_->waitForConsole("can't currently read state"));
  EXPECT_THAT(proxy_->console(), HasSubstr("loadstate exception: "));
  // The response phase's debug line: an empty query leaves two blanks before "(from".
  EXPECT_TRUE(waitForFileText(bundle().resources() / "debug-log.txt",
                              "] handlereq: got uri: /main.php |  (from /main.php), size " +
                                  std::to_string(mainPage_.size()) + ", params: Nothing\n"));
}

// The README's first hook, taken from the README itself: the count of the
// day's pages shows at the top of each page and goes up by one per page.
TEST_F(ProxyTest, TheReadmesFirstHookCountsThePagesOfTheDay) {
  const std::string readme = readFile(fs::path(ZORVANE_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("### A first hook");
  ASSERT_NE(section, std::string::npos);
  std::vector<std::string> blocks;
  for (size_t at = readme.find("```lua\n", section); at != std::string::npos && blocks.size() < 2;
       at = readme.find("```lua\n", at)) {
    at += 7;
    const size_t end = readme.find("```", at);
    blocks.push_back(readme.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(blocks.size(), 2u);
  seedLoggedInSession();
  bundle().writeScript("printer.lua", blocks[0]);
  bundle().writeScript("process-page.lua", blocks[1]);
  start();
  for (int page = 1; page <= 3; ++page) {
    RawReply reply = splitReply(get("/main.php", kCookie));
    EXPECT_EQ(reply.body, "<div>Pages today: " + std::to_string(page) + "</div>" + mainPage_) << page;
  }
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("lua error")));
}

// The status query sent behind a page fails: its refresh says so once for
// the page, whoever runs it, and the page itself is served.
TEST_F(ProxyTest, AFailedStatusQueryBehindAPageIsReportedOnce) {
  game_.serve("/api.php", FakeAnswer::drop());
  start();
  for (int page = 1; page <= 2; ++page) {
    EXPECT_EQ(splitReply(get("/main.php", kCookie)).statusLine, "HTTP/1.1 200 ") << page;
  }
  const std::string line = "status refresh: upstream connection closed by the server";
  auto count = [&] {
    const std::string errors = proxy_->errors();
    size_t n = 0;
    for (size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 250 && count() < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 2u) << proxy_->errors();
}

TEST_F(ProxyTest, LoggedInSessionRunsHooksSavesStateAndRecordsThePageLoad) {
  seedLoggedInSession();
  bundle().writeScript("intercept.lua", kMarkingIntercept);
  bundle().writeScript("automate.lua", kMarkingAutomate);
  bundle().writeScript("process-page.lua", kMarkingProcess);
  bundle().writeScript("printer.lua", kMarkingPrinter);
  start();

  Bytes reply = get("/main.php", kCookie);
  // The process marker comes first because the text that submit_page returns to intercept.lua has
  // already been through process-page.lua. Intercept, automate and printer then each append to
  // what they receive.
  EXPECT_EQ(reply, "HTTP/1.1 200 \r\n" + std::string(kHookHeaders) + mainPage_ +
                       "<!--process--><!--intercept--><!--automate--><!--printer-->");

  // The state came from the files: no pane or sheet was fetched.
  EXPECT_TRUE(game_.requestsFor("/charpane.php").empty());
  EXPECT_TRUE(game_.requestsFor("/charsheet.php").empty());
  auto fetched = game_.requestsFor("/main.php");
  ASSERT_EQ(fetched.size(), 1u);
  // The cookie header is passed on whole, including the part that has nothing to do with the
  // session.
  EXPECT_EQ(fetched[0].header("Cookie"), kCookie);
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("loadstate exception")));

  // A reply can arrive before its record is on disk, so everything read from the logs below has to
  // wait for this.
  ASSERT_TRUE(waitForRecords(1)) << proxy_->console() << proxy_->errors();
  {
    // The state helpers run in the test's own process, which needs the same base directory that
    // the program was given.
    ScopedEnv home("ZORVANE_DIRECTORY", bundle().home().string());
    EXPECT_EQ(readStateFile(ascensionFileName("Zorvak", "3")).at("pages seen"), "yes");
  }

  // The detailed-log line: nine pairs in their order, values printed once more.
  auto lines = readLines(detailedLog());
  ASSERT_EQ(lines.size(), 1u);
  auto pairs = readMaybe<std::vector<std::pair<Text, Text>>>(lines[0]);
  ASSERT_TRUE(pairs.has_value()) << lines[0];
  ASSERT_EQ(pairs->size(), 9u);
  const Text status = apiStatusJson();
  const Text retrieved = game_.baseUrl() + "main.php";
  // The time cannot be known beforehand, so it is copied from the line itself and only checked
  // further down for being a readable time.
  std::vector<std::pair<Text, Text>> expected = {
      {"time", (*pairs)[0].second},
      {"type", "\"page load\""},
      {"status", showValue(status)},
      {"state", showValue(std::optional<GameState>(loggedInState_))},
      {"session id", showValue(sessionId_)},
      {"requested url", "/main.php"},
      {"parameters", "Nothing"},
      {"retrieved url", retrieved},
      {"page text", showValue(mainPage_)}};
  // The page text in the record is the page as the game sent it, without the markers of any hook.
  EXPECT_EQ(*pairs, expected);
  EXPECT_TRUE(readMaybe<ZonedTime>((*pairs)[0].second).has_value()) << (*pairs)[0].second;

  // The row: raw status texts, three statesets, NULL parameters.
  auto rows = pageloads();
  ASSERT_EQ(rows.size(), 1u);
  const SqlRow& row = rows[0];
  // Log line and row carry the same time text, so the two records of one page load can be matched.
  EXPECT_EQ(row[0], (*pairs)[0].second);
  EXPECT_EQ(row[1], status);
  EXPECT_EQ(row[2], status);
  using Sets = std::vector<std::pair<Text, StateMap>>;
  // The state before the page has all three sets, though empty, and the state after it differs
  // only in the key that process-page.lua wrote. This shows that the two states are taken on
  // either side of that script.
  EXPECT_EQ(row[3], showValue(Sets{{"character", {}}, {"ascension", {}}, {"day", {}}}));
  EXPECT_EQ(row[4], showValue(Sets{{"character", {}}, {"ascension", {{"pages seen", "yes"}}}, {"day", {}}}));
  EXPECT_EQ(row[5], sessionId_);
  EXPECT_EQ(row[6], "/main.php");
  // The log line prints missing parameters as the word Nothing, while the table stores NULL.
  EXPECT_EQ(row[7], std::nullopt);
  EXPECT_EQ(row[8], retrieved);
  EXPECT_EQ(row[9], mainPage_);
}

TEST_F(ProxyTest, AutomationOffFetchesDirectlyThroughProcessPage) {
  seedLoggedInSession({{"run automation scripts", "no"}});
  // If this script ran after all, its error box would show up in the body and break the exact
  // comparison below.
  bundle().writeScript("intercept.lua", "error('intercept must not run')\n");
  bundle().writeScript("process-page.lua", kMarkingProcess);
  bundle().writeScript("printer.lua", kMarkingPrinter);
  start();

  Bytes reply = get("/main.php?x=1", kCookie);
  // The page goes straight to process-page.lua and the printer, and the head has the doubled
  // content type again.
  EXPECT_EQ(reply, "HTTP/1.1 200 \r\n" + std::string(kPageHeaders) + mainPage_ +
                       "<!--process--><!--printer-->");
  ASSERT_TRUE(waitForRecords(1));
  // The requested address is recorded with its query.
  EXPECT_EQ(pageloads()[0][6], "/main.php?x=1");
}

TEST_F(ProxyTest, AutomationStaysOnUnlessTheSettingIsExactlyNo) {
  // A capital letter or a trailing blank is enough for the value not to count as "no".
  for (const char* setting : {"No", "no ", "yes"}) {
    SCOPED_TRACE(setting);
    // Each setting gets a new bundle, so nothing from the previous round can decide the result.
    restartWithFreshBundle();
    seedLoggedInSession({{"run automation scripts", setting}});
    bundle().writeScript("intercept.lua", kMarkingIntercept);
    start();
    EXPECT_THAT(splitReply(get("/main.php", kCookie)).body, HasSubstr("<!--intercept-->"));
  }
}

// Each failing hook: its red box in a page that is still answered 200.
TEST_F(ProxyTest, FailingHookGivesRedBoxNeverAFailedRequest) {
  // `character` holds the settings under which the script is reached, and `inBody` is the label
  // expected at the start of its error box.
  struct Case {
    std::string script;
    StateMap character;
    std::string inBody;
  };
  // The process-page case turns automation off, so its error reaches the page directly instead of
  // passing through intercept.lua first.
  const std::vector<Case> cases = {
      {"intercept.lua", {}, "intercept.lua error: "},
      {"process-page.lua", {{"run automation scripts", "no"}}, "process-page.lua error: "},
      {"printer.lua", {}, "printer.lua error: "},
      {"automate.lua", {}, "automate.lua error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    restartWithFreshBundle();
    seedLoggedInSession(c.character);
    bundle().writeScript(c.script, "error('hook broke')\n");
    start();
    RawReply reply = splitReply(get("/main.php", kCookie));
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
    EXPECT_THAT(reply.body, HasSubstr("<pre style=\"color: red\">" + c.inBody));
    EXPECT_THAT(reply.body, HasSubstr("hook broke"));
    // intercept.lua is what supplies the page, so when it fails a placeholder stands where the
    // page would be.
    if (c.script == "intercept.lua") {
      EXPECT_THAT(reply.body, HasSubstr("{No page loaded.}"));
    }
    // The error box takes the place of the page text here and is itself wrapped in an outer pre
    // element.
    if (c.script == "process-page.lua") {
      EXPECT_THAT(reply.body, StartsWith("<pre><pre style="));
    }
  }
}

// A script that is absent is treated differently from one that raises an error: the request fails
// with status 500 and a plain text body that names the script.
TEST_F(ProxyTest, MissingHookScriptGivesTheFailureReply) {
  bundle().removeScript("printer.lua");
  start();
  RawReply reply = splitReply(get("/main.php"));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(reply.headerLines,
              ElementsAre("Content-Type: text/plain; charset=UTF-8", "Cache-Control: no-cache"));
  EXPECT_THAT(reply.body, StartsWith("Error:\n\n"));
  EXPECT_THAT(reply.body, HasSubstr("printer.lua"));
}

TEST_F(ProxyTest, ChatPollIsAnsweredWhileASlowPageIsInProgress) {
  // The page has to last clearly longer than the 1000 ms allowed for the chat poll below, or the
  // timing would prove nothing.
  game_.serve("/main.php", FakeAnswer::page(mainPage_).after(1500ms));
  game_.serve("/newchatmessages.php", FakeAnswer::page("chat lines"));
  start();
  auto page = std::async(std::launch::async, [&] { return get("/main.php"); });
  // The first request to arrive need not be the page itself, so after it the loop looks for the
  // page by name for up to 200 times 10 ms, two seconds.
  ASSERT_TRUE(game_.waitForRequests(1) && [&] {
    for (int i = 0; i < 200 && game_.requestsFor("/main.php").empty(); ++i) std::this_thread::sleep_for(10ms);
    return !game_.requestsFor("/main.php").empty();
  }());
  auto before = std::chrono::steady_clock::now();
  Bytes chat = get("/newchatmessages.php?lasttime=5");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
  // A chat reply carries no header lines at all.
  EXPECT_EQ(chat, "HTTP/1.1 200 \r\n\r\nchat lines");
  // The page is still pending after the chat reply, which shows that the two really overlapped.
  EXPECT_EQ(page.wait_for(0s), std::future_status::timeout);
  EXPECT_THAT(page.get(), HasSubstr(mainPage_));
}

// Page requests of all browsers are served one at a time: a quick page asked
// for while a slow one is in progress is answered only after it.
TEST_F(ProxyTest, PagesOfTwoBrowsersAreServedOneAfterTheOther) {
  game_.serve("/slow.php", FakeAnswer::page("slow page").after(1000ms));
  start();
  // The time is taken as soon as the reply is complete, so the quick page's finish does not depend
  // on when its result is looked at.
  auto timedGet = [this](const std::string& target, const std::string& cookie) {
    Bytes reply = get(target, cookie);
    return std::make_pair(reply, std::chrono::steady_clock::now());
  };
  // The two requests use different cookies, so the waiting cannot come from a queue kept per
  // session.
  auto slow = std::async(std::launch::async, timedGet, "/slow.php", "PHPSESSID=first");
  // The quick page is asked for only once the slow one has reached the game. Otherwise it might be
  // served first and not wait at all.
  for (int i = 0; i < 500 && game_.requestsFor("/slow.php").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(game_.requestsFor("/slow.php").empty());
  const auto asked = std::chrono::steady_clock::now();
  auto quick = timedGet("/main.php", "PHPSESSID=second");
  auto slowReply = slow.get();
  EXPECT_THAT(slowReply.first, HasSubstr("slow page"));
  EXPECT_THAT(quick.first, HasSubstr(mainPage_));
  // It waited for most of the slow page's second (alone it takes milliseconds).
  EXPECT_GE(quick.second - asked, 500ms);
}

TEST_F(ProxyTest, AbsoluteFormTargetStaysOnTheGameServer) {
  seedLoggedInSession();
  start();
  game_.serve("/x.php", FakeAnswer::page("x page"));
  // The host in the request line is dropped and only the path and query go on, so a browser cannot
  // direct the program to another server.
  Bytes reply = get("http://other.host.example/x.php?a=1", kCookie);
  EXPECT_THAT(reply, HasSubstr("x page"));
  auto fetched = game_.requestsFor("/x.php");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, "/x.php?a=1");
  EXPECT_EQ(fetched[0].header("Host"), "127.0.0.1:" + std::to_string(game_.port()));
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("other.host")));

  // Scheme-relative and slash-heavy targets stay paths of the game server too.
  for (const char* target : {"//other.host.example/x.php", "http://other.host.example//x.php"}) {
    SCOPED_TRACE(target);
    // Clearing first makes the loop below look only at requests caused by this target.
    game_.clearRequests();
    Bytes again = get(target, kCookie);
    EXPECT_THAT(again, StartsWith("HTTP/1.1 200 "));
    for (const FakeRequest& request : game_.requests()) {
      EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(game_.port()));
    }
  }
}

// A "#" in a query value stays inside the value on its way to the game,
// through the default intercept script.
TEST_F(ProxyTest, EscapedHashInAQueryReachesTheGame) {
  seedLoggedInSession();
  start();
  game_.serve("/search.php", FakeAnswer::page("results"));
  EXPECT_THAT(get("/search.php?q=%23foo%23&x=1", kCookie), HasSubstr("results"));
  auto fetched = game_.requestsFor("/search.php");
  ASSERT_EQ(fetched.size(), 1u);
  // Had %23 been decoded on the way, the "#" would begin a fragment and everything after it,
  // including x=1, would be lost.
  EXPECT_EQ(fetched[0].target, "/search.php?q=%23foo%23&x=1");
}

// NUL characters cross the hooks both ways: a form value holding one reaches
// the game whole through the default intercept script, and a page holding
// one reaches the browser whole.
TEST_F(ProxyTest, NulCharactersInAFormValueAndAPageCrossTheHooks) {
  seedLoggedInSession();
  start();
  const std::string page("before\0after", 12);
  game_.serve("/inv.php", FakeAnswer::page(page));
  EXPECT_THAT(get("/inv.php?a=x%00y", kCookie), HasSubstr(page));
  auto fetched = game_.requestsFor("/inv.php");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, "/inv.php?a=x%00y");
}

// Under the C locale a base directory with an accented name is used as it
// stands, never shortened.
TEST_F(ProxyTest, AccentedBaseDirectoryIsUsedAsItStandsUnderTheCLocale) {
  // The two bytes are the UTF-8 form of the accented letter. The C locale cannot represent it,
  // which is what makes the name a useful test.
  const fs::path base = bundle().home() / "bas\xc3\xa9";
  // The child inherits this variable, so it has to be set before the process is created.
  ScopedEnv locale("LC_ALL", "C");
  proxy_ = std::make_unique<ProxyProcess>(
      bundle(), std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", base.string()},
                                                   {"ZORVANE_SERVER", game_.baseUrl()}});
  EXPECT_THAT(get("/main.php"), StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(fs::exists(base / "state" / "sessions.sqlite3"));
  // This is the name that would result if the accented letter were silently dropped.
  EXPECT_FALSE(fs::exists(bundle().home() / "bas"));
}

TEST_F(ProxyTest, CookieValueIsNeverPrintedOrLogged) {
  seedLoggedInSession();
  // The game's reply sets a new session value, so the search covers both the value the browser
  // sent and the one the game hands out.
  game_.serve("/main.php", FakeAnswer::page(mainPage_).withCookie("PHPSESSID=fedcba987; path=/"));
  start();
  get("/main.php", kCookie);
  get("/newchatmessages.php", kCookie);
  // The logs must exist before they are searched, or the test would pass with nothing to look at.
  // The short pause afterwards leaves time for late writes.
  ASSERT_TRUE(waitForRecords(1));
  std::this_thread::sleep_for(300ms);
  for (const auto& entry : fs::recursive_directory_iterator(bundle().root())) {
    // Databases are left out of the text search, and so is the program's binary by the next check.
    if (!entry.is_regular_file() || entry.path().extension() == ".sqlite3") continue;
    if (entry.path().filename() == "zorvane") continue;
    const std::string content = readFile(entry.path());
    EXPECT_THAT(content, Not(HasSubstr(kCookieValue))) << entry.path();
    EXPECT_THAT(content, Not(HasSubstr("fedcba987"))) << entry.path();
  }
}

// The requests are made at the same time with one shared session, so a record lost or overwritten
// by a neighbour would show in the counts.
TEST_F(ProxyTest, EveryProcessedPageOfASessionIsRecorded) {
  seedLoggedInSession({{"run automation scripts", "no"}});
  start();
  const int pages = 25;
  std::vector<std::future<Bytes>> replies;
  for (int i = 0; i < pages; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      // The number in the query makes each request distinct in the records.
      return get("/main.php?n=" + std::to_string(i), kCookie);
    }));
  }
  for (auto& reply : replies) EXPECT_THAT(reply.get(), StartsWith("HTTP/1.1 200 "));
  ASSERT_TRUE(waitForRecords(pages)) << readLines(detailedLog()).size() << " lines, "
                                     << pageloads().size() << " rows\n"
                                     << proxy_->console() << proxy_->errors();
  std::set<Text> requested;
  for (const SqlRow& row : pageloads()) requested.insert(*row[6]);
  // Counting distinct addresses catches the case in which one page is recorded twice and another
  // not at all, which a plain row count would miss.
  EXPECT_EQ(requested.size(), static_cast<size_t>(pages));
  EXPECT_EQ(readLines(detailedLog()).size(), static_cast<size_t>(pages));
}

}  // namespace
}  // namespace zv::test

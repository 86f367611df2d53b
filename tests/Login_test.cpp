// Login and the afterlife end to end: the staged program against the fake game
// server. A hashed login registers the session, starts its state afresh,
// restores the stored settings, runs the automate hook, compresses the logs of
// earlier ascensions and redirects into the game; every failure after the
// game's cookie still hands that cookie to the browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Compression.h"
#include "SettingsFixtures.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests derive the session id from this as md5Hex(value) and also search the console and files for
// the raw text, so it has to be a string that would not turn up there by itself.
const char* const kNewCookieValue = "newsess01";
// The password field is present but empty, which a login needs to get past the proxy. The form
// that reaches the game is compared with this text character for character.
const char* const kLoginForm = "loginname=Zorvak&password=&secure=1&challenge=abc&response=def";

// The stored copy of the settings, as another machine left it.
Text storedSettings(long long turnsplayed, const Text& ascensionDay) {
  // The state members are strings holding a printed list of pairs, not nested JSON, and
  // turnsplayed is a string too. ordered_json keeps the members in the order written here.
  nlohmann::ordered_json copy = {
      {"character", {{"name", "Zorvak"}, {"state", R"(fromList [("from server","yes")])"}}},
      {"ascension", {{"ascension", "3"}, {"state", R"(fromList [("asc from server","yes")])"}}},
      {"day", {{"ascension-day", ascensionDay}, {"state", R"(fromList [("day from server","yes")])"}}},
      {"timestamp", {{"turnsplayed", std::to_string(turnsplayed)}}}};
  // The copy sits beside the action bar's own "bar" member, so a document with only "bar" stands
  // for a player who has nothing stored.
  return R"({"bar":[1,2],"zorvane state":)" + copy.dump() + "}";
}

// Whether the console holds the lines in this order (other threads' lines may
// come in between).
::testing::AssertionResult linesInOrder(const std::string& console,
                                        const std::vector<std::string>& lines) {
  // Each search starts behind the previous match, so a line listed twice must also be printed
  // twice. Only the end of a console line is pinned by the newline; text in front of the match is
  // accepted.
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = console.find(line + "\n", at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: " << line << "\n" << console;
    }
    // The extra 1 steps over the newline: a two-character line found at 10 makes the next search
    // start at 13.
    at = found + line.size() + 1;
  }
  return ::testing::AssertionSuccess();
}

class LoginTest : public ::testing::Test {
 protected:
  // Only the fake server is prepared here. The proxy is left to start(), so that a test can first
  // change scripts, state files, stored settings or the login answer.
  void SetUp() override {
    GameFixture fixture;
    fixture.sheet.ascensions = 2;  // the sheet and the API agree: ascension 3
    installGameFixture(game_, fixture);
    game_.handle("/actionbar.php", actionBar_.handler());
    game_.serve("/main.php", FakeAnswer::page("<html><body>main</body></html>"));
    // PHPSESSID has to be the first cookie: with another cookie ahead of it the login fails, as a
    // later test shows. The second cookie and the Location are there to prove that they are passed
    // on.
    answerLogins(FakeAnswer::page("logged in")
                     .withCookie("PHPSESSID=" + Text(kNewCookieValue) + "; path=/")
                     .withCookie("other=1")
                     .withHeader("Location", "main.php?from=login"));
  }

  // What the game answers to a login post (a GET gets the login page).
  void answerLogins(FakeAnswer answer) {
    // The answer is captured by value because the handler runs long after this call has returned.
    game_.handle("/login.php", [answer](const FakeRequest& request) {
      if (request.method == "POST") return answer;
      return FakeAnswer::page(loginPage());
    });
  }

  // The program learns its directory and the game's address from these two environment variables.
  // Call this after everything the run should find is in place.
  void start() {
    proxy_ = std::make_unique<ProxyProcess>(
        bundle_, std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle_.home().string()},
                                                    {"ZORVANE_SERVER", game_.baseUrl()}});
  }

  // Needs start() first, as proxy_ is null until then. The reply is returned as received, so a
  // redirect shows up as a 302 and is not followed.
  RawReply postLogin(const std::string& form = kLoginForm) {
    return splitReply(roundTrip(proxy_->port(), browserPost("/login.php", form)));
  }

  fs::path detailedLog(int ascension) const {
    return bundle_.home() / "logs" / "detailed" / ("Zorvak-" + std::to_string(ascension) + "-detailed.txt");
  }
  // readStateFile runs in the test's own process and finds the directory through the environment,
  // so the variable is set just for this call. The result is a snapshot; call again to see later
  // changes.
  StateMap stateFile(const Text& name) const {
    ScopedEnv home("ZORVANE_DIRECTORY", bundle_.home().string());
    return readStateFile(name);
  }
  // Reads the program's database directly. Opening read-only never creates the file, so a missing
  // database gives an empty result, just like a table without rows.
  std::vector<SqlRow> sessionRows() const {
    sqlite3* db = nullptr;
    const fs::path path = bundle_.home() / "state" / "sessions.sqlite3";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it must be closed; closing
      // a null handle does nothing.
      sqlite3_close(db);
      return {};
    }
    std::vector<SqlRow> rows =
        sqlQuery(db, "SELECT sessionid, serverurl, charactername, ascension FROM sessions;", {});
    sqlite3_close(db);
    return rows;
  }
  // The condition is tested before the clock, so it runs at least once and gets a last try after
  // the final sleep. False means it still did not hold once the timeout had passed.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so proxy_ goes first, before the server it talks to
  // and the bundle it was started from.
  StagedBundle bundle_;
  FakeGameServer game_;
  // With 12345 turns the copy counts as current; 12344 is already reported as old. The "3-3"
  // belongs to the day file of ascension 3, day 3.
  ActionBarStore actionBar_{storedSettings(12345, "3-3")};
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(LoginTest, AHashedLoginRegistersRestoresAutomatesCompressesAndRedirects) {
  fs::create_directories(detailedLog(1).parent_path());
  writeFile(detailedLog(1), "the first ascension\n");
  writeFile(detailedLog(2), "the second ascension\n");
  // The hook recognises the login call by its text and records both paths in the ascension state,
  // where the test can read them back after the reply.
  bundle_.writeScript("automate.lua",
                      "if text == 'zorvane login redirect' then\n"
                      "  set_state('ascension', 'login automate', requestpath .. ' ' .. path)\n"
                      "end\nreturn text\n");
  start();

  RawReply reply = postLogin();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 302 ");
  // Comparing the whole vector fixes the order and rules out extra headers. The game's own
  // Location stays in place, and the proxy's game.php follows it.
  EXPECT_EQ(reply.headerLines,
            (std::vector<std::string>{"Set-Cookie: PHPSESSID=newsess01; path=/", "Set-Cookie: other=1",
                                      "Location: main.php?from=login", "Location: game.php",
                                      "Content-Type: text/html; charset=UTF-8",
                                      "Cache-Control: no-cache"}));
  EXPECT_EQ(reply.body, "logged in");

  // The form went to the game unchanged, without a cookie.
  auto posts = game_.requestsFor("/login.php");
  // An assertion that stops the test, because posts[0] below would be out of range without a
  // request.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, kLoginForm);
  EXPECT_EQ(posts[0].header("Cookie"), std::nullopt);

  // The same id appears in the database row, in the registration line on the console and in the
  // session file's name.
  const Text sessionId = md5Hex(kNewCookieValue);
  EXPECT_EQ(sessionRows(), (std::vector<SqlRow>{{sessionId, game_.baseUrl(), "Zorvak", "3"}}));

  // The order matters here: the session is registered before any state is loaded, the stored
  // settings come next, and only then is the automation setting looked up.
  EXPECT_TRUE(linesInOrder(
      proxy_->console(),
      {"Logging in...", "Login fetch \"/login.php\", gave \"/login.php\"", "new_cookie: Just <hidden>",
       "login.php getting state",
       "Registering new login: (Just \"" + sessionId + "\"," + game_.baseUrl() + ",\"Zorvak\",3)",
       "Logging in as Zorvak (ascension 3)", "loading character state", "loading ascension state",
       "loading day state",
       "loaded settings: [\"account\",\"skills\",\"ascension flags\",\"day flags\"]",
       "run automation scripts?: Nothing", "login.php redirect"}));

  // The stored sets replaced the local ones; the automate hook ran after that.
  StateMap character = stateFile(characterFileName("Zorvak"));
  EXPECT_EQ(character["from server"], "yes");
  // Restored first, so the hook's value written afterwards is still there.
  StateMap ascension = stateFile(ascensionFileName("Zorvak", "3"));
  EXPECT_EQ(ascension["asc from server"], "yes");
  // requestpath and path, joined by the space that the script puts between them.
  EXPECT_EQ(ascension["login automate"], "/login.php /login.php");
  EXPECT_EQ(stateFile(dayFileName("Zorvak", "3", "3"))["day from server"], "yes");
  EXPECT_EQ(stateFile(sessionFileName(sessionId))["character"], "Zorvak");

  // Ascensions 1 and 2 are compressed in the background, the logs verified.
  ASSERT_TRUE(waitFor([&] {
    return !fs::exists(detailedLog(1)) && !fs::exists(detailedLog(2)) &&
           proxy_->console().find("compression ok, removing file " + detailedLog(2).string()) !=
               std::string::npos;
  })) << proxy_->console();
  EXPECT_EQ(bunzip2(readFile(detailedLog(1).string() + ".bz2")), "the first ascension\n");
  EXPECT_EQ(bunzip2(readFile(detailedLog(2).string() + ".bz2")), "the second ascension\n");

  // The new cookie's value appears nowhere but in the browser's reply.
  EXPECT_THAT(proxy_->console() + proxy_->errors(), Not(HasSubstr(kNewCookieValue)));
  // This walk must follow the wait above; otherwise logs could be removed while they are being
  // listed and read.
  for (const auto& entry : fs::recursive_directory_iterator(bundle_.root())) {
    if (!entry.is_regular_file() || entry.path().filename() == "zorvane") continue;
    EXPECT_THAT(readFile(entry.path()), Not(HasSubstr(kNewCookieValue))) << entry.path();
  }
}

TEST_F(LoginTest, StoredSettingsOlderThanTheGameAreLeftOnTheServer) {
  // One turn fewer than the fixture's default copy is enough for the stored settings to be
  // refused. The login itself still succeeds.
  actionBar_.setDocument(storedSettings(12344, "3-3"));
  start();
  EXPECT_EQ(postLogin().statusLine, "HTTP/1.1 302 ");
  EXPECT_TRUE(linesInOrder(proxy_->console(),
                           {"server settings are old", "loaded settings: [\"Nothing\"]"}));
  // count tells a missing key from one stored with an empty value.
  EXPECT_EQ(stateFile(characterFileName("Zorvak")).count("from server"), 0u);
}

TEST_F(LoginTest, WithoutStoredSettingsTheLoginSaysNothing) {
  // Having nothing stored prints a different line from having an old copy, which gives ["Nothing"]
  // in the test above.
  actionBar_.setDocument(R"({"bar":[]})");
  start();
  EXPECT_EQ(postLogin().headerLines.back(), "Cache-Control: no-cache");
  EXPECT_THAT(proxy_->console(), HasSubstr("loaded settings: nothing\n"));
}

TEST_F(LoginTest, AutomationOffSkipsTheAutomateHook) {
  {
    // The inner block ends the environment change before the proxy is started.
    ScopedEnv home("ZORVANE_DIRECTORY", bundle_.home().string());
    writeStateFile(characterFileName("Zorvak"), {{"run automation scripts", "no"}});
  }
  // An empty document keeps the local "no" alive: a restored character set would replace the local
  // one and lose the setting.
  actionBar_.setDocument("{}");
  // A script that always fails turns any unwanted run into a console line the test can look for.
  bundle_.writeScript("automate.lua", "error('automate must not run')\n");
  start();
  EXPECT_THAT(postLogin().headerLines, ::testing::Contains("Location: game.php"));
  EXPECT_THAT(proxy_->console(), HasSubstr("run automation scripts?: Just \"no\"\n"));
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("automate.lua login error")));
}

TEST_F(LoginTest, AFailingLoginAutomateIsAConsoleLineOnly) {
  bundle_.writeScript("automate.lua", "error('login hook broke')\n");
  start();
  RawReply reply = postLogin();
  // The redirect into the game is still sent, although the hook ended with an error.
  EXPECT_THAT(reply.headerLines, ::testing::Contains("Location: game.php"));
  EXPECT_THAT(proxy_->console(), HasSubstr("automate.lua login error: "));
  EXPECT_THAT(proxy_->console(), HasSubstr("login hook broke"));
}

TEST_F(LoginTest, ALoginWithoutAnEmptyPasswordFieldNeverReachesTheGame) {
  start();
  // No password field, a filled one, and a filled one followed by an empty one. The last shows
  // that a single empty field does not excuse a filled one.
  for (const char* form : {"loginname=Zorvak", "loginname=Zorvak&password=hunter2",
                           "loginname=Zorvak&password=hunter2&password="}) {
    RawReply reply = postLogin(form);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ") << form;
    EXPECT_THAT(reply.body, StartsWith("Non-secure login rejected. Non-secure login sends your "
                                       "password in cleartext"))
        << form;
  }
  // Checked once after the loop, so it covers all three forms.
  EXPECT_TRUE(game_.requestsFor("/login.php").empty());
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("hunter2")));
}

TEST_F(LoginTest, WithoutACookieTheGamesAnswerGoesThroughThePrinter) {
  // No cookie is set, yet a Location is given: the browser must get a 200 with the page, not a
  // redirect. The headers appear on the console instead.
  answerLogins(FakeAnswer::page("bad password page").withHeader("Location", "login.php?bad=1"));
  bundle_.writeScript("printer.lua", "return text .. '<!--printer-->'\n");
  start();
  RawReply reply = postLogin();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(reply.body, "bad password page<!--printer-->");
  const std::string console = proxy_->console();
  EXPECT_TRUE(linesInOrder(console, {"new_cookie: Nothing", "Error: No cookie from logging in!",
                                     "  headers: [(\"Location\",\"login.php?bad=1\")]",
                                     "  url: " + game_.baseUrl() + "login.php"}));
  EXPECT_TRUE(sessionRows().empty());
}

// After the cookie arrived, a failure still redirects with the game's headers.
TEST_F(LoginTest, AFailureAfterTheCookieRedirectsWithOnlyTheGamesHeaders) {
  struct Case {
    const char* name;
    std::vector<Text> cookies;
    // Seeds a session under the very cookie value the game is about to hand out.
    bool sessionAlreadyRegistered;
  } cases[] = {
      {"the first cookie has no PHPSESSID", {"theme=dark", "PHPSESSID=newsess01"}, false},
      {"the session is registered already", {"PHPSESSID=newsess01; path=/"}, true},
  };
  // The cases share bundle_ and game_, and only the proxy is new each time, so whatever one case
  // leaves on disk is there for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer answer = FakeAnswer::page("logged in");
    for (const Text& cookie : c.cookies) answer.withCookie(cookie);
    answerLogins(answer);
    GameState seeded;
    if (c.sessionAlreadyRegistered) seeded = seedLoggedInSession(bundle_, game_.baseUri(), kNewCookieValue);
    start();
    RawReply reply = postLogin();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 302 ");
    // The game sends no Location in these cases, and the proxy must not add its game.php either.
    std::vector<std::string> expected;
    for (const Text& cookie : c.cookies) expected.push_back("Set-Cookie: " + cookie);
    expected.push_back("Content-Type: text/html; charset=UTF-8");
    expected.push_back("Cache-Control: no-cache");
    EXPECT_EQ(reply.headerLines, expected);
    const std::string console = proxy_->console();
    const size_t failed = console.find(
        "Error: Failed to read state. This can happen if you try to log in for the first time in "
        "a day while in combat, in a choice adventure or in valhalla.\n");
    ASSERT_NE(failed, std::string::npos) << console;
    // Searching from the first message fixes the order of the two, and the leading newline
    // requires "Login error" to begin a line.
    EXPECT_NE(console.find("\nLogin error: ", failed), std::string::npos) << console;
    EXPECT_THAT(proxy_->console(), Not(HasSubstr("login.php redirect")));
    if (c.sessionAlreadyRegistered) {
      // The session's state file was not reset.
      EXPECT_EQ(stateFile(sessionFileName(md5Hex(kNewCookieValue))), seeded.session);
    }
    // Ends this run before the next start(), which would otherwise create the new process before
    // destroying the old one.
    proxy_.reset();
  }
}

// Starts from a session that is already logged in. The two scripts append different markers, so a
// reply's body shows which hooks handled the page and in what order.
class AfterlifeTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    loggedIn_ = seedLoggedInSession(bundle_, game_.baseUri(), kCookieValue);
    // The ascension call leaves a trace in the state, and its return value must not reach the
    // browser. For other calls the marker is appended.
    bundle_.writeScript("automate.lua",
                        "if text == 'zorvane afterlife ascension' then\n"
                        "  set_state('ascension', 'new ascension', 'begun')\n  return 'ignored'\n"
                        "end\nreturn text .. '<!--automate-->'\n");
    bundle_.writeScript("printer.lua", "return text .. '<!--printer-->'\n");
  }
  RawReply getAfterlife() {
    return splitReply(roundTrip(proxy_->port(), browserGet("/afterlife.php?action=x", kCookie)));
  }
  // Must match the value inside kCookie, since the session is seeded under one and requested with
  // the other.
  const char* const kCookieValue = "abc123def";
  const char* const kCookie = "PHPSESSID=abc123def";
  GameState loggedIn_;
};

TEST_F(AfterlifeTest, ANewAscensionReloadsTheStateAndRunsTheAutomateHookTwice) {
  // The redirect out of the afterlife is what marks a new ascension. The proxy follows it itself,
  // so the browser gets main.php's body with a 200.
  game_.serve("/afterlife.php", FakeAnswer::redirect("/main.php"));
  start();
  RawReply reply = getAfterlife();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  // The page passes automate before printer. The absence of "ignored" shows that the ascension
  // call's result was dropped.
  EXPECT_EQ(reply.body, "<html><body>main</body></html><!--automate--><!--printer-->");
  EXPECT_THAT(proxy_->console(), HasSubstr("run automation scripts?: Nothing\n"));
  EXPECT_EQ(stateFile(ascensionFileName("Zorvak", "3"))["new ascension"], "begun");
  // The session values were fetched from the game again.
  EXPECT_FALSE(game_.requestsFor("/charpane.php").empty());
  EXPECT_EQ(stateFile(sessionFileName(md5Hex(kCookieValue)))["character"], "Zorvak");
}

TEST_F(AfterlifeTest, WithAutomationOffTheNewAscensionRunsNoAutomateHook) {
  {
    ScopedEnv home("ZORVANE_DIRECTORY", bundle_.home().string());
    writeStateFile(characterFileName("Zorvak"), {{"run automation scripts", "no"}});
  }
  // Replaces the script from SetUp; the printer script stays, so its marker is the only one
  // expected in the body.
  bundle_.writeScript("automate.lua", "error('automate must not run')\n");
  game_.serve("/afterlife.php", FakeAnswer::redirect("/main.php"));
  start();
  RawReply reply = getAfterlife();
  EXPECT_EQ(reply.body, "<html><body>main</body></html><!--printer-->");
  EXPECT_THAT(proxy_->console(), HasSubstr("run automation scripts?: Just \"no\"\n"));
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("automate.lua afterlife error")));
}

TEST_F(AfterlifeTest, StayingInTheAfterlifeOnlyEmptiesTheSessionFile) {
  // In the afterlife the game's status cannot be read, so there is no state.
  game_.serve("/api.php", FakeAnswer::page("<html>not now</html>"));
  game_.serve("/afterlife.php", FakeAnswer::page("<html>valhalla</html>"));
  start();
  RawReply reply = getAfterlife();
  // No automate marker either: without a state the page goes through the printer alone.
  EXPECT_EQ(reply.body, "<html>valhalla</html><!--printer-->");
  EXPECT_TRUE(stateFile(sessionFileName(md5Hex(kCookieValue))).empty());
  EXPECT_EQ(stateFile(ascensionFileName("Zorvak", "3")).count("new ascension"), 0u);
  EXPECT_THAT(proxy_->console(), HasSubstr("loadstate exception: "));
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("run automation scripts?")));
}

// The afterlife's failures after the new ascension began: hook failures are
// console lines only, a state that cannot be loaded fails the request.
TEST_F(AfterlifeTest, FailuresAfterTheNewAscensionBegan) {
  // A null body means the body is not compared. hookErrors is the exact number of afterlife error
  // lines expected.
  struct Case {
    const char* name;
    bool statusReadable;
    const char* automate;
    const char* status;
    const char* body;
    int hookErrors;
  } cases[] = {
      {"both automate runs fail", true, "error('afterlife hook broke')\n", "HTTP/1.1 200 ",
       "<html><body>main</body></html><!--printer-->", 2},
      {"no state after the reload", false, "return text\n", "HTTP/1.1 500 ", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unreadable status stays in place on the shared server, so a case that needs a readable
    // one must come earlier in the list.
    if (!c.statusReadable) game_.serve("/api.php", FakeAnswer::page("<html>not now</html>"));
    game_.serve("/afterlife.php", FakeAnswer::redirect("/main.php"));
    bundle_.writeScript("automate.lua", c.automate);
    start();
    RawReply reply = getAfterlife();
    EXPECT_EQ(reply.statusLine, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
    // Reads the console afresh on each call and counts the matches; at + 1 moves the search past
    // the one just found.
    auto hookErrors = [&] {
      const std::string console = proxy_->console();
      int errors = 0;
      for (size_t at = console.find("automate.lua afterlife error: "); at != std::string::npos;
           at = console.find("automate.lua afterlife error: ", at + 1)) {
        ++errors;
      }
      return errors;
    };
    // The lines come before the reply; the console pipe may deliver them later.
    waitFor([&] { return hookErrors() >= c.hookErrors; }, 2s);
    EXPECT_EQ(hookErrors(), c.hookErrors) << proxy_->console();
    if (!c.statusReadable) {
      EXPECT_TRUE(proxy_->waitForConsole("loadstate exception: ")) << proxy_->console();
    }
    proxy_.reset();
  }
}

}  // namespace
}  // namespace zv::test

// The program's own pages end to end: the settings page, storing and loading
// the settings kept on the game server, the automation entry point, and the
// log viewer over a detailed log the program wrote itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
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

// The bare value seeds the session in start(), while kCookie is the header form that get() and
// post() send. Change both together, or the requests no longer belong to the seeded session.
const char* const kCookieValue = "abc123def";
const char* const kCookie = "PHPSESSID=abc123def";
// A whole name=value pair, so a test can put it straight after a question mark or send it as a
// form body.
const std::string kPwd = "pwd=0123456789abcdef0123456789abcdef";
// The printer script marks the text it is given. A reply ending in the mark went through the
// script; one without it, such as "Invalid pwd field", did not.
const char* const kPrinter = "return text .. '<!--printer-->'\n";

// SetUp prepares the game and the script folder but launches nothing, so a test can still write
// scripts, plant an action-bar document or add game pages before it calls start(). Members are
// destroyed in reverse order, so the proxy process goes before the game server and the bundle it
// uses.
class OwnPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installGameFixture(game_);
    // The action bar is answered from actionBar_, which lets a test plant the document the program
    // will fetch and read back what it posted.
    game_.handle("/actionbar.php", actionBar_.handler());
    bundle_.writeScript("printer.lua", kPrinter);
  }

  // Must run before get() or post(), since proxy_ is null until then. The session and the
  // character's settings are seeded first, so they are in place when the process starts with this
  // home directory and this game address.
  void start(StateMap character = {}) {
    loggedIn_ = seedLoggedInSession(bundle_, game_.baseUri(), kCookieValue, character);
    proxy_ = std::make_unique<ProxyProcess>(
        bundle_, std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle_.home().string()},
                                                    {"ZORVANE_SERVER", game_.baseUrl()}});
  }

  // Passing nullopt as the cookie stands for a browser that has no session yet.
  RawReply get(const std::string& target, const std::optional<std::string>& cookie = kCookie) {
    return splitReply(roundTrip(proxy_->port(), browserGet(target, cookie)));
  }
  RawReply post(const std::string& target, const std::string& body) {
    return splitReply(roundTrip(proxy_->port(), browserPost(target, body, kCookie)));
  }

  // The program runs in a process of its own, so its settings can be checked only through the
  // state file it saved. The variable is set here for the test process, because the file helpers
  // are called in this one.
  StateMap characterState() const {
    ScopedEnv home("ZORVANE_DIRECTORY", bundle_.home().string());
    return readStateFile(characterFileName("Zorvak"));
  }
  fs::path logDir() const { return bundle_.home() / "logs" / "detailed"; }

  StagedBundle bundle_;
  FakeGameServer game_;
  ActionBarStore actionBar_;
  std::unique_ptr<ProxyProcess> proxy_;
  GameState loggedIn_;
};

TEST_F(OwnPagesTest, TheSettingsPageSetsAndClearsOneValue) {
  // The script returns its text and a second value. The request type in the text lets the checks
  // below tell a GET run from a POST run.
  bundle_.writeScript("intercept.lua", "return 'from intercept ' .. request_type, '/x.php'\n");
  start();
  // A plus sign in a query stands for a blank, so the name sent as run+automation+scripts is
  // stored as "run automation scripts".
  const std::string setOff =
      "/custom-settings?" + kPwd + "&action=set+state&stateset=character&name=run+automation+scripts";
  RawReply set = get(setOff + "&value=no");
  EXPECT_EQ(set.body, "Empty page.<!--printer-->");
  EXPECT_EQ(characterState(), (StateMap{{"run automation scripts", "no"}}));
  // With the setting at "no" the automation page answers by itself: the body holds neither the
  // intercept script's text nor the printer's mark.
  EXPECT_EQ(get("/zorvane-automation-script?" + kPwd).body,
            "Automation is currently disabled (scripts are not allowed to download pages). Go to "
            "the zorvane settings to change it.");

  // An empty value removes the setting: automation is on again.
  EXPECT_EQ(get(setOff + "&value=").body, "Empty page.<!--printer-->");
  // The name is gone from the map altogether; an entry with an empty value would fail this
  // comparison.
  EXPECT_EQ(characterState(), StateMap{});
  EXPECT_EQ(get("/zorvane-automation-script?" + kPwd).body, "from intercept GET<!--printer-->");
  // The pwd and the pairs may come in the body as well.
  EXPECT_EQ(post("/zorvane-automation-script", kPwd).body, "from intercept POST<!--printer-->");
  EXPECT_EQ(post("/custom-settings", kPwd + "&action=set+state&stateset=day&name=n&value=v").body,
            "Empty page.<!--printer-->");
  {
    ScopedEnv home("ZORVANE_DIRECTORY", bundle_.home().string());
    // A day setting lands in another file than the character's, chosen by the character's name and
    // the two numbers 3 and 2, which a store prints as "3-2" under "ascension-day".
    EXPECT_EQ(readStateFile(dayFileName("Zorvak", "3", "2")), (StateMap{{"n", "v"}}));
  }
  // Without an action nothing changes; an unknown action fails the request.
  EXPECT_EQ(get("/custom-settings?" + kPwd).body, "Empty page.<!--printer-->");
  RawReply unknown = get("/custom-settings?" + kPwd + "&action=drop+everything");
  // The status line ends in a blank because the reason phrase after the code is empty.
  EXPECT_EQ(unknown.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(unknown.body, StartsWith("Error:\n\n"));
  EXPECT_EQ(characterState(), StateMap{});
  // None of this is a game page.
  for (const char* path : {"/custom-settings", "/zorvane-automation-script"}) {
    // The program answered these pages itself, so the fake game must have seen no request for
    // either path.
    EXPECT_TRUE(game_.requestsFor(path).empty()) << path;
  }
}

TEST_F(OwnPagesTest, AWrongOrMissingPwdChangesAndSendsNothing) {
  // If the automation page ran this script in spite of the wrong pwd, the error would show in
  // place of the expected body.
  bundle_.writeScript("intercept.lua", "error('must not run')\n");
  // The request below asks to set "kept" to an empty value, which removes a setting when the pwd
  // is right. The entry still being there at the end proves that the request was dropped.
  start({{"kept", "yes"}});
  // The cases are no pwd, a wrong one, and an empty one followed by the right one. The last shows
  // that a correct later pair does not make up for a bad first pair.
  for (const std::string pwd : {"", "pwd=wrong", "pwd=&pwd=0123456789abcdef0123456789abcdef"}) {
    for (const std::string page : {"/custom-settings", "/custom-store-settings",
                                   "/custom-load-settings", "/zorvane-automation-script"}) {
      RawReply reply = get(page + "?" + pwd + "&action=set+state&stateset=character&name=kept&value=");
      // A refusal still carries status 200, so only the body tells it from a page that worked.
      EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ") << page << " " << pwd;
      EXPECT_EQ(reply.body, "Invalid pwd field") << page << " " << pwd;
    }
  }
  // Storing and loading both work through the action bar, so a request for it here would mean that
  // a page went ahead without the right pwd.
  EXPECT_TRUE(game_.requestsFor("/actionbar.php").empty());
  EXPECT_TRUE(game_.requestsFor("/charpane.php").empty());
  EXPECT_EQ(characterState(), (StateMap{{"kept", "yes"}}));
}

TEST_F(OwnPagesTest, StoredSettingsComeBackOverLocalChanges) {
  // The game's own member is there to show that a store adds to the document instead of replacing
  // it.
  actionBar_.setDocument(R"({"game":"bar"})");
  start({{"kept", "stored"}});
  RawReply stored = get("/custom-store-settings?" + kPwd);
  const Text document = actionBar_.document();
  // The size reported is that of the whole document posted, with the game's member counted in.
  EXPECT_EQ(stored.body, "Stored " + std::to_string(document.size()) + " bytes.");
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(document);
  EXPECT_EQ(parsed["game"], "bar");
  // The settings are kept as one printed text inside the JSON, not as a JSON object. Parsing takes
  // the JSON escapes off, so the quotes are plain here, while the logout test looks for the same
  // text with backslashes before them.
  EXPECT_EQ(parsed["zorvane state"]["character"]["state"], R"(fromList [("kept","stored")])");
  EXPECT_EQ(parsed["zorvane state"]["day"]["ascension-day"], "3-2");
  EXPECT_EQ(parsed["zorvane state"]["timestamp"]["turnsplayed"], "12345");

  get("/custom-settings?" + kPwd + "&action=set+state&stateset=character&name=kept&value=local");
  get("/custom-settings?" + kPwd + "&action=set+state&stateset=character&name=extra&value=1");
  // Local settings now differ from the stored ones in two ways, one value changed and one name
  // added, so the load has both to undo.
  EXPECT_EQ(characterState(), (StateMap{{"extra", "1"}, {"kept", "local"}}));

  EXPECT_EQ(get("/custom-load-settings?" + kPwd).body,
            "Settings loaded: [\"account\",\"skills\",\"ascension flags\",\"day flags\"].");
  // Loading replaces the character's map rather than merging into it: "kept" is back to its stored
  // value and "extra", which the server never had, is gone.
  EXPECT_EQ(characterState(), (StateMap{{"kept", "stored"}}));
}

TEST_F(OwnPagesTest, LoadingWithoutUsableSettingsChangesNothingLocal) {
  start({{"kept", "local"}});
  // Valid JSON that lacks the program's member gives a plain message, whereas a reply that is no
  // JSON at all, as below, fails the request with status 500.
  actionBar_.setDocument(R"({"game":"bar"})");
  EXPECT_EQ(get("/custom-load-settings?" + kPwd).body, "Error: No zorvane settings stored on server.");
  actionBar_.setDocument("<html>the game is down</html>");
  RawReply broken = get("/custom-load-settings?" + kPwd);
  EXPECT_EQ(broken.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(broken.body, HasSubstr("no JSON object"));
  EXPECT_EQ(characterState(), (StateMap{{"kept", "local"}}));
  // Nor is anything stored over a document that is not JSON.
  EXPECT_EQ(get("/custom-store-settings?" + kPwd).statusLine, "HTTP/1.1 500 ");
  // A store has to add its member to the document already there. When that cannot be read as JSON,
  // nothing is posted, so the game's text stays as it was.
  EXPECT_EQ(actionBar_.document(), "<html>the game is down</html>");
  EXPECT_TRUE(actionBar_.posts().empty());
}

TEST_F(OwnPagesTest, LogoutStoresTheSettingsBeforeTheGameSeesIt) {
  game_.serve("/logout.php", FakeAnswer::page("logged out"));
  start({{"kept", "stored"}});
  EXPECT_EQ(get("/logout.php").body, "logged out<!--printer-->");
  const std::vector<FakeRequest> requests = game_.requests();
  // Gives the index of the first matching request, or requests.size() when there is none.
  auto position = [&](const Text& method, const Text& path) {
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].path == path) return i;
    }
    return requests.size();
  };
  // Had the logout never reached the game, its position would be requests.size() and this
  // comparison would still hold. The next check rules that out.
  EXPECT_LT(position("POST", "/actionbar.php"), position("GET", "/logout.php"));
  EXPECT_LT(position("GET", "/logout.php"), requests.size());
  EXPECT_THAT(proxy_->console(), HasSubstr("stored settings on server (" +
                                           std::to_string(actionBar_.document().size()) +
                                           " bytes.)\n"));
  // This is the raw document, so the quotes of the printed settings still carry their JSON
  // backslashes.
  EXPECT_THAT(actionBar_.document(), HasSubstr(R"(fromList [(\"kept\",\"stored\")])"));
}

// The game's members of the action-bar document survive a store at logout as
// the exact bytes it sent (its escapes, number spellings and raw UTF-8), and
// the posted document is JSON in UTF-8.
TEST_F(OwnPagesTest, LogoutStoresTheGamesMembersBackByteForByte) {
  game_.serve("/logout.php", FakeAnswer::page("logged out"));
  const std::string members =
      "\"bar\":{\"name\":\"caf\\u00e9\",\"url\":\"http:\\/\\/x\\/y\",\"raw\":\"caf\xC3\xA9\"},"
      "\"n\":1.50,\"e\":1e2,\"big\":123456789012345678901234567890";
  actionBar_.setDocument(fromWireBytes("{" + members + "}"));
  start({{"kept", "stored"}});
  EXPECT_EQ(get("/logout.php").body, "logged out<!--printer-->");
  const std::string posted = toWireBytes(actionBar_.document());
  // The program's member goes in after the game's last one, so everything before it can be
  // compared as plain bytes.
  EXPECT_THAT(posted, StartsWith("{" + members + ",\"zorvane state\":"));
  nlohmann::ordered_json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::ordered_json::parse(posted));  // the parser checks UTF-8
  EXPECT_EQ(parsed["bar"]["name"], "caf\xC3\xA9");
  EXPECT_EQ(parsed["zorvane state"]["character"]["state"], R"(fromList [("kept","stored")])");
}

TEST_F(OwnPagesTest, WithoutStateTheOwnPagesAreForwardedToTheGame) {
  game_.serve("/custom-logs", FakeAnswer::page("the game's idea of custom-logs"));
  start();
  // The request carries no cookie, so the program has no state to work with and passes the page
  // on. The reply still goes through the printer script.
  RawReply reply = get("/custom-logs", std::nullopt);
  EXPECT_EQ(reply.body, "the game's idea of custom-logs<!--printer-->");
  EXPECT_THAT(proxy_->console(),
              HasSubstr("Error: Can't read state! Don't log in for the first time in a day while "
                        "in a fight or choice noncombat, and don't log in while in valhalla!\n"));
  EXPECT_EQ(game_.requestsFor("/custom-logs").size(), 1u);
}

// A game whose status tells the turns played this run and the last place
// adventured at; each adventure spends a turn there.
class LogViewerTest : public OwnPagesTest {
 protected:
  void SetUp() override {
    OwnPagesTest::SetUp();
    // Registered after the base SetUp, so the status comes from turns_, place_ and link_. The lock
    // is the same one the adventure handler takes, so a status never mixes the old place with the
    // new turn count.
    game_.handle("/api.php", [this](const FakeRequest&) {
      std::lock_guard<std::mutex> lock(mutex_);
      nlohmann::ordered_json status = {
          {"status", {{"name", "Zorvak"}, {"ascensions", 2}, {"rollover", 4321},
                      {"turnsplayed", "12345"}, {"turnsthisrun", turns_},
                      {"lastadv", {{"name", place_}, {"link", link_}}}}},
          {"inventory", nlohmann::ordered_json::object()}};
      return FakeAnswer::page(status.dump());
    });
    game_.handle("/adventure.php", [this](const FakeRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The turn is counted before the page is answered, so a status fetched after the page
      // already shows the new count and place.
      ++turns_;
      const bool pantry = request.query.find("snarfblat=16") != Text::npos;
      place_ = pantry ? "The Haunted Pantry" : "The Spooky Forest";
      link_ = pantry ? "adventure.php?snarfblat=16" : "adventure.php?snarfblat=15";
      return FakeAnswer::page("<html>you adventure</html>");
    });
    game_.serve("/main.php", FakeAnswer::page("<html>main</html>"));
  }

  // Polls up to 500 times, 20 ms apart, which is about ten seconds, and returns false instead of
  // hanging when the lines never come.
  bool waitForLines(const fs::path& file, size_t lines) {
    for (int i = 0; i < 500; ++i) {
      if (readLines(file).size() >= lines) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::mutex mutex_;
  long long turns_ = 0;
  Text place_ = "The Spooky Forest";
  Text link_ = "adventure.php?snarfblat=15";
};

TEST_F(LogViewerTest, ListsAndSummarisesTheProgramsOwnDetailedLogs) {
  start({{"run automation scripts", "no"}});
  const fs::path current = logDir() / "Zorvak-3-detailed.txt";
  size_t lines = 0;
  // The turn counts after these four pages are 1, 2, 3 and 3. The two forest turns join as [1-2]
  // and the pantry is [3]; the main page spends no turn, so it adds a log line but nothing to the
  // summary.
  for (const char* page : {"/adventure.php?snarfblat=15", "/adventure.php?snarfblat=15",
                           "/adventure.php?snarfblat=16", "/main.php"}) {
    ASSERT_EQ(get(page).statusLine, "HTTP/1.1 200 ") << page;
    // Each page load's line is written from a thread of its own: wait for it,
    // so the log keeps the order of the pages.
    ASSERT_TRUE(waitForLines(current, ++lines)) << proxy_->console();
  }
  const std::string summary =
      "<html><pre>[1-2] The Spooky Forest\n[3] The Haunted Pantry</pre></html>";
  RawReply page = get("/custom-logs?which=Zorvak-3");
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(page.headerLines, (std::vector<std::string>{"Content-Type: text/html; charset=UTF-8",
                                                        "Cache-Control: no-cache"}));
  EXPECT_EQ(page.body, summary);
  // Four is the number of log lines read, one for each page, and not the number of turns.
  EXPECT_THAT(proxy_->console(), HasSubstr("parsed length OK: 4\n"));

  // The same log compressed as an earlier ascension reads the same.
  const fs::path earlier = logDir() / "Zorvak-2-detailed.txt";
  fs::copy_file(current, earlier);
  ASSERT_TRUE(compressLogFile(earlier.string(), earlier.string() + ".bz2", [](CompressionPhase) {}));
  EXPECT_EQ(get("/custom-logs?which=Zorvak-2").body, summary);
  // The current ascension comes first and the older one follows in small print. The compressed log
  // is linked under the same kind of name, without its ending.
  EXPECT_EQ(get("/custom-logs").body,
            "<html><table>\n<tr><td>Zorvak</td><td><a href=\"custom-logs?which=Zorvak-3\">3</a>, "
            "<small><a href=\"custom-logs?which=Zorvak-2\">2</a></small></td></tr>\n"
            "</table></html>");

  // A damaged line makes the page say so; the log itself stays as it was.
  const fs::path damaged = logDir() / "Zorvak-1-detailed.txt";
  const std::string damagedText = readFile(current) + "(\"time\",\"cut off";
  writeFile(damaged, damagedText);
  RawReply failed = get("/custom-logs?which=Zorvak-1");
  EXPECT_EQ(failed.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(failed.body, HasSubstr("detailed log line 5: not a printed list of text pairs"));
  // Viewing does not mend a log; that happens when a page's line is written, as the next test
  // shows.
  EXPECT_EQ(readFile(damaged), damagedText);
  EXPECT_THAT(get("/custom-logs?which=Zorvak-9").body, StartsWith("Error:\n\n"));
}

// A detailed log that a crash or a full disk left ending in a piece of a line
// is cut back to its last whole line before the next page's line goes in, so
// the viewer reads it again; the console says how much went.
TEST_F(LogViewerTest, ALogEndingInACutLineIsMendedByTheNextPage) {
  start({{"run automation scripts", "no"}});
  const fs::path current = logDir() / "Zorvak-3-detailed.txt";
  ASSERT_EQ(get("/adventure.php?snarfblat=15").statusLine, "HTTP/1.1 200 ");
  ASSERT_TRUE(waitForLines(current, 1)) << proxy_->console();
  const std::string piece = "(\"time\",\"cut off";
  // The piece has no line end, so a line merely appended after it would run on from it and be
  // unreadable.
  writeFile(current, readFile(current) + piece);
  ASSERT_EQ(get("/adventure.php?snarfblat=15").statusLine, "HTTP/1.1 200 ");
  ASSERT_TRUE(proxy_->waitForConsole("bytes removed")) << proxy_->console();
  // Counting line ends leaves the cut piece out, as it has none. The two awaited are the first
  // page's line and the one written after the mending.
  auto wholeLines = [&] {
    const std::string text = readFile(current);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 500 && wholeLines() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(current).find(piece), std::string::npos);
  // The piece is 16 characters long, so the console must say "16 bytes removed".
  EXPECT_THAT(proxy_->console(), HasSubstr("ended in a cut line: " + std::to_string(piece.size()) + " bytes removed"));
  RawReply page = get("/custom-logs?which=Zorvak-3");
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 ");
  EXPECT_THAT(page.body, HasSubstr("The Spooky Forest"));
}

// The detailed-log directory removed while the program runs is made again by
// the next page that writes to it or lists it: no record is lost.
TEST_F(LogViewerTest, ARemovedLogDirectoryIsMadeAgainAtOnce) {
  start({{"run automation scripts", "no"}});
  const fs::path current = logDir() / "Zorvak-3-detailed.txt";
  ASSERT_EQ(get("/adventure.php?snarfblat=15").statusLine, "HTTP/1.1 200 ");
  ASSERT_TRUE(waitForLines(current, 1)) << proxy_->console();
  // Each round removes the directory twice, once before a listing and once before a page load, so
  // both ways of making it again are tried. Repeating it shows that the repair works more than
  // once in the same process.
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(logDir());
    EXPECT_EQ(get("/custom-logs").statusLine, "HTTP/1.1 200 ");
    fs::remove_all(logDir());
    ASSERT_EQ(get("/adventure.php?snarfblat=15").statusLine, "HTTP/1.1 200 ");
    // The removal took the old lines with it, so one line here can only come from the page just
    // loaded.
    ASSERT_TRUE(waitForLines(current, 1)) << "round " << round << "\n" << proxy_->console();
  }
}

}  // namespace
}  // namespace zv::test

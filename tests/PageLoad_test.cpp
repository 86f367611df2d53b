// The page-load record: the detailed-log line and the pageloads row built from
// one page load, what logPageLoad refuses, and the writes it queues.
#include "Logging/PageLoad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "ZorvaneServer/Databases.h"
#include "proxy/PageProcessing.h"
#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;

// The fields hold UTC seconds plus an offset. 10:20:30 UTC with 3600 seconds added prints as
// 11:20:30, and 500000000000 picoseconds are half a second, hence "11:20:30.5 CET" in the tests.
ZonedTime sampleTime() {
  ZonedTime time;
  time.seconds = 1299320430;  // 2011-03-05 10:20:30 UTC
  time.picoseconds = 500000000000;
  time.offsetSeconds = 3600;
  time.zoneName = "CET";
  return time;
}

// Each map holds a different name and value, so a map printed in the wrong place or left out shows
// up in the expected texts.
GameState sampleState() {
  GameState state;
  state.request = {{"r", "1"}};
  state.session = {{"character", "Bob"}, {"ascension number", "3"}};
  state.character = {{"c", "2"}};
  state.ascension = {{"a", "3"}};
  state.day = {{"d", "4"}};
  return state;
}

// The statuses before and after differ, and so do the day maps (4 against 5), so a mix-up of
// before and after fails a test. The parameters stay unset, which prints as "Nothing".
LogItem sampleItem() {
  LogItem item;
  item.time = sampleTime();
  item.statusBefore = "{\"turns\":\"1\"}";
  item.statusAfter = "{\"turns\":\"2\"}";
  item.stateBefore = sampleState();
  item.stateAfter = sampleState();
  item.stateAfter->day["d"] = "5";
  item.sessionId = "0123456789abcdef0123456789abcdef";
  item.requestedUrl = Uri::parse("/adventure.php?snarfblat=1");
  item.retrievedUrl = Uri::parse("http://game.example/fight.php");
  item.pageText = "line one\nnon-ASCII \xc3\xa9";
  return item;
}

TEST(PageLoadRecord, DetailedLineHoldsNinePairsPrintedTwice) {
  LogItem item = sampleItem();
  const Text line = detailedLogLine(item);
  // Most values are printed once by themselves and again as part of the list, so their quotes are
  // escaped twice. The two URLs and the time go in as plain text and are printed once. The é of
  // the page text is character 233: the first printing writes \233 and the second doubles the
  // backslash. Session names come out sorted, so "ascension number" stands before "character".
  const Text expected =
      "[(\"time\",\"2011-03-05 11:20:30.5 CET\"),"
      "(\"type\",\"\\\"page load\\\"\"),"
      "(\"status\",\"\\\"{\\\\\\\"turns\\\\\\\":\\\\\\\"1\\\\\\\"}\\\"\"),"
      "(\"state\",\"Just (fromList [(\\\"r\\\",\\\"1\\\")],fromList [(\\\"ascension number\\\",\\\"3\\\"),"
      "(\\\"character\\\",\\\"Bob\\\")],fromList [(\\\"c\\\",\\\"2\\\")],fromList [(\\\"a\\\",\\\"3\\\")],"
      "fromList [(\\\"d\\\",\\\"4\\\")])\"),"
      "(\"session id\",\"\\\"0123456789abcdef0123456789abcdef\\\"\"),"
      "(\"requested url\",\"/adventure.php?snarfblat=1\"),"
      "(\"parameters\",\"Nothing\"),"
      "(\"retrieved url\",\"http://game.example/fight.php\"),"
      "(\"page text\",\"\\\"line one\\\\nnon-ASCII \\\\233\\\"\")]";
  EXPECT_EQ(line, expected);
  // A record must fill exactly one line of the log, so a line break or any other byte outside
  // printable ASCII has to appear in escaped form.
  for (char c : line) {
    EXPECT_TRUE(c >= 32 && c <= 126) << static_cast<int>(c);
  }
}

// Whatever the pairs and the page hold, the line is the printed list of the
// nine pairs of printed values, each printed once more inside it.
TEST(PageLoadRecord, DetailedLineOfAnyTexts) {
  // The hard spots are escapes followed by a character that could be read as part of them: control
  // character 1 before the digit 1, \x0e before H, and the euro sign before 9. The literals are
  // split in two places because a C++ hex escape would otherwise swallow the digit that follows.
  const Text tricky = Text("q\"b\\s\n\x01") + "1\x0eH caf\xc3\xa9 \xe2\x82\xac" "9 \\&";
  // The cases put the awkward text in names, values, a password field and the page. The runs of
  // 70000 characters check that a long page or a long form value goes into the line uncut.
  const std::vector<std::pair<Params, Text>> cases = {
      {FormPairs{{"text", tricky}, {"password", tricky}, {tricky, ""}}, tricky},
      {std::nullopt, Text(70000, 'p') + tricky},
      {FormPairs{{"big", Text(70000, 'v') + tricky}}, ""},
  };
  for (const auto& [params, page] : cases) {
    LogItem item = sampleItem();
    item.parameters = params;
    item.pageText = page;
    // The expected line is built again from showValue, so this test checks which nine values are
    // used and how often each is printed. The exact spelling is pinned by the literal text in the
    // test above.
    const std::vector<std::pair<Text, Text>> pairs = {
        {"time", showValue(item.time)},
        {"type", showValue("page load")},
        {"status", showValue(item.statusBefore)},
        {"state", showValue(item.stateBefore)},
        {"session id", showValue(item.sessionId)},
        {"requested url", item.requestedUrl.str()},
        {"parameters", showValue(maskPasswords(params))},
        {"retrieved url", item.retrievedUrl.str()},
        {"page text", showValue(page)},
    };
    EXPECT_EQ(detailedLogLine(item), showValue(pairs)) << page.size();
  }
}

TEST(PageLoadRecord, ParametersAndAbsentStatesInLineAndRow) {
  struct Case {
    Params params;
    Text inLine;
    // An empty optional stands for a NULL column.
    std::optional<Text> column;
  };
  // No parameters and an empty form are different things: the first gives "Nothing" and a NULL
  // column, the second "Just []" and the text "[]". The column leaves out the "Just" that the line
  // carries.
  const std::vector<Case> cases = {
      {std::nullopt, "(\"parameters\",\"Nothing\")", std::nullopt},
      {FormPairs{{"a", "1"}}, "(\"parameters\",\"Just [(\\\"a\\\",\\\"1\\\")]\")", Text("[(\"a\",\"1\")]")},
      {FormPairs{}, "(\"parameters\",\"Just []\")", Text("[]")},
  };
  for (const Case& c : cases) {
    LogItem item = sampleItem();
    item.parameters = c.params;
    EXPECT_THAT(detailedLogLine(item), HasSubstr(c.inLine));
    // Index 7 is the parameters column; the row follows the column order of the SELECT in
    // WritePageLoadFixesLineAndRowWhenQueued.
    EXPECT_EQ(pageloadsRow(item)[7], c.column);
  }
  LogItem stateless = sampleItem();
  stateless.stateBefore.reset();
  stateless.stateAfter.reset();
  EXPECT_THAT(detailedLogLine(stateless), HasSubstr("(\"state\",\"Nothing\")"));
  // Indexes 3 and 4 are the states before and after. Both must be NULL when absent, while the
  // line, which holds just the earlier state, says "Nothing".
  EXPECT_EQ(pageloadsRow(stateless)[3], std::nullopt);
  EXPECT_EQ(pageloadsRow(stateless)[4], std::nullopt);
}

TEST(PageLoadRecord, RowKeepsRawTextsAndThreeStatesets) {
  LogItem item = sampleItem();
  auto row = pageloadsRow(item);
  ASSERT_EQ(row.size(), 10u);
  // The time is formatted text, but the statuses, session id and page text go into the row as they
  // are, without the quoting that the line gives them.
  EXPECT_EQ(row[0], "2011-03-05 11:20:30.5 CET");
  EXPECT_EQ(row[1], item.statusBefore);
  EXPECT_EQ(row[2], item.statusAfter);
  // The row keeps the character, ascension and day maps, each labelled by name. The request and
  // session maps, which the line does print, are left out.
  EXPECT_EQ(row[3], "[(\"character\",fromList [(\"c\",\"2\")]),(\"ascension\",fromList [(\"a\",\"3\")]),"
                    "(\"day\",fromList [(\"d\",\"4\")])]");
  EXPECT_EQ(row[4], "[(\"character\",fromList [(\"c\",\"2\")]),(\"ascension\",fromList [(\"a\",\"3\")]),"
                    "(\"day\",fromList [(\"d\",\"5\")])]");
  EXPECT_EQ(row[5], item.sessionId);
  EXPECT_EQ(row[6], "/adventure.php?snarfblat=1");
  EXPECT_EQ(row[8], "http://game.example/fight.php");
  EXPECT_EQ(row[9], item.pageText);
}

// A context whose log channel and log database are captured by the test.
class LogPageLoadTest : public ::testing::Test {
 protected:
  // Nothing opens a real log database here. The replaced withLogDatabase notes the file name as it
  // stands at the time of the call and keeps the action, so a test decides when, and on which
  // database, the action runs.
  void SetUp() override {
    setLogDirectory(dir_.path().string());  // the debug lines, never the working directory
    ref_ = makeLogOnlyContext(channel_);
    ref_.stateVar = std::make_shared<StateCell>();
    // The session id of a record comes from this cookie; RefusesBeforeQueueingAnything takes the
    // cookie away to see the call fail.
    ref_.connectionData.cookie = "PHPSESSID=abc123";
    ref_.sessionData.withLogDatabase = [this](const RefType& ref, DbAction action) {
      databaseNames_.push_back(logDatabaseName(ref));
      actions_.push_back(std::move(action));
    };
  }

  // The pointer is moved on into logPageLoad, so once the call returns, any share still counted
  // beside the caller's own belongs to something that was queued.
  void call(std::shared_ptr<const Params> params = nullptr) {
    logPageLoad(ref_, "before", sampleTime(), sampleState(), Uri::parse("/main.php"), std::move(params),
                Uri::parse("http://game.example/main.php"), "page", "after", sampleState());
  }

  // The log directory outlasts the fixture, so it is reset before the scratch directory goes away
  // and a later test cannot write there.
  void TearDown() override { setLogDirectory(""); }

  // Runs every queued log action.
  void runLogActions() {
    while (auto action = channel_->tryTake()) (*action)();
  }

  // Must stay above home_, whose initialiser reads the path: members are built in the order they
  // are declared.
  ScratchDir dir_;
  ScopedEnv home_{"ZORVANE_DIRECTORY", dir_.path().string()};
  LogChannel channel_ = std::make_shared<Channel<LogAction>>();
  RefType ref_;
  // Both vectors are filled by the replaced withLogDatabase, one entry each for a page load that
  // got as far as the database.
  std::vector<Text> databaseNames_;
  std::vector<DbAction> actions_;
};

TEST_F(LogPageLoadTest, QueuesTheRowAndTheLineForTheSessionsCharacterAndAscension) {
  ref_.stateVar->set(sampleState());
  const auto params = std::make_shared<const Params>(FormPairs{{"a", "1\""}, {"password", "s"}});
  call(params);
  // This is checked before any queued action runs. A count of 1 means that the line and the row
  // have their own printed text and do not keep the form's pairs alive.
  EXPECT_EQ(params.use_count(), 1) << "the record still holds the pairs";
  ASSERT_EQ(databaseNames_, std::vector<Text>{"Bob-3.ascension-log.sqlite3"});

  runLogActions();
  auto lines = test::readLines(dir_.path() / "logs" / "detailed" / "Bob-3-detailed.txt");
  ASSERT_EQ(lines.size(), 1u);
  // Reading the line back undoes the outer printing only. The values are still printed once, which
  // is why they are compared with showValue texts.
  auto pairs = readMaybe<std::vector<std::pair<Text, Text>>>(lines[0]);
  ASSERT_TRUE(pairs.has_value());
  // The id is the MD5 of the cookie's value alone, abc123, without the name PHPSESSID in front.
  EXPECT_EQ((*pairs)[4], std::make_pair(Text("session id"), showValue(md5Hex("abc123"))));
  EXPECT_EQ((*pairs)[2].second, showValue(Text("before")));
  // The quote in the value 1" is escaped, and the password keeps its name but loses its value. The
  // line puts "Just " in front of this text; the row holds it as it stands.
  const Text printedPairs = R"([("a","1\""),("password","")])";
  EXPECT_EQ((*pairs)[6], std::make_pair(Text("parameters"), "Just " + printedPairs));
  // The row takes the page text over; the line was printed from it first.
  EXPECT_EQ((*pairs)[8], std::make_pair(Text("page text"), showValue(Text("page"))));

  // The queued action inserts exactly one row.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The memory database starts empty, so the table has to be made before the action can insert
  // into it.
  sqlExec(db, kPageloadsCreateSql, {});
  actions_[0](db);
  auto rows =
      sqlQuery(db, "SELECT statusbefore, statusafter, requestedurl, parameters, pagetext FROM pageloads;", {});
  sqlite3_close(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SqlRow{Text("before"), Text("after"), Text("/main.php"), printedPairs, Text("page")}));
}

// A record built elsewhere goes out under the file name it is given, with the
// values the item held when it was handed over.
TEST_F(LogPageLoadTest, WritePageLoadFixesLineAndRowWhenQueued) {
  ref_.stateVar->set(sampleState());
  LogItem item = sampleItem();
  const Text line = detailedLogLine(item);
  const std::vector<std::optional<Text>> row = pageloadsRow(item);
  // The session belongs to Bob in ascension 3, yet the line must go to the name passed in and not
  // to one worked out from the session.
  writePageLoad(ref_, "Someone-7-detailed.txt", item);
  // Nothing has been written yet at this point. An action that kept a reference to the item, and
  // printed it when run, would show these changed texts.
  item.pageText = "changed after queueing";
  item.statusBefore = "changed";

  runLogActions();
  EXPECT_EQ(test::readLines(dir_.path() / "logs" / "detailed" / "Someone-7-detailed.txt"),
            std::vector<std::string>{line});
  ASSERT_EQ(actions_.size(), 1u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlExec(db, kPageloadsCreateSql, {});
  actions_[0](db);
  auto rows = sqlQuery(db,
                       "SELECT time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                       "requestedurl, parameters, retrievedurl, pagetext FROM pageloads;",
                       {});
  sqlite3_close(db);
  ASSERT_EQ(rows.size(), 1u);
  // The SELECT names all ten columns in the order of pageloadsRow, so the two rows compare value
  // by value, NULLs included.
  EXPECT_EQ(rows[0], SqlRow(row.begin(), row.end()));
}

// The files are named by the session's character and ascension as stored:
// another ascension gets its own log and database, a blank stays a blank.
TEST_F(LogPageLoadTest, EachCharacterAndAscensionHasItsOwnLogAndDatabase) {
  // The first two cases differ by ascension alone, and the third has Bob's ascension but another
  // name, so a file name built from just one of the two would make two records share a file.
  const std::vector<std::pair<Text, Text>> cases = {
      {"Bob", "3"}, {"Bob", "4"}, {"Sir Bob the 2nd", "3"}};
  for (const auto& [character, ascension] : cases) {
    GameState state = sampleState();
    state.session["character"] = character;
    state.session["ascension number"] = ascension;
    ref_.stateVar->set(state);
    call();
  }
  // All three calls are queued before the first action runs, and by then the state names Sir Bob.
  // Each line still reaches its own file only if its name was settled when it was queued.
  runLogActions();
  ASSERT_EQ(databaseNames_, (std::vector<Text>{"Bob-3.ascension-log.sqlite3", "Bob-4.ascension-log.sqlite3",
                                               "Sir Bob the 2nd-3.ascension-log.sqlite3"}));
  for (const auto& [character, ascension] : cases) {
    const auto file = dir_.path() / "logs" / "detailed" / (character + "-" + ascension + "-detailed.txt");
    EXPECT_EQ(test::readLines(file).size(), 1u) << file;
  }
}

// A page whose statuses come back late still has its record written before the
// record of the page loaded after it.
TEST_F(LogPageLoadTest, PageLogThreadsWriteInTheOrderThePagesWereLoaded) {
  ref_.stateVar->set(sampleState());
  // The records are made on other threads here, and the fixture's version would push into vectors
  // that have no lock, so the database part is turned into nothing.
  ref_.sessionData.withLogDatabase = [&](const RefType&, DbAction) {};
  // The statuses are handed over as functions, so their delay is spent while the record is being
  // made and not while the job is started. The path doubles as the page text, which tells the
  // lines apart later.
  auto job = [&](const char* path, std::chrono::milliseconds statusDelay) {
    auto j = std::make_shared<PageLoadJob>();
    j->ref = ref_;
    j->statusBefore = [statusDelay] {
      std::this_thread::sleep_for(statusDelay);
      return Text("before");
    };
    j->statusAfter = [] { return Text("after"); };
    j->time = sampleTime();
    j->requested = Uri::parse(path);
    j->retrieved = Uri::parse(path);
    j->pageText = path;
    return j;
  };
  // The first page's status takes 300 ms and the second's none. Records written as soon as they
  // were ready would come out in the wrong order.
  startPageLog(job("/first.php", std::chrono::milliseconds(300)));
  startPageLog(job("/second.php", std::chrono::milliseconds(0)));

  const auto logFile = dir_.path() / "logs" / "detailed" / "Bob-3-detailed.txt";
  std::vector<std::string> lines;
  // The threads only queue their lines; this loop writes them out on the test's thread. It tries
  // up to 200 times, 10 ms apart, so it waits at least two seconds if need be, well beyond the 300
  // ms delay.
  for (int i = 0; i < 200 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runLogActions();
    // The file does not exist until the first line has been written.
    if (std::filesystem::exists(logFile)) lines = test::readLines(logFile);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/first.php"), std::string::npos);
  EXPECT_NE(lines[1].find("/second.php"), std::string::npos);
}

TEST_F(LogPageLoadTest, RefusesBeforeQueueingAnything) {
  struct Case {
    const char* name;
    std::optional<GameState> state;
    std::optional<Text> cookie;
  };
  GameState noAscension = sampleState();
  noAscension.session.erase("ascension number");
  GameState noCharacter = sampleState();
  noCharacter.session.erase("character");
  GameState slashName = sampleState();
  // The character's name becomes part of the log and database file names, so a name with path
  // steps in it would point outside the log directories.
  slashName.session["character"] = "../../evil";
  const std::vector<Case> cases = {
      {"no state", std::nullopt, Text("PHPSESSID=abc123")},
      {"no ascension", noAscension, Text("PHPSESSID=abc123")},
      {"no character", noCharacter, Text("PHPSESSID=abc123")},
      {"no session id", sampleState(), std::nullopt},
      {"name leaving the directory", slashName, Text("PHPSESSID=abc123")},
  };
  // Each case spoils one thing and leaves the others good, so the refusal can be traced to that
  // one thing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ref_.stateVar->set(c.state);
    ref_.connectionData.cookie = c.cookie;
    EXPECT_ANY_THROW(call());
    // Neither half of the record may be left behind: with the row or the line already queued
    // before the throw, the log and the database would disagree.
    EXPECT_TRUE(actions_.empty());
    EXPECT_FALSE(channel_->tryTake().has_value());
  }
}

TEST_F(LogPageLoadTest, AnUnopenableDatabaseStillLeavesTheLine) {
  ref_.stateVar->set(sampleState());
  ref_.sessionData.withLogDatabase = [](const RefType&, DbAction) {
    throw std::runtime_error("cannot open");
  };
  // The failure reaches the caller, but by then the line is already in the queue. Asking for the
  // database first would lose the record from both places.
  EXPECT_THROW(call(), std::runtime_error);
  runLogActions();
  EXPECT_EQ(test::readLines(dir_.path() / "logs" / "detailed" / "Bob-3-detailed.txt").size(), 1u);
}

// The staged program against the fake game server: what a logged-in page
// load leaves in every file the program writes.
class PageLoadFilesTest : public ::testing::Test {
 protected:
  static constexpr const char* kCookieValue = "abc123def";

  void SetUp() override {
    test::GameFixture fixture;
    // A status the log viewer can read back.
    fixture.apiStatusOverride =
        R"({"status":{"playerid":"1234","name":"Zorvak","ascensions":2,"rollover":4321,)"
        R"("turnsplayed":"12345","turnsthisrun":7,)"
        R"("lastadv":{"name":"The Spooky Forest","link":"adventure.php?snarfblat=15"}},)"
        R"("inventory":{"1":3}})";
    // The answers and the saved session must be ready before the program starts, because it is
    // given this game address and home directory at launch.
    test::installGameFixture(game_, fixture);
    game_.serve("/account.php", test::FakeAnswer::page("<html>account saved</html>"));
    test::seedLoggedInSession(bundle_, game_.baseUri(), kCookieValue);
    proxy_ = std::make_unique<test::ProxyProcess>(
        bundle_, std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle_.home().string()},
                                                    {"ZORVANE_SERVER", game_.baseUrl()}});
  }

  // Returns the whole reply as it came, headers included, so the tests search it for a text
  // instead of comparing bodies.
  Bytes post(const std::string& target, const std::string& body) {
    return test::roundTrip(proxy_->port(), test::browserPost(target, body, Text("PHPSESSID=") + kCookieValue));
  }

  fs::path detailedLog() const { return bundle_.home() / "logs" / "detailed" / "Zorvak-3-detailed.txt"; }
  fs::path pageLogDb() const { return bundle_.home() / "logs" / "raw" / "Zorvak-3.ascension-log.sqlite3"; }
  // These logs lie in the bundle's resources folder, while the detailed log and the databases lie
  // under the home directory.
  fs::path textLog(const char* name) const { return bundle_.resources() / name; }

  // Every column of every pageloads row, joined; waits for `rows` rows.
  std::string pageloadsText(size_t rows) const {
    // The row is written some time after the reply, by another process, so the database is read
    // again and again for up to ten seconds. On a timeout the text so far is returned, and the
    // caller's own check then fails with something to show.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::string text;
      size_t count = 0;
      sqlite3* db = nullptr;
      // The file may not be there yet. Opening it read-only makes sure that the test never creates
      // it in the program's place.
      if (fs::exists(pageLogDb()) &&
          sqlite3_open_v2(pageLogDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The program may be writing at this very moment, so a locked database is waited for. An
        // SqlError, such as a table that does not exist yet, just leads to another try.
        sqlite3_busy_timeout(db, 2000);
        try {
          for (const SqlRow& row : sqlQuery(db, "SELECT * FROM pageloads;", {})) {
            ++count;
            for (const auto& value : row) text += value.value_or("NULL") + "\n";
          }
        } catch (const SqlError&) {
        }
      }
      // Runs on every path: SQLite wants a handle closed even when opening failed, and closing a
      // null one does nothing.
      sqlite3_close(db);
      if (count >= rows || std::chrono::steady_clock::now() > deadline) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until the file holds `text`.
  static bool waitForText(const fs::path& file, const std::string& text) {
    // Gives up after ten seconds and returns false, so a missing line fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test::readFile(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The proxy is declared last and so destroyed first, while the game server and the bundle's
  // files still exist.
  test::FakeGameServer game_;
  test::StagedBundle bundle_;
  std::unique_ptr<test::ProxyProcess> proxy_;
};

// Password-like fields x every file: the program shows each with an empty
// value wherever it writes pairs, while the game gets them whole.
TEST_F(PageLoadFilesTest, NoPasswordReachesAnyFile) {
  // The names cover a plain field, words in front of "password", and two other spellings in
  // capitals, so masking that matched just the exact lower-case name would fail.
  const std::vector<std::string> names = {"password", "newpassword", "oldpassword", "confirm_Password",
                                          "PASSWORD"};
  std::string body = "action=change";
  // Every field gets its own value, Secret0Value to Secret4Value, so a leak can be traced to its
  // field.
  for (size_t i = 0; i < names.size(); ++i) body += "&" + names[i] + "=Secret" + std::to_string(i) + "Value";
  ASSERT_THAT(post("/account.php", body), HasSubstr("account saved"));

  const auto posted = game_.requestsFor("/account.php");
  ASSERT_FALSE(posted.empty());
  // "newpassword" is the second name, index 1, so this is its value. The game must receive it
  // unmasked, or changing a password through the program would not work.
  EXPECT_THAT(posted.back().body, HasSubstr("newpassword=Secret1Value"));
  // The waits come before any search for the secrets: a file not yet written holds no password
  // either, and the test would pass without having looked at anything.
  ASSERT_TRUE(waitForText(detailedLog(), "account.php"));
  const std::string rows = pageloadsText(1);
  ASSERT_THAT(rows, HasSubstr("account.php"));
  ASSERT_TRUE(waitForText(textLog("debug-log.txt"), "handlereq: got uri: /account.php"));
  ASSERT_TRUE(waitForText(textLog("files-downloaded.txt"), "account.php"));
  const Bytes viewer = test::roundTrip(
      proxy_->port(), test::browserGet("/custom-logs?which=Zorvak-3", Text("PHPSESSID=") + kCookieValue));
  ASSERT_THAT(viewer, HasSubstr("<html><pre>")) << viewer;
  // Has to be taken before the reset below, after which there is no process object left to ask.
  const std::string console = proxy_->console() + proxy_->errors();
  proxy_.reset();  // every queued line written

  const std::map<std::string, std::string> files = {
      {"console", console},
      {"debug-log.txt", test::readFile(textLog("debug-log.txt"))},
      {"http-log.txt", test::readFile(textLog("http-log.txt"))},
      {"files-downloaded.txt", test::readFile(textLog("files-downloaded.txt"))},
      {"timing-log.txt", test::readFile(textLog("timing-log.txt"))},
      {"lua-log.txt", test::readFile(textLog("lua-log.txt"))},
      {"detailed log", test::readFile(detailedLog())},
      {"pageloads", rows},
      {"viewer", viewer},
  };
  for (const auto& [file, text] : files) {
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_THAT(text, Not(HasSubstr("Secret" + std::to_string(i) + "Value"))) << file << " " << names[i];
    }
  }
  // The fields themselves are there, emptied, so the check above saw them.
  for (const std::string& name : names) {
    // The detailed log is not searched for this text, because its second printing puts backslashes
    // before the quotes and the plain form would not be found.
    const std::string shown = "(\"" + name + "\",\"\")";
    EXPECT_THAT(files.at("debug-log.txt"), HasSubstr(shown)) << name;
    EXPECT_THAT(files.at("files-downloaded.txt"), HasSubstr(shown)) << name;
    EXPECT_THAT(files.at("pageloads"), HasSubstr(shown)) << name;
  }
}

// Logs, databases and the directories the program makes for them are the
// player's alone.
TEST_F(PageLoadFilesTest, LogsAndDatabasesAreReadableByTheirOwnerOnly) {
  ASSERT_THAT(post("/account.php", "action=change"), HasSubstr("account saved"));
  ASSERT_TRUE(waitForText(detailedLog(), "account.php"));
  ASSERT_THAT(pageloadsText(1), HasSubstr("account.php"));
  // Stopping the program first means that the files are looked at in their final state.
  proxy_.reset();
  for (const fs::path& dir : {bundle_.home() / "logs", bundle_.home() / "logs" / "detailed",
                              bundle_.home() / "logs" / "raw"}) {
    // The mask leaves the nine ordinary permission bits. For a directory the owner needs all
    // three, since without the execute bit it could not be entered.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  std::vector<fs::path> files = {textLog("debug-log.txt"), textLog("http-log.txt"),
                                 textLog("files-downloaded.txt"), textLog("timing-log.txt")};
  for (const auto& entry : fs::recursive_directory_iterator(bundle_.home() / "logs")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(bundle_.home() / "state")) {
    // State files the program wrote (it rewrites them on every save).
    if (entry.path().extension() == ".state") files.push_back(entry.path());
  }
  // Four text logs, the detailed log, the database and at least one state file make seven. Without
  // this check, a run that wrote too little would pass the loop below with hardly a file tested.
  ASSERT_GE(files.size(), 7u);
  for (const fs::path& file : files) {
    // Exactly read and write for the owner, 0600 in octal; a file that had gained an execute bit
    // would fail as well.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
}

// A huge form reaches the game whole, but the log lines show only a few KB
// of it, with a note of how much they left out.
TEST_F(PageLoadFilesTest, AHugeFormIsCutInTheLogLinesOnly) {
  // Two MiB are 2,097,152 characters, about ten times the size limit checked at the end, so one
  // uncut copy in a log is enough to fail.
  const std::string blob(2 * 1024 * 1024, 'b');
  ASSERT_THAT(post("/account.php", "action=change&blob=" + blob), HasSubstr("account saved"));
  const auto posted = game_.requestsFor("/account.php");
  ASSERT_FALSE(posted.empty());
  // The form must arrive whole, so the cutting may touch the logged text but not the request that
  // is passed on.
  EXPECT_THAT(posted.back().body, HasSubstr(blob));
  ASSERT_TRUE(waitForText(textLog("debug-log.txt"), "handlereq: got uri: /account.php"));
  proxy_.reset();
  for (const char* name : {"debug-log.txt", "http-log.txt", "files-downloaded.txt"}) {
    const std::string text = test::readFile(textLog(name));
    EXPECT_THAT(text, HasSubstr(" more characters left out)")) << name;
    // The limit is on the whole file and not on one line, so it also catches a form that is logged
    // in many pieces.
    EXPECT_LT(text.size(), 200000u) << name;
  }
}

}  // namespace
}  // namespace zv

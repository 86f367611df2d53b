// State loading and saving against an in-process game (CannedGame): which pages
// are fetched, which files are read and written, what the console shows, and
// what the state database receives.
#include "State/Loading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "GrV/Util.h"
#include "State/Model.h"
#include "ZorvaneServer/Databases.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Session files and tables are named by the MD5 of the cookie's value, not by the value itself:
// "session-" with the hash for the file, "session_" with the hash for the table.
const Text kSessionId = md5Hex("abc123");  // the CannedGame's cookie

// Returns the raw text, for checks on the exact format down to the final newline. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class StateLoadingTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    char pattern[] = "/tmp/zv-statetest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    setenv("ZORVANE_DIRECTORY", base_.c_str(), 1);
    stateDir_ = getDirectory("state");
    game_.pane.name = "Bob";
    game_.pane.turnsplayed = 1500;
    game_.pane.turnsthisrun = 500;
    game_.pane.rollover = 77;
    game_.sheet.ascensions = 2;  // ascension 3
    game_.sheet.daysThisRun = 7;
    game_.api.name = "Bob";
    game_.api.ascensions = 2;
    game_.api.rollover = 77;
    canned_ = test::CannedGame::create();
    test::installGameFixture(canned_->sink(), game_);
    ref_ = canned_->context();
    ref_.connectionData.characterName = "Bob";
    ref_.sessionData.withStateDatabase = [this](const RefType&, DbAction action) {
      queued_.push_back(std::move(action));
    };
    stateFiles_ = std::make_unique<StateFileCache>();
    parts_.stateFiles = stateFiles_.get();
    parts_.stateSaves = &saves_;
    ref_.parts = &parts_;
  }

  void TearDown() override {
    // Connections are closed before their files are removed. A test that closes one itself must
    // also take it out of open_, or it would be closed twice here.
    for (sqlite3* db : open_) sqlite3_close(db);
    unsetenv("ZORVANE_DIRECTORY");
    fs::remove_all(base_);
  }

  // The session file, char, ascension and day files of a session that needs
  // no fetch, written as the program writes them (so the cache knows them).
  void writeKnownSession() {
    StateFileCache* cache = stateFiles_.get();
    writeStateFile("session-" + kSessionId + ".state",
                   {{"character", "Bob"}, {"pwd", "0123456789abcdef0123456789abcdef"},
                    {"ascension number", "3"}, {"day", "7"}, {"mine", "kept"}},
                   cache);
    writeStateFile("char-Bob.state", {{"setting", "on"}}, cache);
    writeStateFile("ascension-Bob-3.state", {{"path", "hardcore"}}, cache);
    writeStateFile("day-Bob-3-7.state", {{"fight.round", "2"}, {"turn", "x"}}, cache);
    // Neighbours that must not be read.
    writeStateFile("ascension-Bob-2.state", {{"wrong", "1"}}, cache);
    writeStateFile("day-Bob-3-6.state", {{"wrong", "1"}}, cache);
  }

  // The names of the files opened in `dir` while `body` runs; unless told to
  // keep what is cached, starting with a new cache: the files it reads.
  std::multiset<std::string> filesOpenedDuring(const std::string& dir, const std::function<void()>& body,
                                               bool keepCache = false) {
    if (!keepCache) {
      stateFiles_ = std::make_unique<StateFileCache>();
      parts_.stateFiles = stateFiles_.get();
    }
    int fd = inotify_init1(IN_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
    body();
    std::multiset<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) names.insert(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    close(fd);
    return names;
  }

  // Keeps the console output in console_ for later checks. The capture is ended on the error path
  // too, because GoogleTest allows only one at a time and the next one would abort. The state is
  // returned but not put into stateVar; a test that saves afterwards has to set it.
  GameState loadQuietly() {
    testing::internal::CaptureStdout();
    std::optional<GameState> state;
    try {
      state = loadCharacterState(ref_);
    } catch (...) {
      console_ = testing::internal::GetCapturedStdout();
      throw;
    }
    console_ = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(state.has_value());
    return state.value_or(GameState{});
  }

  // Captures like loadQuietly, also when the save throws. The files are written on return, but the
  // tables change only when the queued action runs.
  void saveQuietly() {
    testing::internal::CaptureStdout();
    try {
      saveState(ref_);
    } catch (...) {
      console_ = testing::internal::GetCapturedStdout();
      throw;
    }
    console_ = testing::internal::GetCapturedStdout();
  }

  // A database of the test's own, standing in for the worker's connection,
  // with notes of its own: a connection opened at the address of a closed
  // one starts knowing nothing, as a worker's new connection does.
  sqlite3* testDatabase() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((base_ + "/state/test.sqlite3").c_str(), &db), SQLITE_OK);
    open_.push_back(db);
    notes_.insert_or_assign(db, std::make_unique<ConnectionNotes>());
    return db;
  }

  // Runs (and forgets) every queued database action, on this thread, as the
  // worker of `db` would.
  void runQueued(sqlite3* db) {
    testing::internal::CaptureStdout();
    for (auto& action : queued_) action(DbHandle(db, notes_.at(db).get()));
    queued_.clear();
    console_ = testing::internal::GetCapturedStdout();
  }

  // A table name cannot be a bound parameter, so it is joined into the statement; the names come
  // from the tests. Both columns are expected to be non-null.
  static StateMap table(sqlite3* db, const Text& name) {
    StateMap map;
    for (const auto& row : sqlQuery(db, "SELECT name, value FROM " + name + ";", {})) map[*row[0]] = *row[1];
    return map;
  }

  // Sorted by name, so that tests can compare with ElementsAre.
  static std::vector<Text> tables(sqlite3* db) {
    std::vector<Text> names;
    for (const auto& row : sqlQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;", {}))
      names.push_back(*row[0]);
    return names;
  }

  std::vector<std::string> consoleLines() const {
    std::vector<std::string> out;
    std::istringstream in(console_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string base_;
  std::string stateDir_;
  test::GameFixture game_;
  std::shared_ptr<test::CannedGame> canned_;
  RefType ref_;
  std::unique_ptr<StateFileCache> stateFiles_;
  StateSaves saves_;
  ProgramParts parts_;
  std::vector<DbAction> queued_;
  std::vector<sqlite3*> open_;
  std::map<sqlite3*, std::unique_ptr<ConnectionNotes>> notes_;
  std::string console_;
};

// The neighbouring ascension and day files stay closed because names are built from the session's
// exact numbers and not searched for. The one queued action is the background pass on the tables.
TEST_F(StateLoadingTest, KnownSessionLoadsFourFilesWithoutFetchAndQueuesOneAction) {
  writeKnownSession();
  GameState state;
  auto opened = filesOpenedDuring(stateDir_, [&] { state = loadQuietly(); });
  EXPECT_THAT(opened, UnorderedElementsAre("session-" + kSessionId + ".state", "char-Bob.state",
                                           "ascension-Bob-3.state", "day-Bob-3-7.state"));
  EXPECT_TRUE(canned_->requests().empty());
  EXPECT_EQ(queued_.size(), 1u);
  EXPECT_EQ(console_, "");
  EXPECT_TRUE(state.request.empty());
  EXPECT_EQ(state.session.at("mine"), "kept");
  EXPECT_EQ(state.character, (StateMap{{"setting", "on"}}));
  EXPECT_EQ(state.ascension, (StateMap{{"path", "hardcore"}}));
  EXPECT_EQ(state.day, (StateMap{{"fight.round", "2"}, {"turn", "x"}}));
}

// Files that did not change since the program read or wrote them are not read
// again: a load and a save of an unchanged state open no state file.
TEST_F(StateLoadingTest, UnchangedFilesAreNotReadAgain) {
  writeKnownSession();
  ref_.stateVar->set(loadQuietly());
  auto opened = filesOpenedDuring(stateDir_, [&] {
    // The answer has to be complete although no file is opened, so the sets come from the
    // program's cached copies.
    EXPECT_EQ(loadQuietly().day, (StateMap{{"fight.round", "2"}, {"turn", "x"}}));
    saveQuietly();
  }, true);
  EXPECT_TRUE(opened.empty()) << opened.size() << " files opened";
  setState(*ref_.stateVar, "day", "turn", "y");
  opened = filesOpenedDuring(stateDir_, [&] { saveQuietly(); }, true);
  // Only the changed file is written (its temporary file), none is read.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(readFile(stateDir_ + "day-Bob-3-7.state"), "fromList [(\"fight.round\",\"2\"),(\"turn\",\"y\")]\n");
}

// A session without a file is built from the game's pages. The day map decides about the character
// sheet: with a file for turn 1000 and rollover 77 the day is known, and without one the sheet is
// fetched and the file written.
TEST_F(StateLoadingTest, FreshSessionFetchesPaneTwiceAndDayDataOnce) {
  struct Case {
    bool daymapExists;
    size_t sheetFetches;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daymapExists);
    // Removing the directory also removes the session file of the previous case, so this one
    // starts as a new session again.
    fs::remove_all(stateDir_);
    canned_->clear();
    const Text daymap = "daymap-Bob-1000-77.state";
    if (c.daymapExists) writeStateFile(daymap, {{"ascension number", "3"}, {"day", "7"}});
    GameState state = loadQuietly();
    // The number of pane fetches does not depend on the day map file. Deriving only the day takes
    // one of them, as the save test that removes "day" shows.
    EXPECT_EQ(canned_->requestCount("/charpane.php"), 3u);
    EXPECT_EQ(canned_->requestCount("/charsheet.php"), c.sheetFetches);
    std::vector<std::string> expected = {"State file session-" + kSessionId + ".state does not already exist.",
                                         "Retrieving session data...", "retrieved name=Bob", "retrieved pwd=",
                                         "Retrieving day data..."};
    if (!c.daymapExists) {
      expected.push_back("State file " + daymap + " does not already exist.");
      expected.push_back("retrieved asc=3 day=7");
    }
    expected.push_back("State file char-Bob.state does not already exist.");
    expected.push_back("State file ascension-Bob-3.state does not already exist.");
    expected.push_back("State file day-Bob-3-7.state does not already exist.");
    EXPECT_EQ(consoleLines(), expected);
    // The line "retrieved pwd=" must end there: the hash belongs in the session set and not on the
    // console.
    EXPECT_THAT(console_, Not(HasSubstr(game_.pane.pwdhash)));
    EXPECT_EQ(state.session, (StateMap{{"ascension number", "3"}, {"character", "Bob"}, {"day", "7"},
                                       {"pwd", game_.pane.pwdhash}}));
    // Whether the load read the day map or wrote it, the file ends with the same two values.
    EXPECT_EQ(readStateFile(daymap), (StateMap{{"ascension number", "3"}, {"day", "7"}}));
    // Loading writes no session file; the next save does.
    EXPECT_FALSE(fs::exists(stateDir_ + "session-" + kSessionId + ".state"));
  }
}

// Without a character the session file is not trusted in part: the whole set is built anew, so "x"
// goes even though the day and ascension beside it would have been usable.
TEST_F(StateLoadingTest, SessionFileWithoutCharacterLosesItsOtherKeys) {
  writeStateFile("session-" + kSessionId + ".state", {{"x", "1"}, {"day", "7"}, {"ascension number", "3"}});
  GameState state = loadQuietly();
  EXPECT_EQ(state.session.count("x"), 0u);
  EXPECT_EQ(state.session.at("character"), "Bob");
  EXPECT_EQ(state.session.at("day"), "7");
}

TEST_F(StateLoadingTest, LoadFailures) {
  struct Case {
    const char* what;
    std::function<void(StateLoadingTest&)> arrange;
    // Tells whether the failure comes before or after the first state file is opened. A missing
    // session id or character name must stop the load before it reads anything.
    bool readsFiles;
  } cases[] = {
      {"no session id", [](StateLoadingTest& t) { t.ref_.connectionData.cookie = "other=1"; }, false},
      {"no character name", [](StateLoadingTest& t) {
         // Puts in the real wrapper, around an opener that drops its action, so that the character
         // name is needed to choose the database while none is opened.
         t.ref_.sessionData.withStateDatabase = withStateDatabase([](const Text&, DbAction) {});
         t.ref_.connectionData.characterName.reset();
       }, false},
      {"day-map file without ascension number", [](StateLoadingTest& t) {
         // The session lacks its day and ascension, so the load turns to the day map, and that
         // file has only the day.
         writeStateFile("session-" + kSessionId + ".state", {{"character", "Bob"}, {"pwd", "p"}});
         writeStateFile("daymap-Bob-1000-77.state", {{"day", "7"}});
       }, true},
      {"logged out", [](StateLoadingTest& t) {
         // A session without a character forces a fetch, which then meets the logged-out answer.
         writeStateFile("session-" + kSessionId + ".state", {{"x", "1"}});
         test::installLoggedOut(t.canned_->sink(), {"/charpane.php"});
       }, true},
      {"unreadable session file", [](StateLoadingTest& t) {
         std::ofstream(t.stateDir_ + "session-" + kSessionId + ".state") << "fromList [(\"a\",";
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(stateDir_);
    stateDir_ = getDirectory("state");
    writeKnownSession();
    // A new context and a newly installed fixture undo what the previous case did to the cookie,
    // the name or the pages. They must come before arrange, which spoils them again.
    ref_ = canned_->context();
    ref_.connectionData.characterName = "Bob";
    test::installGameFixture(canned_->sink(), game_);
    c.arrange(*this);
    // The exception is caught inside the body, so the opened files are still collected afterwards.
    std::multiset<std::string> opened = filesOpenedDuring(stateDir_, [&] { EXPECT_ANY_THROW(loadQuietly()); });
    EXPECT_EQ(!opened.empty(), c.readsFiles);
  }
}

TEST_F(StateLoadingTest, SaveNamesFilesAndTablesByCharacterAscensionAndDay) {
  writeKnownSession();
  ref_.stateVar->set(loadQuietly());
  // Drops the background pass that the load queued. What remains is the save's own action, which
  // is why no daymap table appears below.
  queued_.clear();
  setState(*ref_.stateVar, "ascension", "new", "value");
  // The request set lives for one request, so this value must turn up in no file and no table.
  setState(*ref_.stateVar, "request", "never", "stored");
  saveQuietly();
  EXPECT_EQ(readStateFile("ascension-Bob-3.state"), (StateMap{{"new", "value"}, {"path", "hardcore"}}));
  EXPECT_EQ(readFile(stateDir_ + "day-Bob-3-7.state"), "fromList [(\"fight.round\",\"2\"),(\"turn\",\"x\")]\n");
  EXPECT_EQ(readStateFile("char-Bob.state"), (StateMap{{"setting", "on"}}));
  EXPECT_EQ(readStateFile("session-" + kSessionId + ".state").at("mine"), "kept");
  // One action carries the sets for all four tables.
  ASSERT_EQ(queued_.size(), 1u);
  sqlite3* db = testDatabase();
  runQueued(db);
  EXPECT_THAT(tables(db), ElementsAre("ascension_3", "character", "day_3_7", "session_" + kSessionId));
  EXPECT_EQ(table(db, "ascension_3"), (StateMap{{"new", "value"}, {"path", "hardcore"}}));
  EXPECT_EQ(table(db, "session_" + kSessionId).at("mine"), "kept");
  EXPECT_EQ(table(db, "day_3_7").size(), 2u);
}

// The session file is written first, bad value included, and only then are the values checked that
// name the other files and tables. A text such as "3; DROP TABLE character" would end up inside a
// table name, which cannot be bound, so anything but a whole number is refused.
TEST_F(StateLoadingTest, SaveWithUnusableSessionValuesWritesOnlyTheSessionFile) {
  struct Case {
    const char* key;
    std::optional<Text> value;  // absent: removed
  } cases[] = {{"day", std::nullopt},
               {"day", Text("seven")},
               {"character", std::nullopt},
               {"ascension number", Text("3; DROP TABLE character")},
               {"ascension number", Text("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fs::remove_all(stateDir_);
    writeKnownSession();
    ref_.stateVar->set(loadQuietly());
    queued_.clear();
    // With the file gone, its return would show that the save went on after the error.
    fs::remove(stateDir_ + "char-Bob.state");
    if (c.value) setState(*ref_.stateVar, "session", c.key, *c.value);
    else unsetState(*ref_.stateVar, "session", c.key);
    setState(*ref_.stateVar, "character", "changed", "1");
    EXPECT_THROW(saveQuietly(), UserError);
    StateMap session = readStateFile("session-" + kSessionId + ".state");
    EXPECT_EQ(session.count(c.key), c.value ? 1u : 0u);
    EXPECT_FALSE(fs::exists(stateDir_ + "char-Bob.state"));
    EXPECT_TRUE(queued_.empty());
  }
  // With "day" removed, the next load derives it again from the day-map file.
  fs::remove_all(stateDir_);
  writeKnownSession();
  writeStateFile("daymap-Bob-1000-77.state", {{"ascension number", "3"}, {"day", "7"}});
  ref_.stateVar->set(loadQuietly());
  unsetState(*ref_.stateVar, "session", "day");
  // This failing save is what takes "day" out of the session file, as that file is written before
  // the check.
  EXPECT_THROW(saveQuietly(), UserError);
  canned_->clear();
  GameState state = loadQuietly();
  EXPECT_EQ(state.session.at("day"), "7");
  // The pane is needed for the turn and rollover that name the day map file. That file has the
  // day, so the sheet is not fetched.
  EXPECT_EQ(canned_->requestCount("/charpane.php"), 1u);
  EXPECT_EQ(canned_->requestCount("/charsheet.php"), 0u);
}

// A file mirrors its set exactly, while a table only gains or updates rows. The three saves are
// queued before any of them runs, so the value "last" has to be remembered past the save that no
// longer contains the key.
TEST_F(StateLoadingTest, RemovedKeysStayInTheTablesWithTheirLastValue) {
  writeKnownSession();
  ref_.stateVar->set(loadQuietly());
  sqlite3* db = testDatabase();
  setState(*ref_.stateVar, "day", "gone", "first");
  saveQuietly();
  setState(*ref_.stateVar, "day", "gone", "last");
  saveQuietly();
  unsetState(*ref_.stateVar, "day", "gone");
  saveQuietly();
  runQueued(db);
  EXPECT_EQ(readStateFile("day-Bob-3-7.state").count("gone"), 0u);
  EXPECT_EQ(table(db, "day_3_7").at("gone"), "last");
}

// A file that already holds its set is not replaced (same inode), one that
// changed is; the tables get every set either way.
TEST_F(StateLoadingTest, SaveLeavesFilesThatHoldTheirSetAndQueuesTheTables) {
  writeKnownSession();
  ref_.stateVar->set(loadQuietly());
  sqlite3* db = testDatabase();
  saveQuietly();
  runQueued(db);
  // A state file is replaced through a temporary file, which gives it a new inode. An equal inode
  // therefore shows that the file was left alone, which its contents could not.
  auto inode = [&](const char* name) {
    struct stat info {};
    EXPECT_EQ(::stat((stateDir_ + name).c_str(), &info), 0) << name;
    return info.st_ino;
  };
  const auto charBefore = inode("char-Bob.state");
  const auto dayBefore = inode("day-Bob-3-7.state");
  setState(*ref_.stateVar, "day", "turn", "changed");
  saveQuietly();
  EXPECT_EQ(inode("char-Bob.state"), charBefore);
  EXPECT_NE(inode("day-Bob-3-7.state"), dayBefore);
  EXPECT_EQ(readStateFile("day-Bob-3-7.state").at("turn"), "changed");
  // The table action is queued even when only one file had to change.
  ASSERT_EQ(queued_.size(), 1u);
  runQueued(db);
  EXPECT_EQ(table(db, "day_3_7").at("turn"), "changed");
  EXPECT_EQ(table(db, "character"), readStateFile("char-Bob.state"));
}

// Saving never depends on reading: a state file that cannot be read at save
// time is replaced, and the save goes on to the other files and the tables.
TEST_F(StateLoadingTest, AStateFileThatCannotBeReadIsReplacedBySaving) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    bool needsNonRoot;
  } cases[] = {
      {"a symlink to itself", [](const std::string& path) {
         // The link's target is its own name, relative to its directory, so opening it fails
         // however often it is followed, and for root too.
         fs::remove(path);
         fs::create_symlink(fs::path(path).filename(), path);
       }, false},
      {"no read permission", [](const std::string& path) { ::chmod(path.c_str(), 0200); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads every file
    fs::remove_all(stateDir_);
    writeKnownSession();
    ref_.stateVar->set(loadQuietly());
    queued_.clear();
    const std::string path = stateDir_ + "char-Bob.state";
    c.spoil(path);
    // Only the day set changes. The character file is written again because it cannot be compared
    // with its set, not because that set is new.
    setState(*ref_.stateVar, "day", "turn", "after");
    saveQuietly();
    // The link itself has to be replaced by a regular file; writing through it would fail.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(readStateFile("char-Bob.state"), (StateMap{{"setting", "on"}}));
    EXPECT_EQ(readStateFile("day-Bob-3-7.state").at("turn"), "after");
    EXPECT_EQ(queued_.size(), 1u);
  }
}

TEST_F(StateLoadingTest, AFailedCommitLeavesNoTransactionOpenForTheNextSave) {
  writeKnownSession();
  ref_.stateVar->set(loadQuietly());
  sqlite3* db = testDatabase();
  saveQuietly();
  runQueued(db);  // the tables exist

  // Another connection reads the file and holds its lock: the save's COMMIT is refused.
  sqlite3* reader = testDatabase();
  // BEGIN takes no lock by itself. The SELECT after it takes the read lock, which is then held
  // until this connection commits.
  sqlExec(reader, "BEGIN;", {});
  sqlQuery(reader, "SELECT count(*) FROM day_3_7;", {});
  setState(*ref_.stateVar, "day", "lost", "1");
  saveQuietly();
  testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(queued_.at(0)(db));
  testing::internal::GetCapturedStdout();
  queued_.clear();
  // Non-zero means autocommit is on and no transaction is open. If the refused one had stayed
  // open, the BEGIN of the next save would fail.
  EXPECT_NE(sqlite3_get_autocommit(db), 0) << "a transaction was left open";
  sqlExec(reader, "COMMIT;", {});

  // The next save lands whole, the earlier value with it.
  setState(*ref_.stateVar, "day", "next", "2");
  saveQuietly();
  runQueued(db);
  StateMap day = table(db, "day_3_7");
  EXPECT_EQ(day.at("lost"), "1");
  EXPECT_EQ(day.at("next"), "2");
}

// Another program (the player's sqlite3, a viewer) holds the write lock for a
// while: the save waits it out and lands; nothing fails on the console.
TEST_F(StateLoadingTest, ASaveWaitsForAnotherConnectionsWriteLockAndLands) {
  auto states = makeStateDatabases();
  ref_.sessionData.withStateDatabase = withStateDatabase(databaseOpener(states));
  writeKnownSession();
  testing::internal::CaptureStdout();
  ref_.stateVar->set(loadCharacterState(ref_));
  saveState(ref_);  // opens the database, creates the tables
  std::promise<void> created;
  states->queue("character-Bob.state.sqlite3", [&](sqlite3*) { created.set_value(); });
  ASSERT_EQ(created.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  sqlite3* other = testDatabase();
  sqlite3_close(other);
  open_.pop_back();
  ASSERT_EQ(sqlite3_open((stateDir_ + "character-Bob.state.sqlite3").c_str(), &other), SQLITE_OK);
  open_.push_back(other);
  sqlExec(other, "BEGIN IMMEDIATE;", {});
  sqlExec(other, "INSERT OR REPLACE INTO character(name, value) VALUES('other', 'program');", {});
  setState(*ref_.stateVar, "day", "turn", "while locked");
  saveState(ref_);
  std::thread releaser([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sqlExec(other, "COMMIT;", {});
  });
  std::vector<StateMap> seen;
  std::promise<void> done;
  states->queue("character-Bob.state.sqlite3", [&](sqlite3* db) {
    seen.push_back(table(db, "day_3_7"));
    done.set_value();
  });
  const bool finished = done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  releaser.join();
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("turn"), "while locked");
  EXPECT_THAT(console, Not(HasSubstr("db action error")));
  EXPECT_THAT(console, Not(HasSubstr("db exception")));
  EXPECT_EQ(pendingStateWrites(ref_).tables, 0u);
}

// A write that fails keeps its sets for the next save's action, which writes
// them even when nothing changed since, and a key removed in between keeps
// the value it had, as if the failed write had gone through.
TEST_F(StateLoadingTest, AFailedTableWriteIsRetriedByTheNextSave) {
  writeKnownSession();
  ref_.stateVar->set(loadQuietly());
  sqlite3* db = testDatabase();  // no busy timeout: a lock fails the write at once
  saveQuietly();
  runQueued(db);

  sqlite3* other = testDatabase();
  sqlExec(other, "BEGIN IMMEDIATE;", {});
  setState(*ref_.stateVar, "day", "kept", "from the failed save");
  saveQuietly();
  testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(queued_.at(0)(db));
  testing::internal::GetCapturedStdout();
  queued_.clear();
  EXPECT_NE(sqlite3_get_autocommit(db), 0) << "a transaction was left open";
  // Session, character, ascension and day: the sets of the failed action are all held for the next
  // one.
  EXPECT_EQ(pendingStateWrites(ref_).tables, 4u);
  sqlExec(other, "COMMIT;", {});

  // The key leaves the state while its value is still waiting to be written. The pending sets
  // therefore have to be merged with the new ones and not replaced by them.
  unsetState(*ref_.stateVar, "day", "kept");
  saveQuietly();
  saveQuietly();  // the same sets again
  // Two saves queue two actions. The first to run writes what is pending, and the second must cope
  // with finding nothing left.
  ASSERT_EQ(queued_.size(), 2u);
  runQueued(db);
  EXPECT_EQ(table(db, "day_3_7").at("kept"), "from the failed save");
  EXPECT_EQ(table(db, "day_3_7").at("turn"), "x");
  EXPECT_EQ(pendingStateWrites(ref_).tables, 0u);
}

// A save writes only the pairs its tables lack, yet the tables always end as
// if every pair had been written: whatever another connection changed, or
// whatever happened while the connection was closed, is written again.
TEST_F(StateLoadingTest, SavesWriteOnlyWhatTheTablesLack) {
  struct Case {
    const char* what;
    // The connection is passed by reference, so that a case can close it and put a new one in its
    // place.
    std::function<void(StateLoadingTest& t, sqlite3*& db)> between;  // between two saves of one state
    // The exact number of rows, or -1 where it is only required that something was written.
    int rowsWritten;
    StateMap day;  // the day table afterwards
  } cases[] = {
      {"nothing changed", [](StateLoadingTest&, sqlite3*&) {}, 0, {{"fight.round", "2"}, {"turn", "x"}}},
      {"one value changed", [](StateLoadingTest& t, sqlite3*&) { setState(*t.ref_.stateVar, "day", "turn", "y"); },
       1, {{"fight.round", "2"}, {"turn", "y"}}},
      {"another connection changed a row",
       [](StateLoadingTest& t, sqlite3*&) {
         // The change must come through a second connection. The saving connection then has to
         // notice that what it remembers of the table may no longer hold.
         sqlExec(t.testDatabase(), "UPDATE day_3_7 SET value = 'theirs' WHERE name = 'turn';", {});
       },
       -1, {{"fight.round", "2"}, {"turn", "x"}}},
      {"another connection deleted the rows and a table",
       [](StateLoadingTest& t, sqlite3*&) {
         sqlite3* other = t.testDatabase();
         sqlExec(other, "DELETE FROM day_3_7;", {});
         sqlExec(other, "DROP TABLE character;", {});
       },
       -1, {{"fight.round", "2"}, {"turn", "x"}}},
      {"rows deleted while the connection was closed",
       [](StateLoadingTest& t, sqlite3*& db) {
         sqlite3_close(db);
         // Taken off the list by value, as TearDown and the next case close whatever open_ still
         // holds.
         t.open_.erase(std::find(t.open_.begin(), t.open_.end(), db));
         sqlite3* other = t.testDatabase();
         sqlExec(other, "DELETE FROM day_3_7;", {});
         sqlite3_close(other);
         t.open_.pop_back();
         db = t.testDatabase();
       },
       -1, {{"fight.round", "2"}, {"turn", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old connections go before the directory does, so the next case starts with an empty
    // database file.
    for (sqlite3* db : open_) sqlite3_close(db);
    open_.clear();
    fs::remove_all(stateDir_);
    writeKnownSession();
    ref_.stateVar->set(loadQuietly());
    queued_.clear();
    sqlite3* db = testDatabase();
    saveQuietly();
    runQueued(db);
    c.between(*this, db);
    saveQuietly();
    // The counter covers a connection's whole life, so only the difference belongs to the second
    // save. It is read after between, which may have put in a new connection whose count starts
    // again.
    const int before = sqlite3_total_changes(db);
    runQueued(db);
    const int written = sqlite3_total_changes(db) - before;
    if (c.rowsWritten >= 0) {
      EXPECT_EQ(written, c.rowsWritten);
    } else {
      EXPECT_GT(written, 0);
    }
    EXPECT_EQ(table(db, "day_3_7"), c.day);
    EXPECT_EQ(table(db, "character"), (StateMap{{"setting", "on"}}));
    EXPECT_EQ(table(db, "session_" + kSessionId).at("mine"), "kept");
  }
}

// The background pass of a known session on a connection that already read
// its session table runs no statement but a version check; a table dropped by
// another connection is made again.
TEST_F(StateLoadingTest, BackgroundPassOfAKnownSessionIsDoneOnce) {
  writeKnownSession();
  sqlite3* db = testDatabase();
  ref_.stateVar->set(loadQuietly());
  saveQuietly();
  runQueued(db);  // the first pass (it fetches the session data) and the save
  loadQuietly();
  runQueued(db);  // this pass reads the session table
  canned_->clear();
  int statements = 0;
  // SQLite takes a plain function pointer, which a lambda can become only without captures. The
  // counter is therefore handed over as the context argument.
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, [](unsigned, void* count, void*, void*) {
    ++*static_cast<int*>(count);
    return 0;
  }, &statements);
  loadQuietly();
  runQueued(db);
  EXPECT_EQ(statements, 1);  // PRAGMA data_version
  EXPECT_EQ(console_, "");
  // Dropped through another connection, which changes the data version the pass checks, so it
  // looks at the tables again.
  sqlExec(testDatabase(), "DROP TABLE day_3_7;", {});
  loadQuietly();
  runQueued(db);
  // Tracing stops here because the table listing below runs on the same connection and would be
  // counted too.
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  EXPECT_THAT(tables(db), ElementsAre("ascension_3", "character", "day_3_7", "daymap", "session_" + kSessionId));
  EXPECT_TRUE(canned_->requests().empty());
}

// What a connection knew of its tables ends with it: the next worker's new
// connection writes every pair of an unchanged state again, and its
// background pass reads the session table again.
TEST_F(StateLoadingTest, KnowledgeEndsWithTheConnection) {
  const Text name = "character-Bob.state.sqlite3";
  auto states = makeStateDatabases();
  ref_.sessionData.withStateDatabase = [&states](const RefType& ref, DbAction action) {
    withStateDatabase(databaseOpener(states))(ref, std::move(action));
  };
  writeKnownSession();
  testing::internal::CaptureStdout();
  ref_.stateVar->set(loadCharacterState(ref_));
  // The rows that one more save writes and the statements that one more
  // background pass runs, as the worker's connection counts them.
  int statements = 0;  // counted on the worker, between the two actions that trace
  auto saveAndLoad = [&] {
    std::promise<int> before, afterSave, afterPass;
    std::future<int> rowsBefore = before.get_future(), rowsAfter = afterSave.get_future(),
                     passStatements = afterPass.get_future();
    states->queue(name, [&](sqlite3* db) { before.set_value(sqlite3_total_changes(db)); });
    saveState(ref_);
    states->queue(name, [&](sqlite3* db) {
      afterSave.set_value(sqlite3_total_changes(db));
      statements = 0;
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      }, &statements);
    });
    loadCharacterState(ref_);
    states->queue(name, [&](sqlite3* db) {
      sqlite3_trace_v2(db, 0, nullptr, nullptr);
      afterPass.set_value(statements);
    });
    const int rows = rowsAfter.get() - rowsBefore.get();
    return std::pair<int, int>(rows, passStatements.get());
  };
  saveAndLoad();  // the first save, and a pass that reads the session table
  EXPECT_EQ(saveAndLoad(), (std::pair<int, int>(0, 1))) << "the connection knows its tables";
  states.reset();  // its worker ends and closes the connection
  states = makeStateDatabases();
  const auto [rows, passStatements] = saveAndLoad();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, 9) << "every pair of the four sets";
  EXPECT_GT(passStatements, 1) << "the pass reads the session table again";
}

// Saves that pile up behind a blocked worker hold one copy of each set, not
// one per save, and the worker writes the latest values once it is free.
TEST_F(StateLoadingTest, SavesQueuedBehindABusyDatabaseFoldIntoOneCopy) {
  auto states = makeStateDatabases();
  ref_.sessionData.withStateDatabase = withStateDatabase(databaseOpener(states));
  writeKnownSession();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::internal::CaptureStdout();
  states->queue("character-Bob.state.sqlite3", [released](sqlite3*) { released.wait(); });
  ref_.stateVar->set(loadCharacterState(ref_));
  for (int k = 0; k < 5000; ++k) setState(*ref_.stateVar, "day", "key " + std::to_string(k), "v");
  for (int i = 0; i < 100; ++i) {
    setState(*ref_.stateVar, "day", "counter", std::to_string(i));
    if (i == 50) setState(*ref_.stateVar, "day", "removed later", "50");
    if (i == 60) unsetState(*ref_.stateVar, "day", "removed later");
    saveState(ref_);
  }
  PendingStateWrites pending = pendingStateWrites(ref_);
  EXPECT_EQ(pending.tables, 4u);
  EXPECT_LE(pending.pairs, 5000u + 20u);  // one day set, not a hundred

  std::vector<StateMap> seen;
  std::promise<void> done;
  states->queue("character-Bob.state.sqlite3", [&](sqlite3* db) {
    seen.push_back(table(db, "day_3_7"));
    done.set_value();
  });
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("counter"), "99");
  EXPECT_EQ(seen[0].at("removed later"), "50");
  EXPECT_EQ(seen[0].size(), 5000u + 4u);  // the keys, counter, removed later, fight.round, turn
  EXPECT_EQ(pendingStateWrites(ref_).tables, 0u);
}

TEST_F(StateLoadingTest, OutsideTextReachesTablesOnlyAsBoundValues) {
  writeKnownSession();
  ref_.stateVar->set(loadQuietly());
  // Holds a quote that would end an SQL string, a statement, a comment mark, a newline and a
  // two-byte UTF-8 character. It is used as key and as value, and both must come back unchanged.
  const Text nasty = "x'); DROP TABLE character; --\"\n\xC3\xA9";
  setState(*ref_.stateVar, "character", nasty, nasty);
  saveQuietly();
  sqlite3* db = testDatabase();
  runQueued(db);
  EXPECT_EQ(table(db, "character").at(nasty), nasty);
}

// A missing state or session id is no error for a save: it returns without creating a file or
// queueing an action.
TEST_F(StateLoadingTest, SaveDoesNothingWithoutSessionIdOrState) {
  saveQuietly();  // no state
  ref_.stateVar->set(GameState{});
  ref_.connectionData.cookie.reset();
  saveQuietly();  // no session id
  EXPECT_TRUE(fs::is_empty(stateDir_));
  EXPECT_TRUE(queued_.empty());
}

TEST_F(StateLoadingTest, ResetSessionFileMakesTheNextLoadFetchAnew) {
  writeKnownSession();
  resetSessionStateFile(ref_);
  // The file is overwritten with an empty set and not deleted. Having no character, it makes the
  // next load fetch the session as if it were new.
  EXPECT_EQ(readFile(stateDir_ + "session-" + kSessionId + ".state"), "fromList []\n");
  loadQuietly();
  EXPECT_EQ(canned_->requestCount("/charpane.php"), 3u);
  ref_.connectionData.cookie.reset();
  // Unlike a save, a reset without a session id is an error.
  EXPECT_THROW(resetSessionStateFile(ref_), UserError);
}

TEST_F(StateLoadingTest, CharacterNameComesFromTheConnection) {
  EXPECT_EQ(getCharacterName(ref_), "Bob");
  ref_.connectionData.characterName.reset();
  EXPECT_THROW(getCharacterName(ref_), UserError);
}

// These names become paths and parts of SQL statements, so their pieces are checked when the name
// is built: numbers must not be negative, and a character name must not lead out of the directory.
TEST(StateNames, FilesAndTables) {
  EXPECT_EQ(ascensionFileName("Bob", "3"), "ascension-Bob-3.state");
  EXPECT_EQ(dayFileName("Bob", "3", "7"), "day-Bob-3-7.state");
  EXPECT_EQ(characterFileName("Bob"), "char-Bob.state");
  EXPECT_EQ(daymapFileName("Bob", 1000, 77), "daymap-Bob-1000-77.state");
  EXPECT_EQ(ascensionTableName(3), "ascension_3");
  EXPECT_EQ(dayTableName(3, 7), "day_3_7");
  EXPECT_EQ(sessionTableName(md5Hex("abc")), "session_" + md5Hex("abc"));
  // A session id must be 32 lowercase hex digits. The last value has the right length, 31 digits
  // and a NUL, so checking the length alone or stopping at the NUL would let it through.
  for (const Text& bad : {Text(""), Text(31, 'a'), Text(33, 'a'), Text(32, 'A'), Text(31, 'a') + "g",
                         Text(31, 'a') + ";", Text("0123456789abcdef0123456789abcde") + '\0'})
    EXPECT_THROW(sessionTableName(bad), UserError) << bad;
  EXPECT_THROW(ascensionTableName(-1), UserError);
  EXPECT_THROW(dayTableName(3, -7), UserError);
  EXPECT_THROW(characterFileName("../Bob"), UserError);
}

// The whole text must be digits with an optional minus sign; blanks and a plus sign are refused,
// and leading zeros are accepted. The twenty nines exceed a 64-bit number and give absent, not a
// wrapped or clipped value.
TEST(StateNames, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  } cases[] = {{"7", 7},          {"-3", -3},       {"007", 7},          {"", std::nullopt},
               {"+7", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"1e3", std::nullopt},
               {"3; DROP", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(wholeNumberOf(c.text), c.value) << c.text;
}

TEST_F(StateLoadingTest, BackgroundPassKeepsItsOwnDayMapAndCreatesTheTables) {
  sqlite3* db = testDatabase();
  writeKnownSession();
  loadQuietly();  // queues the pass
  canned_->clear();
  // The files know this session but the new database does not, and the pass judges by its own
  // tables. So it fetches although the load did not.
  runQueued(db);  // fresh session table: fetches pane twice, status, sheet
  EXPECT_EQ(canned_->requestCount("/charpane.php"), 2u);
  EXPECT_EQ(canned_->requestCount("/charsheet.php"), 1u);
  EXPECT_EQ(canned_->requestCount("/api.php"), 1u);
  EXPECT_EQ(consoleLines(), (std::vector<std::string>{"DB:Retrieving session data...", "DB:retrieved name=Bob",
                                                      "DB:Retrieving day data...", "DB:retrieved day=7"}));
  EXPECT_THAT(tables(db), ElementsAre("ascension_3", "character", "day_3_7", "daymap", "session_" + kSessionId));
  auto rows = sqlQuery(db, "SELECT ascensionnumber, rollover, ascensionday FROM daymap;", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SqlRow{Text("3"), Text("77"), Text("7")}));
  // The pass creates the table but copies nothing from the file. Rows arrive only with a save.
  EXPECT_TRUE(table(db, "character").empty());

  // The day is now in the day map: a second pass fetches no sheet.
  ref_.connectionData.cookie = "PHPSESSID=other";
  loadQuietly();
  // Forgets what the load itself fetched for the unknown session, so that only the pass is
  // counted.
  canned_->clear();
  // An empty slot keeps the pass from using the status that an earlier fetch left in the cache.
  ref_.sessionData.apiStatusCache->set(std::make_shared<StatusSlot>());
  runQueued(db);
  EXPECT_EQ(canned_->requestCount("/charsheet.php"), 0u);
  EXPECT_EQ(consoleLines(), (std::vector<std::string>{"DB:Retrieving session data...", "DB:retrieved name=Bob",
                                                      "DB:Retrieving day data..."}));

  // After a save has reached the table, the pass fetches nothing.
  ref_.connectionData.cookie = "PHPSESSID=abc123";
  ref_.stateVar->set(loadQuietly());
  saveQuietly();
  runQueued(db);
  canned_->clear();
  loadQuietly();
  runQueued(db);
  EXPECT_TRUE(canned_->requests().empty());
  EXPECT_EQ(console_, "");
}

TEST_F(StateLoadingTest, WritersNeverWaitForABlockedStateDatabase) {
  auto states = makeStateDatabases();
  ref_.sessionData.withStateDatabase = withStateDatabase(databaseOpener(states));
  writeKnownSession();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::internal::CaptureStdout();
  states->queue("character-Bob.state.sqlite3", [released](sqlite3* db) {
    sqlExec(db, "PRAGMA synchronous=OFF;", {});
    released.wait();
  });
  auto start = std::chrono::steady_clock::now();
  std::optional<GameState> state = loadCharacterState(ref_);
  ref_.stateVar->set(state);
  for (int i = 0; i < 50; ++i) {
    setState(*ref_.stateVar, "day", "counter", std::to_string(i));
    saveState(ref_);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::vector<StateMap> seen;
  std::promise<void> done;
  states->queue("character-Bob.state.sqlite3", [&](sqlite3* db) {
    seen.push_back(table(db, "day_3_7"));
    done.set_value();
  });
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("counter"), "49");  // the last save ran last
  EXPECT_EQ(readStateFile("day-Bob-3-7.state").at("counter"), "49");
}

}  // namespace
}  // namespace zv

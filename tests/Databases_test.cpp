// Database workers: first opens, the pageloads table, the naming sinks, the
// order of queued actions, failing actions, open failures, that writers
// never wait for a worker, the write-ahead log, and idle workers released
// without losing an action.
#include "ZorvaneServer/Databases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "GrV/Util.h"
#include "State/Model.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class DatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv-dbtest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    setenv("ZORVANE_DIRECTORY", base_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZORVANE_DIRECTORY");
    fs::remove_all(base_);
  }

  // Rows of a query on a database file, through a connection of the test's own.
  static std::vector<SqlRow> query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto rows = sqlQuery(db, sql, {});
    sqlite3_close(db);
    return rows;
  }

  // Waits until every action queued so far on that database has run.
  static void drain(OpenDatabases& dbs, const Text& name) {
    std::promise<void> done;
    auto future = done.get_future();
    dbs.queue(name, [&done](sqlite3*) { done.set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  std::string base_;
};

// A context whose session set holds the given values (or no state at all).
RefType contextWith(std::optional<StateMap> session, std::optional<Text> characterName = std::nullopt) {
  RefType ref = makeLogOnlyContext(std::make_shared<Channel<LogAction>>());
  ref.stateVar = std::make_shared<StateCell>();
  if (session) {
    GameState state;
    state.session = *session;
    ref.stateVar->set(state);
  }
  ref.connectionData.characterName = characterName;
  return ref;
}

TEST_F(DatabasesTest, FirstLogActionOpensOnceAndCreatesPageloads) {
  const Text name = "Bob-3.ascension-log.sqlite3";
  testing::internal::CaptureStdout();
  {
    auto logs = makeLogDatabases();
    logs->queue(name, [](sqlite3* db) {
      sqlExec(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES(?, ?, ?, ?);",
              {"t", "s", "id", "/main.php"});
    });
    logs->queue(name, [](sqlite3*) {});
    EXPECT_EQ(logs->size(), 1u);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "opening log db: " + name + "\n");
  std::string path = base_ + "/logs/raw/" + name;
  ASSERT_TRUE(fs::exists(path));
  auto columns = query(path, "SELECT name FROM pragma_table_info('pageloads') ORDER BY cid;");
  std::vector<Text> names;
  for (const auto& row : columns) names.push_back(*row[0]);
  EXPECT_THAT(names, testing::ElementsAre("idx", "time", "statusbefore", "statusafter", "statebefore",
                                          "stateafter", "sessionid", "requestedurl", "parameters",
                                          "retrievedurl", "pagetext"));

  // A new map (a restart) opens again, runs CREATE again, and keeps the rows.
  testing::internal::CaptureStdout();
  {
    auto logs = makeLogDatabases();
    drain(*logs, name);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "opening log db: " + name + "\n");
  auto rows = query(path, "SELECT idx, requestedurl FROM pageloads;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], Text("/main.php"));
}

TEST_F(DatabasesTest, StateDatabasesOpenInTheStateDirectoryWithoutTables) {
  testing::internal::CaptureStdout();
  {
    auto states = makeStateDatabases();
    drain(*states, "character-Bob.state.sqlite3");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "opening state db: character-Bob.state.sqlite3\n");
  auto tables = query(base_ + "/state/character-Bob.state.sqlite3", "SELECT name FROM sqlite_master;");
  EXPECT_TRUE(tables.empty());
}

TEST_F(DatabasesTest, SinksNameTheDatabaseFromTheContext) {
  struct Case {
    std::optional<StateMap> session;
    std::optional<Text> characterName;
    std::optional<Text> logName;    // absent: withLogDatabase fails
    std::optional<Text> stateName;  // absent: withStateDatabase fails
  } cases[] = {
      {StateMap{{"character", "Bob"}, {"ascension number", "3"}}, Text("Alice"),
       Text("Bob-3.ascension-log.sqlite3"), Text("character-Alice.state.sqlite3")},
      {StateMap{{"character", "Bob"}}, Text("Bob"), std::nullopt, Text("character-Bob.state.sqlite3")},
      {StateMap{{"ascension number", "3"}}, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, Text("Bob"), std::nullopt, Text("character-Bob.state.sqlite3")},
      {StateMap{{"character", "../x"}, {"ascension number", "3"}}, Text("a/b"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RefType ref = contextWith(c.session, c.characterName);
    std::vector<Text> opened;
    DatabaseOpener record = [&opened](const Text& name, DbAction) { opened.push_back(name); };
    if (c.logName) {
      withLogDatabase(record)(ref, [](sqlite3*) {});
      EXPECT_EQ(opened, std::vector<Text>{*c.logName});
    } else {
      EXPECT_ANY_THROW(withLogDatabase(record)(ref, [](sqlite3*) {}));
      EXPECT_TRUE(opened.empty());
    }
    opened.clear();
    if (c.stateName) {
      withStateDatabase(record)(ref, [](sqlite3*) {});
      EXPECT_EQ(opened, std::vector<Text>{*c.stateName});
    } else {
      EXPECT_THROW(withStateDatabase(record)(ref, [](sqlite3*) {}), UserError);
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST_F(DatabasesTest, FailingActionIsReportedAndTheWorkerGoesOn) {
  auto states = makeStateDatabases();
  std::vector<int> ran;
  testing::internal::CaptureStdout();
  states->queue("character-Bob.state.sqlite3", [&](sqlite3*) { ran.push_back(1); });
  states->queue("character-Bob.state.sqlite3", [](sqlite3*) { throw UserError("broken action"); });
  states->queue("character-Bob.state.sqlite3", [](sqlite3* db) { sqlExec(db, "NOT SQL;", {}); });
  states->queue("character-Bob.state.sqlite3", [&](sqlite3*) { ran.push_back(4); });
  drain(*states, "character-Bob.state.sqlite3");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
  EXPECT_THAT(out, HasSubstr("user error (broken action)"));
  EXPECT_THAT(out, HasSubstr("db exception: "));
  EXPECT_THAT(out, HasSubstr("  for query: NOT SQL;"));
}

// Statement actions queued together share a transaction, yet each keeps the
// contract of a single action: rows in queue order, a failing one costs only
// its own row and is reported once, a plain action between them sees every
// earlier row committed (from a connection of its own), and the transaction
// never swallows one that the plain action opened itself.
TEST_F(DatabasesTest, StatementsQueuedTogetherKeepTheirOrderAndFailAlone) {
  auto logs = makeLogDatabases();
  const Text name = "Bob-1.ascension-log.sqlite3";
  const std::string path = base_ + "/logs/raw/" + name;
  const char* insert = "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES(?, ?, ?, ?);";
  auto row = [](const std::string& url, bool valid = true) {
    return StatementAction{
        "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES(?, ?, ?, ?);",
        {Text("t"), Text("s"), Text("id"), valid ? std::optional<Text>(url) : std::nullopt}};
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::internal::CaptureStdout();
  logs->queue(name, [released](sqlite3*) { released.wait(); });  // the rest queue up behind it
  for (int i = 0; i < 5; ++i) logs->queue(name, row("/a" + std::to_string(i)));
  logs->queue(name, row("", false));  // requestedurl NULL: refused
  for (int i = 5; i < 10; ++i) logs->queue(name, row("/a" + std::to_string(i)));
  size_t seenFromOutside = 0;
  logs->queue(name, [&](sqlite3*) { seenFromOutside = query(path, "SELECT idx FROM pageloads;").size(); });
  // A plain action that leaves its own transaction open: the next statements
  // run inside it rather than failing on a second BEGIN.
  logs->queue(name, [](sqlite3* db) { sqlExec(db, "BEGIN;", {}); });
  logs->queue(name, row("/b0"));
  logs->queue(name, row("/b1"));
  logs->queue(name, [](sqlite3* db) { sqlExec(db, "COMMIT;", {}); });
  release.set_value();
  drain(*logs, name);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(seenFromOutside, 10u);
  std::vector<Text> urls;
  for (const auto& r : query(path, "SELECT requestedurl FROM pageloads ORDER BY idx;")) urls.push_back(*r[0]);
  EXPECT_THAT(urls, testing::ElementsAre("/a0", "/a1", "/a2", "/a3", "/a4", "/a5", "/a6", "/a7", "/a8", "/a9",
                                         "/b0", "/b1"));
  size_t reports = 0;
  for (size_t at = out.find("db action error ("); at != std::string::npos; at = out.find("db action error (", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << out;
  EXPECT_THAT(out, HasSubstr(std::string("  for query: ") + insert));
  // Run on its own (outside a worker) a statement action is a plain sqlExec.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  row("/c")(db);
  sqlite3_close(db);
  EXPECT_EQ(query(path, "SELECT idx FROM pageloads WHERE requestedurl = '/c';").size(), 1u);
}

// Commits seen on a connection (through its commit hook), waited for without polling.
struct CommitCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int commits = 0;

  static int onCommit(void* self) {
    auto* counter = static_cast<CommitCounter*>(self);
    {
      std::lock_guard<std::mutex> lock(counter->mutex);
      ++counter->commits;
    }
    counter->changed.notify_all();
    return 0;  // let the commit go ahead
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return commits;
  }
  bool waitFor(int total) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return commits >= total; });
  }
};

// Group commit: the statements queued while the worker was busy go into one
// transaction, and a statement that comes to an idle worker is committed at
// once, since nothing waits for more to arrive. (A worker that sleeps to
// gather statements makes every lone statement wait for its timer.)
TEST_F(DatabasesTest, AStatementBurstCommitsOnceAndALoneStatementAtOnce) {
  CommitCounter counter;  // outlives the worker whose connection calls it
  auto states = makeStateDatabases();
  const Text name = "character-Bob.state.sqlite3";
  std::promise<void> busy, release;
  std::shared_future<void> released = release.get_future().share();
  testing::internal::CaptureStdout();
  states->queue(name, [&counter, &busy, released](sqlite3* db) {
    sqlExec(db, "CREATE TABLE seq(n TEXT);", {});
    sqlite3_commit_hook(db, &CommitCounter::onCommit, &counter);
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();  // the worker took its batch before the burst came
  const int burst = 40;
  for (int i = 0; i < burst; ++i)
    states->queue(name, StatementAction{"INSERT INTO seq(n) VALUES(?);", {std::to_string(i)}});
  release.set_value();
  drain(*states, name);
  EXPECT_EQ(counter.count(), 1) << "one transaction for the burst";

  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 20; ++i) {
    const int before = counter.count();
    const auto start = std::chrono::steady_clock::now();
    states->queue(name, StatementAction{"INSERT INTO seq(n) VALUES(?);", {Text("alone")}});
    ASSERT_TRUE(counter.waitFor(before + 1));
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  drain(*states, name);
  testing::internal::GetCapturedStdout();
  EXPECT_LT(fastest, std::chrono::milliseconds(2)) << "a lone statement waited for a timer";
  EXPECT_EQ(query(base_ + "/state/" + name, "SELECT n FROM seq;").size(), size_t(burst + 20));
}

TEST_F(DatabasesTest, OpenFailureQueuesNothingAndTheNextActionRetries) {
  auto logs = makeLogDatabases();
  // A file where the "logs" directory should be: the directory cannot be made.
  { std::ofstream(base_ + "/logs") << "x"; }
  bool ran = false;
  testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(logs->queue("Bob-1.ascension-log.sqlite3", [&](sqlite3*) { ran = true; }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(logs->size(), 0u);
  fs::remove(base_ + "/logs");
  testing::internal::CaptureStdout();
  logs->queue("Bob-1.ascension-log.sqlite3", [&](sqlite3*) { ran = true; });
  drain(*logs, "Bob-1.ascension-log.sqlite3");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran);
  EXPECT_EQ(logs->size(), 1u);
}

TEST_F(DatabasesTest, WritersNeverWaitAndActionsRunInQueueOrder) {
  auto states = makeStateDatabases();
  const Text name = "character-Bob.state.sqlite3";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::internal::CaptureStdout();
  states->queue(name, [](sqlite3* db) {
    sqlExec(db, "PRAGMA synchronous=OFF;", {});
    sqlExec(db, "CREATE TABLE seq(n INTEGER);", {});
  });
  states->queue(name, [released](sqlite3*) { released.wait(); });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i)
    states->queue(name, [i](sqlite3* db) { sqlExec(db, "INSERT INTO seq(n) VALUES(?);", {std::to_string(i)}); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release.set_value();
  drain(*states, name);
  testing::internal::GetCapturedStdout();
  std::vector<SqlRow> rows;
  states->queue(name, [&rows](sqlite3* db) { rows = sqlQuery(db, "SELECT n FROM seq ORDER BY rowid;", {}); });
  drain(*states, name);
  ASSERT_EQ(rows.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(rows[i][0], std::to_string(i));
}

TEST_F(DatabasesTest, DifferentFilesHaveTheirOwnWorkersAndRunInParallel) {
  auto states = makeStateDatabases();
  std::promise<void> bobRan;
  std::shared_future<void> bobDone = bobRan.get_future().share();
  std::atomic<bool> aliceSawBob{false};
  testing::internal::CaptureStdout();
  // Alice's worker waits for Bob's action; with one shared worker this would hang.
  states->queue("character-Alice.state.sqlite3", [bobDone, &aliceSawBob](sqlite3*) {
    aliceSawBob = bobDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  states->queue("character-Bob.state.sqlite3", [&bobRan](sqlite3*) { bobRan.set_value(); });
  drain(*states, "character-Alice.state.sqlite3");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(aliceSawBob);
  EXPECT_EQ(states->size(), 2u);
  EXPECT_THAT(out, HasSubstr("opening state db: character-Alice.state.sqlite3\n"));
  EXPECT_THAT(out, HasSubstr("opening state db: character-Bob.state.sqlite3\n"));
}

TEST_F(DatabasesTest, ManyWritersOnManyThreadsLoseNoRow) {
  auto logs = makeLogDatabases();
  const int threads = 8, perThread = 1500, files = 3;
  auto fileName = [](int f) { return "Char" + std::to_string(f) + "-1.ascension-log.sqlite3"; };
  testing::internal::CaptureStdout();
  for (int f = 0; f < files; ++f)
    logs->queue(fileName(f), [](sqlite3* db) { sqlExec(db, "PRAGMA synchronous=OFF;", {}); });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Text id = std::to_string(t) + "/" + std::to_string(i);
        logs->queue(fileName((t + i) % files), [id](sqlite3* db) {
          sqlExec(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES(?, ?, ?, ?);",
                  {"t", "s", "id", id});
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int f = 0; f < files; ++f) drain(*logs, fileName(f));
  testing::internal::GetCapturedStdout();
  size_t total = 0;
  std::set<Text> ids;
  for (int f = 0; f < files; ++f) {
    for (const auto& row : query(base_ + "/logs/raw/" + fileName(f), "SELECT requestedurl FROM pageloads;")) {
      ++total;
      ids.insert(*row[0]);
    }
  }
  EXPECT_EQ(total, size_t(threads * perThread));
  EXPECT_EQ(ids.size(), size_t(threads * perThread));
}

// Both kinds of database are kept in WAL mode with synchronous=NORMAL.
TEST_F(DatabasesTest, DatabasesUseTheWriteAheadLog) {
  testing::internal::CaptureStdout();
  {
    auto logs = makeLogDatabases();
    auto states = makeStateDatabases();
    std::vector<SqlRow> synchronous;
    logs->queue("Bob-1.ascension-log.sqlite3",
                [&](sqlite3* db) { synchronous = sqlQuery(db, "PRAGMA synchronous;", {}); });
    drain(*logs, "Bob-1.ascension-log.sqlite3");
    drain(*states, "character-Bob.state.sqlite3");
    ASSERT_EQ(synchronous.size(), 1u);
    EXPECT_EQ(synchronous[0][0], Text("1"));  // NORMAL
  }
  testing::internal::GetCapturedStdout();
  for (const std::string& file : {base_ + "/logs/raw/Bob-1.ascension-log.sqlite3",
                                  base_ + "/state/character-Bob.state.sqlite3"}) {
    auto mode = query(file, "PRAGMA journal_mode;");
    ASSERT_EQ(mode.size(), 1u) << file;
    EXPECT_EQ(mode[0][0], Text("wal")) << file;
  }
}

// A fake clock drives the idle limit: a worker goes only when it has run all
// its actions and none came for the limit; the next action opens it again.
// What was noted about the connection is kept from one action to the next
// and goes with it.
TEST_F(DatabasesTest, IdleWorkersAreReleasedAndReopenedOnDemand) {
  auto current = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  DatabaseOptions options;
  options.idleLimit = std::chrono::minutes(10);
  options.clock = [current] { return *current; };
  auto states = makeStateDatabases(options);
  const Text busy = "character-Busy.state.sqlite3", quiet = "character-Quiet.state.sqlite3";
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  testing::internal::CaptureStdout();
  states->queue(busy, [](sqlite3* db) { sqlExec(db, "CREATE TABLE t(n INTEGER);", {}); });
  states->queue(busy, [unblocked](sqlite3*) { unblocked.wait(); });
  states->queue(quiet, [](DbHandle db) {
    sqlExec(db, "CREATE TABLE t(n INTEGER);", {});
    db.notes->of<int>() = 7;
  });
  int noted = 0;
  states->queue(quiet, [&noted](DbHandle db) { noted = db.notes->of<int>(); });
  drain(*states, quiet);
  EXPECT_EQ(noted, 7);

  struct Step {
    std::chrono::minutes advance;
    bool unblockBusy;
    size_t released;
    size_t open;
  };
  const std::vector<Step> steps = {
      {std::chrono::minutes(9), false, 0, 2},   // not idle long enough
      {std::chrono::minutes(2), false, 1, 1},   // the quiet one goes, the busy one is running
      {std::chrono::minutes(0), true, 1, 0},    // done at last
      {std::chrono::minutes(30), false, 0, 0},
  };
  for (const Step& step : steps) {
    *current += step.advance;
    if (step.unblockBusy) {
      unblock.set_value();
      // The worker counts the action done right after it returns.
      for (int i = 0; i < 500 && states->releaseIdle() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(states->size(), step.open);
      continue;
    }
    // The last action on the quiet worker may still be finishing: wait for
    // its release when one is due.
    size_t released = states->releaseIdle();
    for (int i = 0; i < 500 && released == 0 && step.released > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      released = states->releaseIdle();
    }
    EXPECT_EQ(released, step.released);
    EXPECT_EQ(states->size(), step.open);
  }
  states->queue(quiet, [&noted](DbHandle db) {
    sqlExec(db, "INSERT INTO t(n) VALUES(1);", {});
    noted = db.notes->of<int>();
  });
  drain(*states, quiet);
  EXPECT_EQ(noted, 0) << "the reopened connection's notes are new";
  EXPECT_EQ(states->size(), 1u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "opening state db: " + busy + "\nopening state db: " + quiet + "\nopening state db: " + quiet + "\n");
  EXPECT_EQ(query(base_ + "/state/" + quiet, "SELECT n FROM t;").size(), 1u);
}

// Releases racing with writers on many threads: every action runs, once, and
// the actions of one writer still run in its order.
TEST_F(DatabasesTest, ReleasesNeverDropOrReorderAnAction) {
  DatabaseOptions options;
  options.idleLimit = std::chrono::milliseconds(0);
  auto states = makeStateDatabases(options);
  const int writers = 4, perWriter = 400;
  const Text name = "character-Bob.state.sqlite3";
  std::mutex mutex;
  std::vector<std::vector<int>> seen(writers);
  std::atomic<bool> done{false};
  size_t releases = 0;
  testing::internal::CaptureStdout();
  std::thread releaser([&] {
    while (!done) releases += states->releaseIdle();
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWriter; ++i) {
        states->queue(name, [&, w, i](sqlite3*) {
          std::lock_guard<std::mutex> lock(mutex);
          seen[w].push_back(i);
        });
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : threads) t.join();
  drain(*states, name);
  done = true;
  releaser.join();
  testing::internal::GetCapturedStdout();
  EXPECT_GT(releases, 0u);
  for (int w = 0; w < writers; ++w) {
    ASSERT_EQ(seen[w].size(), size_t(perWriter)) << w;
    for (int i = 0; i < perWriter; ++i) EXPECT_EQ(seen[w][i], i) << w;
  }
}

}  // namespace
}  // namespace zv

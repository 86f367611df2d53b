// The per-character databases: page-log databases (one per character and
// ascension, in "logs/raw/") and state databases (one per character, in
// "state/"). Each open database file has one worker thread that alone owns its
// SQLite connection, with the notes that modules keep about that connection
// (ConnectionNotes), and runs the actions queued for it, one at a time in
// queue order. The worker sleeps in its queue until an action comes, then
// takes everything queued behind it as one batch (group commit: statement
// actions queued together share a transaction; nothing waits for a timer).
// Writers only queue and never wait; a failing action is reported on
// standard output and the worker goes on with the next one. A worker whose
// database had nothing queued for a while is released (its notes dropped, its
// connection closed) and opened again, knowing nothing, by the next action
// for that file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "GrV/UtilTypes.h"
#include "Settings.h"

namespace zv {

// Queues an action for the database file of that name (opening it at first use)
// and returns once the action is queued.
using DatabaseOpener = std::function<void(const Text& fileName, DbAction action)>;
// The SessionDataType sinks: (request context, action).
using DatabaseSink = std::function<void(const RefType&, DbAction)>;

// The statement run on a page-log database when it is first opened.
inline constexpr const char* kPageloadsCreateSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "time TEXT NOT NULL, statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, "
    "stateafter TEXT, sessionid TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, "
    "retrievedurl TEXT, pagetext TEXT);";

// The time source of idle releases; tests put a fake clock here.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct DatabaseOptions {
  // A worker with nothing queued for this long is released by releaseIdle().
  std::chrono::milliseconds idleLimit = std::chrono::seconds(settings::kIdleReleaseSeconds);
  SteadyClock clock;  // empty: std::chrono::steady_clock::now
};

// One map of open databases (file name -> worker), behind one lock. The lock is
// held while a database is opened, so opens of one name never race, and while
// an action is put on a queue, so a release never overtakes an action. Every
// connection is opened in WAL mode with synchronous=NORMAL: a crash of the
// program loses no commit, a power cut at most the last ones. Destroying the
// map lets every worker finish the actions already queued, then joins it and
// closes its connection.
class OpenDatabases {
 public:
  // kind: the directory kind of openDatabase ("sqlite3 log" or "state");
  // openedPrefix: the console line printed before a first open;
  // createSql: a statement run once on each newly opened connection, if any.
  OpenDatabases(Text kind, Text openedPrefix, std::optional<Text> createSql,
                DatabaseOptions options = {});
  ~OpenDatabases();
  OpenDatabases(const OpenDatabases&) = delete;
  OpenDatabases& operator=(const OpenDatabases&) = delete;

  // Finds or opens the database `fileName` and queues the action on its worker.
  // Open failures (file, CREATE statement) are raised to the caller; the map is
  // unchanged, the action is dropped, and the next call tries to open again.
  // Any thread; blocks only while a database is being opened.
  void queue(const Text& fileName, DbAction action);

  // Number of open databases (workers).
  size_t size() const;

  // Releases every worker that has run all its actions and had none queued for
  // the idle limit: it ends, its connection is closed. Gives how many went.
  // Any thread; waits for the released workers to end.
  size_t releaseIdle();

 private:
  struct Worker;
  std::chrono::steady_clock::time_point now() const;
  Text kind_;
  Text openedPrefix_;
  std::optional<Text> createSql_;
  DatabaseOptions options_;
  mutable std::mutex mutex_;
  std::map<Text, std::shared_ptr<Worker>> workers_;
};

// The server's two maps: "opening log db: " with the pageloads table in the
// "sqlite3 log" directory, and "opening state db: " in the "state" directory.
std::shared_ptr<OpenDatabases> makeLogDatabases(DatabaseOptions options = {});
std::shared_ptr<OpenDatabases> makeStateDatabases(DatabaseOptions options = {});

// The opener over a map (the map lives as long as the opener).
DatabaseOpener databaseOpener(std::shared_ptr<OpenDatabases> databases);

// The SessionDataType sinks: name the database from the context as above, then
// queue through the opener. They return as soon as the action is queued.
DatabaseSink withLogDatabase(DatabaseOpener logOpener);
DatabaseSink withStateDatabase(DatabaseOpener stateOpener);

}  // namespace zv

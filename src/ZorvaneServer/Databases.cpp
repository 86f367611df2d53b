// Database workers. A map entry is created by the first writer for its file
// name, under the map's lock: the console line, the open, the CREATE statement
// of the page-log databases, then the worker thread. From then on that worker
// is the only thread that touches the connection; writers put actions on its
// queue and go on. The queue is unbounded, so a writer never waits for a slow
// or failing action. A worker is released only when it has run everything
// queued for it, and actions are queued under the map's lock, so a release and
// a new action for the same file never cross: the action goes to the old
// worker before the release or to a newly opened one after it.
#include "ZorvaneServer/Databases.h"

#include <sqlite3.h>

#include <atomic>

#include "GrV/Util.h"
#include "State/Model.h"

namespace zv {

struct OpenDatabases::Worker {
  Text fileName;
  sqlite3* db = nullptr;
  Channel<DbAction> queue;
  std::thread thread;
  // Actions queued and not yet finished; when the last one was queued. Both
  // change under the map's lock, except the worker's own decrement.
  std::atomic<size_t> pending{0};
  std::chrono::steady_clock::time_point lastQueued;
};

namespace {

// The worker loop: runs every action with the connection, in queue order. A
// failing action is reported and the next one runs. An empty action (queued
// only by the map's destructor) ends the loop.
void runDatabaseWorker(const Text& fileName, sqlite3* db, Channel<DbAction>& queue,
                       std::atomic<size_t>& pending) {
  for (;;) {
    DbAction action = queue.take();
    if (!action) return;
    try {
      action(db);
    } catch (const std::exception& e) {
      printLine("db action error (" + fileName + "): " + describeException(e));
    } catch (...) {
      printLine("db action error (" + fileName + "): unknown error");
    }
    action = nullptr;  // what the action holds goes before it counts as done
    --pending;
  }
}

// Commits go to the write-ahead log and are flushed to disk at checkpoints, not
// at every commit: the workers keep up with fast automation, and a crash of the
// program still loses nothing.
void useWriteAheadLog(sqlite3* db) {
  sqlQuery(db, "PRAGMA journal_mode=WAL;", {});
  sqlExec(db, "PRAGMA synchronous=NORMAL;", {});
}

template <typename WorkerPtr>
void stopWorkers(std::vector<WorkerPtr>& workers) {
  for (auto& worker : workers) worker->queue.put(DbAction());
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
    sqlite3_close(worker->db);
  }
}

}  // namespace

OpenDatabases::OpenDatabases(Text kind, Text openedPrefix, std::optional<Text> createSql,
                             DatabaseOptions options)
    : kind_(std::move(kind)),
      openedPrefix_(std::move(openedPrefix)),
      createSql_(std::move(createSql)),
      options_(std::move(options)) {}

OpenDatabases::~OpenDatabases() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, worker] : workers_) all.push_back(worker);
    workers_.clear();
  }
  stopWorkers(all);
}

std::chrono::steady_clock::time_point OpenDatabases::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

size_t OpenDatabases::releaseIdle() {
  std::vector<std::shared_ptr<Worker>> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto current = now();
    for (auto it = workers_.begin(); it != workers_.end();) {
      const Worker& worker = *it->second;
      if (worker.pending == 0 && current - worker.lastQueued >= options_.idleLimit) {
        idle.push_back(it->second);
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  stopWorkers(idle);
  return idle.size();
}

void OpenDatabases::queue(const Text& fileName, DbAction action) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = workers_.find(fileName);
    if (found != workers_.end()) {
      worker = found->second;
    } else {
      printLine(openedPrefix_ + fileName);
      sqlite3* db = openDatabase(kind_, fileName);
      try {
        useWriteAheadLog(db);
        if (createSql_) sqlQuery(db, *createSql_, {});
      } catch (...) {
        sqlite3_close(db);
        throw;
      }
      worker = std::make_shared<Worker>();
      worker->fileName = fileName;
      worker->db = db;
      Worker* raw = worker.get();
      try {
        worker->thread = std::thread(
            [raw] { runDatabaseWorker(raw->fileName, raw->db, raw->queue, raw->pending); });
      } catch (...) {
        sqlite3_close(db);
        throw;
      }
      workers_.emplace(fileName, worker);
    }
    ++worker->pending;
    worker->lastQueued = now();
    worker->queue.put(std::move(action));
  }
}

size_t OpenDatabases::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

std::shared_ptr<OpenDatabases> makeLogDatabases(DatabaseOptions options) {
  return std::make_shared<OpenDatabases>("sqlite3 log", "opening log db: ", Text(kPageloadsCreateSql),
                                         std::move(options));
}

std::shared_ptr<OpenDatabases> makeStateDatabases(DatabaseOptions options) {
  return std::make_shared<OpenDatabases>("state", "opening state db: ", std::nullopt, std::move(options));
}

DatabaseOpener logDatabaseOpener(std::shared_ptr<OpenDatabases> logDatabases) {
  return [databases = std::move(logDatabases)](const Text& fileName, DbAction action) {
    databases->queue(fileName, std::move(action));
  };
}

DatabaseOpener stateDatabaseOpener(std::shared_ptr<OpenDatabases> stateDatabases) {
  return [databases = std::move(stateDatabases)](const Text& fileName, DbAction action) {
    databases->queue(fileName, std::move(action));
  };
}

namespace {

// A name part of a database file: no directory separator or NUL, so the name
// stays one file inside its directory.
const Text& checkedNamePart(const Text& part, const char* what) {
  if (part.find('/') != Text::npos || part.find('\0') != Text::npos)
    throw UserError(Text("database file name: invalid ") + what + ": " + showValue(part));
  return part;
}

}  // namespace

Text logDatabaseName(const RefType& ref) {
  if (!ref.stateVar) throw UserError("withLogDatabase: the context has no state cell");
  std::optional<Text> character = getState(*ref.stateVar, "session", "character");
  std::optional<Text> ascension = getState(*ref.stateVar, "session", "ascension number");
  if (!character) throw UserError("withLogDatabase: the session state has no \"character\"");
  if (!ascension) throw UserError("withLogDatabase: the session state has no \"ascension number\"");
  return checkedNamePart(*character, "character name") + "-" +
         checkedNamePart(*ascension, "ascension number") + ".ascension-log.sqlite3";
}

Text stateDatabaseName(const RefType& ref) {
  const std::optional<Text>& name = ref.connectionData.characterName;
  if (!name) throw UserError("withStateDatabase: the request has no character name");
  return "character-" + checkedNamePart(*name, "character name") + ".state.sqlite3";
}

DatabaseSink withLogDatabase(DatabaseOpener logOpener) {
  return [opener = std::move(logOpener)](const RefType& ref, DbAction action) {
    opener(logDatabaseName(ref), std::move(action));
  };
}

DatabaseSink withStateDatabase(DatabaseOpener stateOpener) {
  return [opener = std::move(stateOpener)](const RefType& ref, DbAction action) {
    opener(stateDatabaseName(ref), std::move(action));
  };
}

}  // namespace zv

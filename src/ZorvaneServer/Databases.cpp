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
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "GrV/Util.h"
#include "GrV/Workers.h"
#include "State/Loading.h"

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

// Prepared statements of one connection by their text, reused from one
// statement action to the next; finalized when the worker ends, before its
// connection is closed.
class PreparedStatements {
 public:
  explicit PreparedStatements(sqlite3* db) : db_(db) {}
  PreparedStatements(const PreparedStatements&) = delete;
  PreparedStatements& operator=(const PreparedStatements&) = delete;
  ~PreparedStatements() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  }

  // Null when the text does not compile (the caller runs the action alone,
  // which reports the error).
  sqlite3_stmt* get(const char* sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK ||
        !statement) {
      sqlite3_finalize(statement);
      return nullptr;
    }
    statements_.emplace(sql, statement);
    return statement;
  }

 private:
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> statements_;
};

// Runs one statement action on its prepared statement; false when any step
// fails. The parameters outlive the step, so they are bound without a copy.
bool stepPrepared(sqlite3_stmt* statement, const StatementAction& action) {
  bool ok = true;
  for (size_t k = 0; ok && k < action.params.size(); ++k) {
    const int index = static_cast<int>(k) + 1;
    const auto& value = action.params[k];
    ok = (value ? sqlite3_bind_text(statement, index, value->data(), static_cast<int>(value->size()),
                                    SQLITE_STATIC)
                : sqlite3_bind_null(statement, index)) == SQLITE_OK;
  }
  if (ok) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    ok = rc == SQLITE_DONE;
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return ok;
}

// Runs the statement actions in one transaction. False, with nothing of them
// kept, when the transaction cannot be had or any of them fails.
// A failed statement changes nothing on its own, so running it again alone is
// safe. One statement needs no transaction of its own.
bool runTogether(sqlite3* db, const std::vector<DbAction>& batch, PreparedStatements& prepared) {
  if (sqlite3_get_autocommit(db) == 0) return false;  // never inside someone else's transaction
  if (batch.size() == 1) {
    const StatementAction* statementAction = batch.front().target<StatementAction>();
    sqlite3_stmt* statement = prepared.get(statementAction->sql);
    return statement && stepPrepared(statement, *statementAction);
  }
  if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  for (const DbAction& action : batch) {
    const StatementAction* statementAction = action.target<StatementAction>();
    sqlite3_stmt* statement = prepared.get(statementAction->sql);
    if (!statement || !stepPrepared(statement, *statementAction)) {
      ok = false;
      break;
    }
  }
  if (ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return false;
}

void runAlone(const Text& fileName, DbHandle db, const DbAction& action) {
  try {
    action(db);
  } catch (const std::exception& e) {
    printLine("db action error (" + fileName + "): " + describeException(e));
  } catch (...) {
    printLine("db action error (" + fileName + "): unknown error");
  }
}

bool isStatement(const DbAction& action) { return action && action.target<StatementAction>(); }

// Most statement actions that one transaction takes.
constexpr size_t kMostTogether = 64;

// The worker loop (group commit): it blocks for the next action, then takes
// everything queued behind it and runs it all in queue order. Consecutive
// statement actions among them share a transaction; when that fails, each
// runs alone, so a bad row costs only itself. A failing action is reported and
// the next one runs. An empty action (queued only when the worker is stopped)
// ends the loop; nothing is queued after it. The batch is only what is
// already there: nothing waits for more to come. The connection's notes live
// exactly as long as this loop, and go before the connection is closed.
void runDatabaseWorker(const Text& fileName, sqlite3* db, Channel<DbAction>& queue,
                       std::atomic<size_t>& pending) {
  PreparedStatements prepared(db);
  ConnectionNotes notes;
  std::deque<DbAction> taken;
  std::vector<DbAction> together;
  for (;;) {
    DbAction first = queue.take();
    taken.clear();
    queue.takeAll(taken);
    taken.push_front(std::move(first));
    while (!taken.empty()) {
      if (!taken.front()) return;
      if (!isStatement(taken.front())) {
        runAlone(fileName, DbHandle(db, &notes), taken.front());
        taken.pop_front();  // what the action holds goes before it counts as done
        --pending;
        continue;
      }
      while (!taken.empty() && together.size() < kMostTogether && isStatement(taken.front())) {
        together.push_back(std::move(taken.front()));
        taken.pop_front();
      }
      if (!runTogether(db, together, prepared))
        for (const DbAction& each : together) runAlone(fileName, DbHandle(db, &notes), each);
      const size_t done = together.size();
      together.clear();  // what the actions hold goes before they count as done
      pending -= done;
    }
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
            [raw] {
              nameThread("database");
              runDatabaseWorker(raw->fileName, raw->db, raw->queue, raw->pending);
            });
      } catch (...) {
        sqlite3_close(db);
        throw;
      }
      workers_.emplace(fileName, worker);
    }
    ++worker->pending;
    worker->lastQueued = now();
    // A request's database work waits for its end: the request never waits
    // for it, and one wake-up then serves the state load's pass and the saves.
    worker->queue.putHeld(std::move(action), /*atEnd=*/true);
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

DatabaseOpener databaseOpener(std::shared_ptr<OpenDatabases> databases) {
  return [databases = std::move(databases)](const Text& fileName, DbAction action) {
    databases->queue(fileName, std::move(action));
  };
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

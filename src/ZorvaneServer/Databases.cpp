// Database workers. A map entry is created by the first writer for its file
// name, under the map's lock: the console line, the open, the CREATE statement
// of the page-log databases, then the worker thread. From then on that worker
// is the only thread that touches the connection; writers put actions on its
// queue and go on. The queue is unbounded, so a writer never waits for a slow
// or failing action.
#include "ZorvaneServer/Databases.h"

#include <sqlite3.h>

#include "GrV/Util.h"
#include "State/Model.h"

namespace zv {

struct OpenDatabases::Worker {
  Text fileName;
  sqlite3* db = nullptr;
  Channel<DbAction> queue;
  std::thread thread;
};

namespace {

// The worker loop: runs every action with the connection, in queue order. A
// failing action is reported and the next one runs. An empty action (queued
// only by the map's destructor) ends the loop.
void runDatabaseWorker(const Text& fileName, sqlite3* db, Channel<DbAction>& queue) {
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
  }
}

}  // namespace

OpenDatabases::OpenDatabases(Text kind, Text openedPrefix, std::optional<Text> createSql)
    : kind_(std::move(kind)), openedPrefix_(std::move(openedPrefix)), createSql_(std::move(createSql)) {}

OpenDatabases::~OpenDatabases() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, worker] : workers_) worker->queue.put(DbAction());
  for (auto& [name, worker] : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
    sqlite3_close(worker->db);
  }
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
      if (createSql_) {
        try {
          sqlQuery(db, *createSql_, {});
        } catch (...) {
          sqlite3_close(db);
          throw;
        }
      }
      worker = std::make_shared<Worker>();
      worker->fileName = fileName;
      worker->db = db;
      Worker* raw = worker.get();
      try {
        worker->thread = std::thread([raw] { runDatabaseWorker(raw->fileName, raw->db, raw->queue); });
      } catch (...) {
        sqlite3_close(db);
        throw;
      }
      workers_.emplace(fileName, worker);
    }
  }
  worker->queue.put(std::move(action));
}

size_t OpenDatabases::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

std::shared_ptr<OpenDatabases> makeLogDatabases() {
  return std::make_shared<OpenDatabases>("sqlite3 log", "opening log db: ", Text(kPageloadsCreateSql));
}

std::shared_ptr<OpenDatabases> makeStateDatabases() {
  return std::make_shared<OpenDatabases>("state", "opening state db: ", std::nullopt);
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

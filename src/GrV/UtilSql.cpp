// The SQLite query function: one prepared statement, text parameters, rows of
// optional texts. Failures print two console lines and are raised again.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <memory>

#include "GrV/Util.h"

namespace zv {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

[[noreturn]] void failWith(sqlite3* db) { throw SqlError(sqlite3_errmsg(db)); }

std::vector<SqlRow> runQuery(sqlite3* db, const Text& text, const SqlParams& params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, nullptr) != SQLITE_OK)
    failWith(db);
  Statement statement(raw);
  if (!statement) return {};  // only white space or a comment: nothing to run
  for (size_t k = 0; k < params.size(); ++k) {
    const int index = static_cast<int>(k) + 1;
    const int rc = params[k] ? sqlite3_bind_text(statement.get(), index, params[k]->data(),
                                                 static_cast<int>(params[k]->size()), SQLITE_TRANSIENT)
                             : sqlite3_bind_null(statement.get(), index);
    if (rc != SQLITE_OK) failWith(db);
  }
  std::vector<SqlRow> rows;
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) failWith(db);
    const int columns = sqlite3_column_count(statement.get());
    SqlRow row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(statement.get(), c)) {
        case SQLITE_NULL:
          row.emplace_back();
          break;
        case SQLITE_INTEGER:
          row.emplace_back(std::to_string(sqlite3_column_int64(statement.get(), c)));
          break;
        case SQLITE_TEXT: {
          const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c));
          row.emplace_back(Text(data, static_cast<size_t>(sqlite3_column_bytes(statement.get(), c))));
          break;
        }
        case SQLITE_FLOAT:
          throw SqlError("sqlQuery: unsupported column type FLOAT in column " + std::to_string(c));
        default:
          throw SqlError("sqlQuery: unsupported column type BLOB in column " + std::to_string(c));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<SqlRow> sqlQuery(sqlite3* db, const Text& statement, const SqlParams& params) {
  try {
    return runQuery(db, statement, params);
  } catch (const std::exception& e) {
    printLine("db exception: " + Text(e.what()));
    printLine("  for query: " + statement);
    throw;
  }
}

void sqlExec(sqlite3* db, const Text& statement, const SqlParams& params) {
  sqlQuery(db, statement, params);
}

sqlite3* openDatabase(const Text& kind, const Text& fileName) {
  std::string path = encodeFileName(getFilePath(kind, fileName));
  // A new database file is readable by its owner only; SQLite gives its
  // journal and WAL files the mode of the database file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The directory went away since it was made: make it again.
    path = encodeFileName(getFilePath(kind, fileName));
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    throw SqlError("openDatabase " + path + ": " + std::generic_category().message(errno));
  }
  ::close(fd);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open(path.c_str(), &db);
  if (rc != SQLITE_OK) {
    const Text message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw SqlError("openDatabase " + path + ": " + message);
  }
  // Another reader of the file (the player's own sqlite3, a viewer) must delay a
  // write, never make it fail and lose the row.
  sqlite3_busy_timeout(db, 10000);
  return db;
}

void StatementAction::operator()(sqlite3* db) const { sqlExec(db, sql, params); }

}  // namespace zv

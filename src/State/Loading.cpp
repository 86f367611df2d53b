// State loading and saving. The state files are the only source of a request's
// state; the state database only mirrors the sets (written by saveState,
// never read back) and keeps its own day map (the background pass). Table
// names are built from the session id and from numbers, never from any other
// text, and every value reaches SQL as a bound parameter.
//
// Nothing here outlives what it describes: what a database connection knows
// of its tables lives in that connection's notes (kept by its worker, ended
// when it closes), and the saves waiting for a database live in the
// runtime's StateSaves.
#include "State/Loading.h"

#include <sqlite3.h>

#include <charconv>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "GrV/Api.h"
#include "GrV/Info.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "State/Model.h"

namespace zv {

// The set-table rows that saves handed to one state database and no action
// has written yet (see StateSaves).
struct PendingTables {
  std::mutex mutex;
  std::map<Text, StateMap> tables;
};

std::shared_ptr<PendingTables> StateSaves::pendingFor(const Text& databasePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<PendingTables>& entry = databases_[databasePath];
  if (!entry) entry = std::make_shared<PendingTables>();
  return entry;
}

namespace {

const Text kCharacterKey = "character";
const Text kPwdKey = "pwd";
const Text kAscensionKey = "ascension number";
const Text kDayKey = "day";

// A part of a state file name: used as it stands, except that a directory
// separator or a NUL would take the file out of the state directory.
const Text& checkedPart(const Text& part, const char* what) {
  if (part.find('/') != Text::npos || part.find('\0') != Text::npos)
    throw UserError(Text("state file name: invalid ") + what + ": " + showValue(part));
  return part;
}

Text requireSessionId(const RefType& ref) {
  std::optional<Text> id = sessionIdFromCookie(ref.connectionData.cookie);
  if (!id) throw UserError("no session id (no PHPSESSID in the cookie)");
  return *id;
}

const Text& requireValue(const StateMap& map, const Text& key, const char* where) {
  auto found = map.find(key);
  if (found == map.end())
    throw UserError(Text(where) + " has no " + showValue(key));
  return found->second;
}

long long requireNumber(const StateMap& map, const Text& key, const char* where) {
  const Text& text = requireValue(map, key, where);
  std::optional<long long> number = wholeNumberOf(text);
  if (!number)
    throw UserError(Text(where) + ": " + showValue(key) + " is no whole number: " + showValue(text));
  return *number;
}

Text createSetTableSql(const Text& table) {
  return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

const char* const kCreateDaymapSql =
    "CREATE TABLE IF NOT EXISTS daymap(ascensionnumber INTEGER NOT NULL, rollover INTEGER NOT NULL, "
    "ascensionday INTEGER NOT NULL, PRIMARY KEY(ascensionnumber, rollover));";

// "SELECT name, value FROM <table>;" as a map; a row with a NULL fails.
StateMap readSetTable(sqlite3* db, const Text& table) {
  StateMap map;
  for (const SqlRow& row : sqlQuery(db, "SELECT name, value FROM " + table + ";", {})) {
    if (row.size() != 2 || !row[0] || !row[1])
      throw UserError("state table " + table + ": a row without name and value");
    map.insert_or_assign(*row[0], *row[1]);
  }
  return map;
}

// Ends a transaction that a failed statement left open (a refused COMMIT keeps
// it open; some errors end it themselves), so the connection's next save can
// begin its own. The state files hold the state; the next save rewrites every pair.
void rollBackOpenTransaction(sqlite3* db) noexcept {
  if (sqlite3_get_autocommit(db)) return;
  try {
    sqlExec(db, "ROLLBACK;", {});
  } catch (...) {
    // Reported by sqlQuery; the save's own failure is the one raised.
  }
}

// One statement prepared once and run for many rows. Failures print the same
// two lines as sqlQuery and raise SqlError.
class PreparedStatement {
 public:
  PreparedStatement(sqlite3* db, Text sql) : db_(db), sql_(std::move(sql)) {
    if (sqlite3_prepare_v2(db_, sql_.data(), static_cast<int>(sql_.size()), &statement_, nullptr) != SQLITE_OK)
      fail();
  }
  ~PreparedStatement() { sqlite3_finalize(statement_); }
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Binds the texts in order, runs the statement to its end, and resets it.
  void run(std::initializer_list<const Text*> texts) {
    int index = 0;
    for (const Text* text : texts) {
      if (sqlite3_bind_text(statement_, ++index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC) !=
          SQLITE_OK)
        fail();
    }
    int rc;
    while ((rc = sqlite3_step(statement_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail();
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

 private:
  [[noreturn]] void fail() {
    const Text message = sqlite3_errmsg(db_);
    if (statement_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    printLine("db exception: " + message);
    printLine("  for query: " + sql_);
    throw SqlError(message);
  }

  sqlite3* db_;
  Text sql_;
  sqlite3_stmt* statement_ = nullptr;
};

// What one connection has seen of its state tables: per table, rows that the
// table is known to hold with exactly these values (what this connection wrote
// or read). A save then writes only the pairs the table lacks or holds with
// another value, and a save that changes nothing writes nothing: the table
// ends exactly as if every pair had been written again. Any commit by another
// connection (the player's sqlite3, a second program) changes the database's
// data_version, and everything known is dropped. Kept in the connection's
// notes, so it ends when the connection closes.
struct KnownTable {
  StateMap rows;
  bool wholeRead = false;  // every row was read, so `rows` is the whole table
};

struct KnownTables {
  std::optional<Text> dataVersion;
  std::map<Text, KnownTable> tables;
};

Text dataVersionOf(sqlite3* db) {
  std::vector<SqlRow> rows = sqlQuery(db, "PRAGMA data_version;", {});
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) throw SqlError("PRAGMA data_version gave no value");
  return *rows[0][0];
}

// The connection's knowledge, checked against the database's data version
// (dropped when another connection committed since); null for a handle
// without notes, which knows nothing.
KnownTables* knownTablesOf(DbHandle db) {
  if (!db.notes) return nullptr;
  KnownTables& known = db.notes->of<KnownTables>();
  Text version = dataVersionOf(db);
  if (known.dataVersion != version) {
    known.tables.clear();
    known.dataVersion = std::move(version);
  }
  return &known;
}

// Drops what the connection knows, after a failure left the tables uncertain.
void forgetTablesOf(DbHandle db) noexcept {
  if (db.notes) db.notes->of<KnownTables>() = KnownTables{};
}

// The pairs of `set` that `known` does not hold with the same value.
StateMap unknownPairs(const StateMap& set, const KnownTable* known) {
  if (!known) return set;
  StateMap out;
  auto at = known->rows.begin();
  for (const auto& [key, value] : set) {
    while (at != known->rows.end() && at->first < key) ++at;
    if (at != known->rows.end() && at->first == key && at->second == value) continue;
    out.emplace_hint(out.end(), key, value);
  }
  return out;
}

// The create statement (unless the table is known to exist), then one INSERT
// OR REPLACE per pair in key order, all through one prepared statement.
void storeSetTable(sqlite3* db, const Text& table, const StateMap& pairs, bool exists) {
  if (!exists) sqlExec(db, createSetTableSql(table), {});
  if (pairs.empty()) return;
  PreparedStatement insert(db, "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);");
  for (const auto& [key, value] : pairs) insert.run({&key, &value});
}

// The pairs of each taken set that must be written, and whether its table is
// known to exist; empty when nothing needs writing.
struct TableWrite {
  const Text* table;
  StateMap pairs;
  bool exists;
};

std::vector<TableWrite> writesNeeded(const std::map<Text, StateMap>& taken, const KnownTables& known) {
  std::vector<TableWrite> writes;
  for (const auto& [table, set] : taken) {
    auto found = known.tables.find(table);
    const KnownTable* knownTable = found == known.tables.end() ? nullptr : &found->second;
    StateMap pairs = unknownPairs(set, knownTable);
    if (knownTable && pairs.empty()) continue;
    writes.push_back(TableWrite{&table, std::move(pairs), knownTable != nullptr});
  }
  return writes;
}

// Moves the pairs of `older` whose keys `newer` lacks into `newer`; one walk
// over both, since both are in key order.
void keepOlderKeys(StateMap& newer, StateMap& older) {
  auto at = newer.begin();
  for (auto it = older.begin(); it != older.end();) {
    while (at != newer.end() && at->first < it->first) ++at;
    if (at != newer.end() && at->first == it->first) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    newer.insert(at, older.extract(it));
    it = next;
  }
}

// `newer` becomes the pending set of `table`, with the keys only the pending
// one had.
void addPendingSet(std::map<Text, StateMap>& tables, const Text& table, StateMap&& newer) {
  StateMap& slot = tables[table];
  keepOlderKeys(newer, slot);
  slot = std::move(newer);
}

// The path of the request's state database (UserError without a character name).
Text stateDatabaseKey(const RefType& ref) { return lookupFilePath("state", stateDatabaseName(ref)); }

// The database action of a save: writes every pending set in one transaction.
// BEGIN IMMEDIATE takes the write lock first, so another connection's lock is
// waited out with the busy timeout instead of failing the save at once. On a
// failure the sets go back (under anything newer that arrived meanwhile) for
// the next save's action to write.
void writePendingTables(PendingTables& pending, DbHandle db) {
  std::map<Text, StateMap> taken;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    taken.swap(pending.tables);
  }
  if (taken.empty()) return;  // an earlier action wrote this save's sets
  try {
    KnownTables nothingKnown;
    KnownTables* known = knownTablesOf(db);
    std::vector<TableWrite> writes = writesNeeded(taken, known ? *known : nothingKnown);
    if (writes.empty()) return;  // the tables hold every pair already
    sqlExec(db, "BEGIN IMMEDIATE;", {});
    // Under the write lock nobody else can commit; one who did since the check
    // above makes everything known void, and every pair is written.
    if (known) {
      if (Text version = dataVersionOf(db); version != known->dataVersion) {
        known->tables.clear();
        known->dataVersion = std::move(version);
        writes = writesNeeded(taken, *known);
      }
    }
    for (const TableWrite& write : writes) storeSetTable(db, *write.table, write.pairs, write.exists);
    sqlExec(db, "COMMIT;", {});
    if (known) {
      for (TableWrite& write : writes) {
        StateMap& rows = known->tables[*write.table].rows;
        for (auto& [key, value] : write.pairs) rows.insert_or_assign(key, std::move(value));
      }
    }
  } catch (...) {
    rollBackOpenTransaction(db);
    forgetTablesOf(db);
    std::lock_guard<std::mutex> lock(pending.mutex);
    for (auto& [table, set] : taken) {
      auto newer = pending.tables.find(table);
      if (newer == pending.tables.end()) {
        pending.tables.emplace(table, std::move(set));
      } else {
        keepOlderKeys(newer->second, set);
      }
    }
    throw;
  }
}

// The file load's day mapping, for a session without a day: the pane's day-map
// file, written from the character sheet when it does not know the day yet.
void mapDayFromFiles(const RefType& ref, StateMap& session, StateFileCache* cache) {
  printLine("Retrieving day data...");
  CharpaneInfo pane = getCharpaneInfo(ref);
  Text daymapName = daymapFileName(pane.charName(), pane.turnsplayed() - pane.turnsthisrun(), pane.rollover());
  StateMap daymap = readStateFile(daymapName, cache);
  if (daymap.find(kDayKey) == daymap.end()) {
    ChrsInf sheet = getCharsheetInfo(ref);
    long long ascension = sheet.ascensionNumber();
    long long day = sheet.dayThisRun();
    printLine("retrieved asc=" + std::to_string(ascension) + " day=" + std::to_string(day));
    writeStateFile(daymapName, {{kAscensionKey, std::to_string(ascension)}, {kDayKey, std::to_string(day)}},
                   cache);
  }
  StateMap written = readStateFile(daymapName, cache);
  session.insert_or_assign(kAscensionKey, requireValue(written, kAscensionKey, ("the day-map file " + daymapName).c_str()));
  session.insert_or_assign(kDayKey, requireValue(written, kDayKey, ("the day-map file " + daymapName).c_str()));
}

std::optional<GameState> loadFromStateFiles(const RefType& ref) {
  Text sessionId = requireSessionId(ref);
  StateFileCache* cache = stateFilesOf(ref);
  StateMap session = readStateFile(sessionFileName(sessionId), cache);
  if (session.find(kCharacterKey) == session.end()) {
    printLine("Retrieving session data...");
    Text name = getCharpaneInfo(ref).charName();
    printLine("retrieved name=" + name);
    Text pwd = getPwdHash(ref);
    printLine("retrieved pwd=");
    session = StateMap{{kCharacterKey, std::move(name)}, {kPwdKey, std::move(pwd)}};
  }
  if (session.find(kDayKey) == session.end()) mapDayFromFiles(ref, session, cache);

  const Text& name = requireValue(session, kCharacterKey, "the session state");
  const Text& ascension = requireValue(session, kAscensionKey, "the session state");
  const Text& day = requireValue(session, kDayKey, "the session state");
  GameState state;
  state.character = readStateFile(characterFileName(name), cache);
  state.ascension = readStateFile(ascensionFileName(name, ascension), cache);
  state.day = readStateFile(dayFileName(name, ascension, day), cache);
  state.session = std::move(session);
  return state;
}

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
  std::optional<Text> character = sessionValue(ref, "character");
  std::optional<Text> ascension = sessionValue(ref, "ascension number");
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

std::optional<long long> wholeNumberOf(const Text& text) {
  // from_chars refuses the empty text and a "+" sign itself.
  const char* end = text.data() + text.size();
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Text sessionFileName(const Text& sessionId) { return "session-" + checkedPart(sessionId, "session id") + ".state"; }

Text characterFileName(const Text& name) { return "char-" + checkedPart(name, "character name") + ".state"; }

Text ascensionFileName(const Text& name, const Text& ascension) {
  return "ascension-" + checkedPart(name, "character name") + "-" + checkedPart(ascension, "ascension number") +
         ".state";
}

Text dayFileName(const Text& name, const Text& ascension, const Text& day) {
  return "day-" + checkedPart(name, "character name") + "-" + checkedPart(ascension, "ascension number") + "-" +
         checkedPart(day, "day") + ".state";
}

Text daymapFileName(const Text& name, long long turnsBeforeRun, long long rollover) {
  return "daymap-" + checkedPart(name, "character name") + "-" + std::to_string(turnsBeforeRun) + "-" +
         std::to_string(rollover) + ".state";
}

Text sessionTableName(const Text& sessionId) {
  bool valid = sessionId.size() == 32;
  for (char c : sessionId) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!valid) throw UserError("state table: the session id is not 32 lower-case hex digits");
  return "session_" + sessionId;
}

Text ascensionTableName(long long ascension) {
  if (ascension < 0) throw UserError("state table: negative ascension number " + std::to_string(ascension));
  return "ascension_" + std::to_string(ascension);
}

Text dayTableName(long long ascension, long long day) {
  if (ascension < 0 || day < 0)
    throw UserError("state table: negative number in day_" + std::to_string(ascension) + "_" + std::to_string(day));
  return "day_" + std::to_string(ascension) + "_" + std::to_string(day);
}

namespace {

// Whether an earlier pass on this connection read the whole session table and
// everything the pass would do is done: the table holds the character and a
// day, and the three set tables exist. The pass then has nothing to do.
bool passAlreadyDone(const KnownTables& known, const Text& sessionTable) {
  auto session = known.tables.find(sessionTable);
  if (session == known.tables.end() || !session->second.wholeRead) return false;
  const StateMap& rows = session->second.rows;
  if (!rows.count(kCharacterKey) || !rows.count(kDayKey) || !rows.count(kAscensionKey)) return false;
  std::optional<long long> ascension = wholeNumberOf(rows.at(kAscensionKey));
  std::optional<long long> day = wholeNumberOf(rows.at(kDayKey));
  if (!ascension || !day || *ascension < 0 || *day < 0) return false;
  return known.tables.count("character") && known.tables.count(ascensionTableName(*ascension)) &&
         known.tables.count(dayTableName(*ascension, *day));
}

// The background database pass of one load, run on the state database worker
// with its connection. Once a pass on the connection has read a session table
// holding the character and the day, and the set tables exist, later passes
// for that session only check that no other connection committed since.
// Without notes on the handle the pass always runs in full.
void runStateDatabasePass(const RefType& ref, DbHandle db) {
  Text sessionTable = sessionTableName(requireSessionId(ref));
  KnownTables* known = nullptr;
  try {
    known = knownTablesOf(db);
  } catch (const SqlError&) {
    // Without the data version the pass runs in full.
  }
  if (known && passAlreadyDone(*known, sessionTable)) return;
  sqlExec(db, createSetTableSql(sessionTable), {});
  StateMap session = readSetTable(db, sessionTable);
  if (known) known->tables[sessionTable] = KnownTable{session, true};

  if (session.find(kCharacterKey) == session.end()) {
    printLine("DB:Retrieving session data...");
    Text name = getCharpaneInfo(ref).charName();
    Text pwd = getPwdHash(ref);
    printLine("DB:retrieved name=" + name);
    session = StateMap{{kCharacterKey, std::move(name)}, {kPwdKey, std::move(pwd)}};
  }

  if (session.find(kDayKey) == session.end()) {
    printLine("DB:Retrieving day data...");
    AscensionInfo info = getAscensionInfo(ref);
    Text ascension = std::to_string(info.ascensionNumber);
    Text rollover = std::to_string(info.rollover);
    sqlExec(db, kCreateDaymapSql, {});
    std::vector<SqlRow> rows =
        sqlQuery(db, "SELECT ascensionday FROM daymap WHERE ascensionnumber = ? AND rollover = ?;",
                 {ascension, rollover});
    Text day;
    if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0]) {
      day = *rows[0][0];
    } else {
      day = std::to_string(getCharsheetInfo(ref).dayThisRun());
      printLine("DB:retrieved day=" + day);
      sqlExec(db, "INSERT INTO daymap(ascensionnumber, rollover, ascensionday) VALUES(?, ?, ?);",
              {ascension, rollover, day});
    }
    session.insert_or_assign(kAscensionKey, ascension);
    session.insert_or_assign(kDayKey, day);
  }

  long long ascension = requireNumber(session, kAscensionKey, "the session table");
  long long day = requireNumber(session, kDayKey, "the session table");
  for (const Text& table : {Text("character"), ascensionTableName(ascension), dayTableName(ascension, day)}) {
    sqlExec(db, createSetTableSql(table), {});
    if (known) known->tables.try_emplace(table);
  }
}

}  // namespace

std::optional<GameState> loadCharacterState(const RefType& ref) {
  ref.sessionData.withStateDatabase(ref, [ref](DbHandle db) { runStateDatabasePass(ref, db); });
  return logtimeInterval(ref, "state file load", [&ref] { return loadFromStateFiles(ref); });
}

bool stateFilesHold(const Text& sessionId, const GameState& state, StateFileCache* cache) {
  auto value = [&](const Text& key) -> const Text* {
    auto found = state.session.find(key);
    return found == state.session.end() ? nullptr : &found->second;
  };
  const Text* name = value(kCharacterKey);
  const Text* ascensionText = value(kAscensionKey);
  const Text* dayText = value(kDayKey);
  if (!name || !ascensionText || !dayText) return false;
  std::optional<long long> ascension = wholeNumberOf(*ascensionText);
  std::optional<long long> day = wholeNumberOf(*dayText);
  if (!ascension || !day) return false;
  try {
    const Text asc = std::to_string(*ascension);
    return stateFileHolds(sessionFileName(sessionId), state.session, cache) &&
           stateFileHolds(characterFileName(*name), state.character, cache) &&
           stateFileHolds(ascensionFileName(*name, asc), state.ascension, cache) &&
           stateFileHolds(dayFileName(*name, asc, std::to_string(*day)), state.day, cache);
  } catch (const std::exception&) {
    return false;
  }
}

void saveState(const RefType& ref) {
  auto [sessionId, state] = sessionIdAndState(ref);
  if (!sessionId || !state) return;
  StateFileCache* cache = stateFilesOf(ref);
  writeStateFileUnlessHeld(sessionFileName(*sessionId), state->session, cache);

  const Text& name = requireValue(state->session, kCharacterKey, "the session state");
  long long ascension = requireNumber(state->session, kAscensionKey, "the session state");
  long long day = requireNumber(state->session, kDayKey, "the session state");
  Text ascensionText = std::to_string(ascension);
  writeStateFileUnlessHeld(characterFileName(name), state->character, cache);
  writeStateFileUnlessHeld(ascensionFileName(name, ascensionText), state->ascension, cache);
  writeStateFileUnlessHeld(dayFileName(name, ascensionText, std::to_string(day)), state->day, cache);

  Text sessionTable = sessionTableName(*sessionId);
  Text ascensionTable = ascensionTableName(ascension);
  Text dayTable = dayTableName(ascension, day);
  // The sets wait in the database's pending tables; the queued action writes
  // whatever is pending when it runs, so saves that pile up behind a slow or
  // locked database fold into one write and one copy of each set. Without
  // the program's StateSaves the action carries this save's sets alone.
  StateSaves* saves = stateSavesOf(ref);
  std::shared_ptr<PendingTables> pending =
      saves ? saves->pendingFor(stateDatabaseKey(ref)) : std::make_shared<PendingTables>();
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    addPendingSet(pending->tables, sessionTable, std::move(state->session));
    addPendingSet(pending->tables, "character", std::move(state->character));
    addPendingSet(pending->tables, ascensionTable, std::move(state->ascension));
    addPendingSet(pending->tables, dayTable, std::move(state->day));
  }
  ref.sessionData.withStateDatabase(ref, [pending](DbHandle db) { writePendingTables(*pending, db); });
}

PendingStateWrites pendingStateWrites(const RefType& ref) {
  const Text databasePath = stateDatabaseKey(ref);
  PendingStateWrites total;
  StateSaves* saves = stateSavesOf(ref);
  if (!saves) return total;
  std::shared_ptr<PendingTables> pending = saves->pendingFor(databasePath);
  std::lock_guard<std::mutex> lock(pending->mutex);
  total.tables = pending->tables.size();
  for (const auto& [table, set] : pending->tables) total.pairs += set.size();
  return total;
}

void resetSessionStateFile(const RefType& ref) {
  writeStateFile(sessionFileName(requireSessionId(ref)), {}, stateFilesOf(ref));
}

Text getCharacterName(const RefType& ref) {
  const std::optional<Text>& name = ref.connectionData.characterName;
  if (!name) throw UserError("no character name for this request");
  return *name;
}

}  // namespace zv

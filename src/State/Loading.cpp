// State loading and saving. The state files are the only source of a request's
// state; the state database only mirrors the sets (written by saveState,
// never read back) and keeps its own day map (the background pass). Table
// names are built from the session id and from numbers, never from any other
// text, and every value reaches SQL as a bound parameter.
#include "State/Loading.h"

#include <sqlite3.h>

#include <charconv>

#include "GrV/Api.h"
#include "GrV/Info.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "State/Model.h"

namespace zv {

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

// The create statement, then one INSERT OR REPLACE per pair in key order.
void storeSetTable(sqlite3* db, const Text& table, const StateMap& set) {
  sqlExec(db, createSetTableSql(table), {});
  const Text insert = "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);";
  for (const auto& [key, value] : set) sqlExec(db, insert, {key, value});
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

// The day mapping of step 4 of the file load: the pane's day-map file, written
// from the character sheet when it does not know the day yet.
void mapDayFromFiles(const RefType& ref, StateMap& session) {
  printLine("Retrieving day data...");
  CharpaneInfo pane = getCharpaneInfo(ref);
  Text daymapName = daymapFileName(pane.charName(), pane.turnsplayed() - pane.turnsthisrun(), pane.rollover());
  StateMap daymap = readStateFile(daymapName);
  if (daymap.find(kDayKey) == daymap.end()) {
    ChrsInf sheet = getCharsheetInfo(ref);
    long long ascension = sheet.ascensionNumber();
    long long day = sheet.dayThisRun();
    printLine("retrieved asc=" + std::to_string(ascension) + " day=" + std::to_string(day));
    writeStateFile(daymapName, {{kAscensionKey, std::to_string(ascension)}, {kDayKey, std::to_string(day)}});
  }
  StateMap written = readStateFile(daymapName);
  session.insert_or_assign(kAscensionKey, requireValue(written, kAscensionKey, ("the day-map file " + daymapName).c_str()));
  session.insert_or_assign(kDayKey, requireValue(written, kDayKey, ("the day-map file " + daymapName).c_str()));
}

std::optional<GameState> loadFromStateFiles(const RefType& ref) {
  Text sessionId = requireSessionId(ref);
  StateMap session = readStateFile(sessionFileName(sessionId));
  if (session.find(kCharacterKey) == session.end()) {
    printLine("Retrieving session data...");
    Text name = getCharpaneInfo(ref).charName();
    printLine("retrieved name=" + name);
    Text pwd = getPwdHash(ref);
    printLine("retrieved pwd=");
    session = StateMap{{kCharacterKey, std::move(name)}, {kPwdKey, std::move(pwd)}};
  }
  if (session.find(kDayKey) == session.end()) mapDayFromFiles(ref, session);

  const Text& name = requireValue(session, kCharacterKey, "the session state");
  const Text& ascension = requireValue(session, kAscensionKey, "the session state");
  const Text& day = requireValue(session, kDayKey, "the session state");
  GameState state;
  state.character = readStateFile(characterFileName(name));
  state.ascension = readStateFile(ascensionFileName(name, ascension));
  state.day = readStateFile(dayFileName(name, ascension, day));
  state.session = std::move(session);
  return state;
}

}  // namespace

std::optional<long long> wholeNumberOf(const Text& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin == end) return std::nullopt;
  if (*begin == '+') return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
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

void runStateDatabasePass(const RefType& ref, sqlite3* db) {
  Text sessionTable = sessionTableName(requireSessionId(ref));
  sqlExec(db, createSetTableSql(sessionTable), {});
  StateMap session = readSetTable(db, sessionTable);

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
  sqlExec(db, createSetTableSql("character"), {});
  sqlExec(db, createSetTableSql(ascensionTableName(ascension)), {});
  sqlExec(db, createSetTableSql(dayTableName(ascension, day)), {});
}

std::optional<GameState> loadCharacterState(const RefType& ref) {
  ref.sessionData.withStateDatabase(ref, [ref](sqlite3* db) { runStateDatabasePass(ref, db); });
  return logtimeInterval(ref, "state file load", [&ref] { return loadFromStateFiles(ref); });
}

namespace {

void writeUnlessHeld(const Text& fileName, const StateMap& set) {
  if (!stateFileHolds(fileName, set)) writeStateFile(fileName, set);
}

}  // namespace

bool stateFilesHold(const Text& sessionId, const GameState& state) {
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
    return stateFileHolds(sessionFileName(sessionId), state.session) &&
           stateFileHolds(characterFileName(*name), state.character) &&
           stateFileHolds(ascensionFileName(*name, asc), state.ascension) &&
           stateFileHolds(dayFileName(*name, asc, std::to_string(*day)), state.day);
  } catch (const std::exception&) {
    return false;
  }
}

void saveState(const RefType& ref) {
  auto [sessionId, state] = sessionIdAndState(ref);
  if (!sessionId || !state) return;
  writeUnlessHeld(sessionFileName(*sessionId), state->session);

  const Text& name = requireValue(state->session, kCharacterKey, "the session state");
  long long ascension = requireNumber(state->session, kAscensionKey, "the session state");
  long long day = requireNumber(state->session, kDayKey, "the session state");
  Text ascensionText = std::to_string(ascension);
  writeUnlessHeld(characterFileName(name), state->character);
  writeUnlessHeld(ascensionFileName(name, ascensionText), state->ascension);
  writeUnlessHeld(dayFileName(name, ascensionText, std::to_string(day)), state->day);

  Text sessionTable = sessionTableName(*sessionId);
  Text ascensionTable = ascensionTableName(ascension);
  Text dayTable = dayTableName(ascension, day);
  ref.sessionData.withStateDatabase(
      ref, [sessionTable = std::move(sessionTable), ascensionTable = std::move(ascensionTable),
            dayTable = std::move(dayTable), sets = std::make_shared<GameState>(std::move(*state))](sqlite3* db) {
        // One transaction per save: the four sets land together, with one disk flush
        // instead of one per pair, so the worker keeps up with fast automation.
        sqlExec(db, "BEGIN;", {});
        try {
          storeSetTable(db, sessionTable, sets->session);
          storeSetTable(db, "character", sets->character);
          storeSetTable(db, ascensionTable, sets->ascension);
          storeSetTable(db, dayTable, sets->day);
          sqlExec(db, "COMMIT;", {});
        } catch (...) {
          rollBackOpenTransaction(db);
          throw;
        }
      });
}

void resetSessionStateFile(const RefType& ref) { writeStateFile(sessionFileName(requireSessionId(ref)), {}); }

Text getCharacterName(const RefType& ref) {
  const std::optional<Text>& name = ref.connectionData.characterName;
  if (!name) throw UserError("no character name for this request");
  return *name;
}

}  // namespace zv

// Loading the request's state from the state files and saving it back to the
// files and the character's state database. Loading also keeps the in-game day
// mapping: which ascension and which day the character is in, from the pane and
// once per day from the sheet, remembered in a day-map file so that later loads
// fetch nothing. Every load also queues a background pass on the character's
// state database (its own day map and the state tables); its result is unused.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "GrV/UtilTypes.h"

namespace zv {

// All of these run on the thread serving the request (request worker); they
// block on the state files and, when the session or day is unknown, on page
// fetches through the context. Database work is only queued, never awaited.
// The state files go through the context's cache (stateFilesOf), if any.

// Queues the background pass with the context's withStateDatabase (failing, with
// no file read, when that fails: no character name), then loads the state from
// the files, timed as the interval "state file load". Fails without a session
// id, on fetch or reading failures, on unreadable files and when the session
// lacks "character", "ascension number" or "day" after the day mapping.
std::optional<GameState> loadCharacterState(const RefType& ref);

// Writes the state cell to the state files (session first) and queues one
// action that stores the four sets into their tables. Does nothing without a
// session id or a state. Fails (UserError) after the session file was written
// when "character", "ascension number" or "day" is missing or no whole number;
// a failure to queue is raised after all files were written. A file that
// already holds its set is left as it is (stateFileHolds); the tables are
// queued all the same.
// The sets wait, per table, in the database's pending writes (StateSaves); a
// queued action writes everything pending when it runs, in one BEGIN
// IMMEDIATE transaction, so saves queued behind a busy database fold into one
// write (the table ends as if each save had been written in turn). An action
// that fails puts its sets back for the next save's action; one whose sets an
// earlier action wrote does nothing. The action writes only the pairs its
// connection's notes say the table lacks (nothing at all for an unchanged
// state); a commit by any other connection, or a connection without notes,
// makes it write every pair.
void saveState(const RefType& ref);

// The set-table writes that saves handed to the state databases and no
// database action has written yet, per database file. Per table one map: a
// later save's value replaces an earlier one's, and a key that only an earlier
// save had keeps its value, which is just what writing the saves one after
// another leaves in the table. So saves queued behind a slow or locked
// database fold into one copy of each set, however far its worker falls
// behind. Owned by the program's runtime (ProgramParts::stateSaves); the
// queued actions share what they write from, so they may outlive it. Any
// thread.
struct PendingTables;
class StateSaves {
 public:
  StateSaves() = default;
  StateSaves(const StateSaves&) = delete;
  StateSaves& operator=(const StateSaves&) = delete;

  // The pending writes of the state database at `databasePath`, made at
  // first use and kept while this object lives.
  std::shared_ptr<PendingTables> pendingFor(const Text& databasePath);

 private:
  std::mutex mutex_;
  std::map<Text, std::shared_ptr<PendingTables>> databases_;
};

// The context's pending state saves; null when the program keeps none (each
// save's action then writes only its own sets).
inline StateSaves* stateSavesOf(const RefType& ref) { return ref.parts ? ref.parts->stateSaves : nullptr; }

// The set-table writes handed over by saves and not yet written to the state
// database of the context's character: how many tables and how many pairs
// (none without the context's StateSaves). For tests and benchmarks;
// UserError without a character name.
struct PendingStateWrites {
  size_t tables = 0;
  size_t pairs = 0;
};
PendingStateWrites pendingStateWrites(const RefType& ref);

// True when the four state files of a save of `state` for `sessionId` already
// hold exactly its sets (asking `cache` first, when given). A missing or
// unusable session value, or a missing file, answers false.
bool stateFilesHold(const Text& sessionId, const GameState& state, StateFileCache* cache = nullptr);

// Writes the empty map to the session file of the context's session id
// (UserError without one), so the next load fetches the session data anew.
void resetSessionStateFile(const RefType& ref);

// The context's ConnectionType character name; UserError when absent.
Text getCharacterName(const RefType& ref);

// --- names of the files and tables (checked: no outside text gets into SQL) ---

// "session-<id>.state", "char-<name>.state", "ascension-<name>-<n>.state",
// "day-<name>-<n>-<d>.state", "daymap-<name>-<turns before run>-<rollover>.state".
Text sessionFileName(const Text& sessionId);
Text characterFileName(const Text& name);
Text ascensionFileName(const Text& name, const Text& ascension);
Text dayFileName(const Text& name, const Text& ascension, const Text& day);
Text daymapFileName(const Text& name, long long turnsBeforeRun, long long rollover);

// "<character>-<ascension number>.ascension-log.sqlite3" from the session set of
// the request's state (getState); fails with UserError, nothing queued, when
// either value is missing, and when no state is loaded.
Text logDatabaseName(const RefType& ref);
// "character-<characterName>.state.sqlite3" from the request's ConnectionType;
// UserError when it has no character name.
Text stateDatabaseName(const RefType& ref);

// Table names. The session id must be exactly 32 lower-case hex digits; any
// other text raises UserError (it would otherwise become part of SQL).
Text sessionTableName(const Text& sessionId);
Text ascensionTableName(long long ascension);
Text dayTableName(long long ascension, long long day);

// A state value as a whole number (an optional "-", decimal digits, in
// range); absent for anything else.
std::optional<long long> wholeNumberOf(const Text& text);

}  // namespace zv

// The page-load record: every processed game page is written once as a line
// of the character's detailed log for the ascension (read back by the log
// viewer) and once as a row of the ascension's `pageloads` table. Both writes
// are queued (the line on the log channel, the row on the page-log database's
// worker); nothing here waits for a disk or a database.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "GrV/UtilTypes.h"

namespace zv {

// The INSERT of one `pageloads` row; ten parameters in column order.
inline constexpr const char* kPageloadsInsertSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// Completes the record with the session's character, ascension number and
// session id and hands it to writePageLoad. Runs on a page-log thread of its
// own. The state cell of `ref` is read for "character" and "ascension number"
// of the session set; when no state is loaded, either value is missing, or the
// context has no session id, it throws (UserError) before anything is queued.
// The page text and the states are taken by value and moved into the record.
// The form pairs (null: none) are written from where they are, and this hold
// on them is given up before the writes are queued.
void logPageLoad(const RefType& ref, const Text& statusBefore, const ZonedTime& time,
                 std::optional<GameState> stateBefore, const Uri& requested,
                 std::shared_ptr<const Params> params, const Uri& retrieved, Text pageText,
                 const Text& statusAfter, std::optional<GameState> stateAfter);

// Queues, in this order: the debug line "writing log: <file name>", the row
// (through the context's withLogDatabase; a sink failure is raised), and the
// append of the detailed-log line plus a line feed to `detailedLogName` in the
// "detailed log" directory. Line and row are fixed from the item now.
void writePageLoad(const RefType& ref, const Text& detailedLogName, const LogItem& item);

// The detailed-log line of the item, without its line feed: the printed list
// of the nine (key, value) text pairs "time", "type", "status", "state",
// "session id", "requested url", "parameters", "retrieved url", "page text".
// Plain ASCII from 32 to 126 whatever the page held. Password fields among
// the parameters are written with empty values, here and in the row.
Text detailedLogLine(const LogItem& item);

// The ten values bound to kPageloadsInsertSql, in column order; `parameters`
// is absent (NULL) for a request without form pairs. An absent state before or
// after is stored as NULL.
std::vector<std::optional<Text>> pageloadsRow(const LogItem& item);

}  // namespace zv

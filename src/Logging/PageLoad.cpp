// The page-load record. The line and the row are built whole on the page-log
// thread and only then queued, so the writers never see the request's state.
#include "Logging/PageLoad.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"

namespace zv {

namespace {

// ("character", ...), ("ascension", ...), ("day", ...): what a row keeps of a state.
// Printed in place: the list of pairs without copying the three sets.
std::optional<Text> printedRowState(const std::optional<GameState>& state) {
  if (!state) return std::nullopt;
  Text out = "[(\"character\",";
  printValue(out, state->character);
  out += "),(\"ascension\",";
  printValue(out, state->ascension);
  out += "),(\"day\",";
  printValue(out, state->day);
  out += ")]";
  return out;
}

// A session value that names the log files. It comes from game pages, so one
// that would lead out of the log directory is refused.
Text requireSessionValue(const RefType& ref, const Text& key) {
  std::optional<Text> value = sessionValue(ref, key);
  if (!value) throw UserError("page log: no \"" + key + "\" in the session state");
  if (value->find('/') != Text::npos || value->find('\0') != Text::npos)
    throw UserError("page log: unusable \"" + key + "\" for a file name: " + showValue(*value));
  return *value;
}

// The printed optional form pairs, password fields emptied.
Text printedMaskedParams(const Params& params) {
  if (!params) return "Nothing";
  Text out = "Just ";
  printMaskedPairs(out, *params);
  return out;
}

}  // namespace

Text detailedLogLine(const LogItem& item) {
  std::vector<std::pair<Text, Text>> pairs;
  pairs.reserve(9);
  pairs.emplace_back("time", showValue(item.time));
  pairs.emplace_back("type", showValue("page load"));
  pairs.emplace_back("status", showValue(item.statusBefore));
  pairs.emplace_back("state", showValue(item.stateBefore));
  pairs.emplace_back("session id", showValue(item.sessionId));
  pairs.emplace_back("requested url", uriForLog(item.requestedUrl));
  pairs.emplace_back("parameters", printedMaskedParams(item.parameters));
  pairs.emplace_back("retrieved url", uriForLog(item.retrievedUrl));
  pairs.emplace_back("page text", showValue(item.pageText));
  return showValue(pairs);
}

std::vector<std::optional<Text>> pageloadsRow(const LogItem& item) {
  std::vector<std::optional<Text>> row;
  row.reserve(10);
  row.emplace_back(showValue(item.time));
  row.emplace_back(item.statusBefore);
  row.emplace_back(item.statusAfter);
  row.push_back(printedRowState(item.stateBefore));
  row.push_back(printedRowState(item.stateAfter));
  row.emplace_back(item.sessionId);
  row.emplace_back(uriForLog(item.requestedUrl));
  if (item.parameters) {
    Text printed;
    printMaskedPairs(printed, *item.parameters);
    row.emplace_back(std::move(printed));
  } else {
    row.emplace_back(std::nullopt);
  }
  row.emplace_back(uriForLog(item.retrievedUrl));
  row.emplace_back(item.pageText);
  return row;
}

namespace {

// The row goes to the page-log database's worker as a statement action, so
// rows that arrive together share a transaction there.
void queuePageLoad(const RefType& ref, const Text& detailedLogName, LogAction line,
                   std::vector<std::optional<Text>> row) {
  log_debug_msg(ref, "writing log: " + detailedLogName);
  // A database that cannot be opened costs the row, never the line.
  std::exception_ptr rowFailure;
  try {
    ref.sessionData.withLogDatabase(ref, StatementAction{kPageloadsInsertSql, std::move(row)});
  } catch (...) {
    rowFailure = std::current_exception();
  }
  queueLog(ref, std::move(line));
  if (rowFailure) std::rethrow_exception(rowFailure);
}

}  // namespace

void writePageLoad(const RefType& ref, const Text& detailedLogName, const LogItem& item) {
  queuePageLoad(ref, detailedLogName, detailedLogAction(detailedLogName, detailedLogLine(item)),
                pageloadsRow(item));
}

void writePageLoad(const RefType& ref, const Text& detailedLogName, LogItem&& item) {
  LogAction line = detailedLogAction(detailedLogName, detailedLogLine(item));
  // The line is built; the row may take the page text instead of a copy.
  Text pageText = std::move(item.pageText);
  item.pageText.clear();
  std::vector<std::optional<Text>> row = pageloadsRow(item);
  row.back() = std::move(pageText);
  queuePageLoad(ref, detailedLogName, std::move(line), std::move(row));
}

void logPageLoad(const RefType& ref, const Text& statusBefore, const ZonedTime& time,
                 std::optional<GameState> stateBefore, const Uri& requested, const Params& params,
                 const Uri& retrieved, Text pageText, const Text& statusAfter,
                 std::optional<GameState> stateAfter) {
  const Text character = requireSessionValue(ref, "character");
  const Text ascension = requireSessionValue(ref, "ascension number");
  std::optional<Text> sessionId = sessionIdFromCookie(ref.connectionData.cookie);
  if (!sessionId) throw UserError("page log: the request has no session id");

  LogItem item;
  item.time = time;
  item.statusBefore = statusBefore;
  item.statusAfter = statusAfter;
  item.stateBefore = std::move(stateBefore);
  item.stateAfter = std::move(stateAfter);
  item.sessionId = std::move(*sessionId);
  item.requestedUrl = requested;
  item.parameters = params;
  item.retrievedUrl = retrieved;
  item.pageText = std::move(pageText);
  writePageLoad(ref, character + "-" + ascension + "-detailed.txt", std::move(item));
}

}  // namespace zv

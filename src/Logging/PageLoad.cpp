// The page-load record. The line and the row are built whole on the page-log
// thread and only then queued, so the writers never see the request's state.
#include "Logging/PageLoad.h"

#include <exception>
#include <memory>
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

// The line, printed straight into a text of its size (with room for the line
// feed the log writer puts behind it): the form pairs and the page, which
// stand printed inside it, are escaped twice in one pass, without their
// once-printed texts in between.
Text lineOf(const LogItem& item, const Params& params) {
  const Text time = showValue(item.time);
  const Text status = showValue(item.statusBefore);
  const Text state = showValue(item.stateBefore);
  const Text sessionId = showValue(item.sessionId);
  const Text requested = uriForLog(item.requestedUrl);
  const Text retrieved = uriForLog(item.retrievedUrl);
  const size_t atLeast = item.pageText.size() + (params ? pairBytes({&*params}) : 0) + state.size();
  return printedAtSize([&](PrintSink& out) {
    PrintSink again = out.printedAgain();
    const auto pair = [&out](const char* key, std::string_view value) {
      out.put(",(");
      printValue(out, key);
      out.put(',');
      printValue(out, value);
      out.put(')');
    };
    out.put("[(\"time\",");
    printValue(out, time);
    out.put(')');
    pair("type", "\"page load\"");
    pair("status", status);
    pair("state", state);
    pair("session id", sessionId);
    pair("requested url", requested);
    out.put(",(\"parameters\",\"");
    if (params) {
      again.put("Just ");
      printPairLists(again, {&*params}, isPasswordField);
    } else {
      again.put("Nothing");
    }
    out.put("\")");
    pair("retrieved url", retrieved);
    out.put(",(\"page text\",\"");
    printValue(again, item.pageText);
    out.put("\")]");
  }, atLeast, 1);
}

std::vector<std::optional<Text>> rowOf(const LogItem& item, const Params& params) {
  std::vector<std::optional<Text>> row;
  row.reserve(10);
  row.emplace_back(showValue(item.time));
  row.emplace_back(item.statusBefore);
  row.emplace_back(item.statusAfter);
  row.push_back(printedRowState(item.stateBefore));
  row.push_back(printedRowState(item.stateAfter));
  row.emplace_back(item.sessionId);
  row.emplace_back(uriForLog(item.requestedUrl));
  if (params) {
    row.emplace_back(printedAtSize([&](PrintSink& out) { printPairLists(out, {&*params}, isPasswordField); },
                                   pairBytes({&*params})));
  } else {
    row.emplace_back(std::nullopt);
  }
  row.emplace_back(uriForLog(item.retrievedUrl));
  row.emplace_back(item.pageText);
  return row;
}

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

// The line is built first; the row then takes the page text instead of a
// copy. What `release` holds is given up once both are built, before the
// writers get them.
void writeRecord(const RefType& ref, const Text& detailedLogName, LogItem&& item, const Params& params,
                 std::shared_ptr<const Params> release) {
  LogAction line = detailedLogAction(detailedLogName, lineOf(item, params));
  Text pageText = std::move(item.pageText);
  item.pageText.clear();
  std::vector<std::optional<Text>> row = rowOf(item, params);
  row.back() = std::move(pageText);
  release.reset();
  queuePageLoad(ref, detailedLogName, std::move(line), std::move(row));
}

}  // namespace

Text detailedLogLine(const LogItem& item) { return lineOf(item, item.parameters); }

std::vector<std::optional<Text>> pageloadsRow(const LogItem& item) { return rowOf(item, item.parameters); }

void writePageLoad(const RefType& ref, const Text& detailedLogName, const LogItem& item) {
  queuePageLoad(ref, detailedLogName, detailedLogAction(detailedLogName, detailedLogLine(item)),
                pageloadsRow(item));
}

void logPageLoad(const RefType& ref, const Text& statusBefore, const ZonedTime& time,
                 std::optional<GameState> stateBefore, const Uri& requested,
                 std::shared_ptr<const Params> params, const Uri& retrieved, Text pageText,
                 const Text& statusAfter, std::optional<GameState> stateAfter) {
  const Text character = requireSessionValue(ref, "character");
  const Text ascension = requireSessionValue(ref, "ascension number");
  std::optional<Text> sessionId = sessionIdFromCookie(ref.connectionData.cookie);
  if (!sessionId) throw UserError("page log: the request has no session id");

  // The parameters are written from where they are, not copied into the item.
  LogItem item;
  item.time = time;
  item.statusBefore = statusBefore;
  item.statusAfter = statusAfter;
  item.stateBefore = std::move(stateBefore);
  item.stateAfter = std::move(stateAfter);
  item.sessionId = std::move(*sessionId);
  item.requestedUrl = requested;
  item.retrievedUrl = retrieved;
  item.pageText = std::move(pageText);
  const Params none;
  const Params& pairs = params ? *params : none;
  writeRecord(ref, character + "-" + ascension + "-detailed.txt", std::move(item), pairs, std::move(params));
}

}  // namespace zv

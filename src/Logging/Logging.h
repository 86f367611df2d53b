// The plain text logs: debug, timing, script, HTTP and request logs. No caller
// ever writes a log file: each write is an action, built whole on the calling
// thread (file, line, time stamps), queued on the context's log channel and run
// later by the one log-writer thread, so callers never wait for the disk and
// lines reach their files in queue order.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include "GrV/Printed.h"
#include "GrV/UtilTypes.h"

namespace zv {

// The clock of every log time stamp (UTC).
using LogClock = std::chrono::system_clock;
using LogTime = LogClock::time_point;

// The fixed relative names of the text logs.
inline constexpr const char* kDebugLogFile = "debug-log.txt";
inline constexpr const char* kTimingLogFile = "timing-log.txt";
inline constexpr const char* kLuaLogFile = "lua-log.txt";
inline constexpr const char* kHttpLogFile = "http-log.txt";
inline constexpr const char* kRequestLogFile = "files-downloaded.txt";

// Open timed intervals of the whole process (all threads); never reset.
extern std::atomic<int> intervalDepth;

// The directory the text logs are written in: empty (the default) means the
// working directory; otherwise a path ending in "/". The directory is fixed
// into each action when it is queued. Meant to be set once at start (tests
// point it at a temporary directory); any thread may call it.
void setLogDirectory(const Text& directory);

// Runs the log channel forever on the calling thread (the log-writer thread):
// takes each action in queue order and runs it; a failing action prints
// "writelog error: " and its text on standard output and the loop goes on.
// The line appends (the actions made below) queued while the writer was busy
// are taken together and each file's lines go out in one write of whole
// lines; any other action runs only after every line queued before it is
// written.
// An empty action (a default LogAction) ends the loop, so a test can join the
// thread after its last line.
void runLogWriter(const LogChannel& channel);

// Appends the action to the context's log channel and returns at once. Only
// ref.logChannel is used, so a log-only context is enough (true of every
// function below).
void queueLog(const RefType& ref, LogAction action);
void queueLog(const LogChannel& channel, LogAction action);

// An action that appends `line` and one line feed to the log file `fileName`
// in the locale's character set, in one write on a descriptor opened for
// appending (the file is created 0600 when missing). The text logs stay open
// between lines. Failures propagate to whoever runs it.
LogAction appendLineAction(const Text& fileName, Text line);

// An action that appends `line` (plain ASCII, no line feed) and one line feed
// to `fileName` in the "detailed log" directory, in one write on a descriptor
// opened for appending and closed after it. Failures propagate.
LogAction detailedLogAction(Text fileName, Text line);

// Queues "[%-35s] %s" (printed UTC time of the call, message) for
// "debug-log.txt". The action catches its own failure and prints
// "log_debug_msg error:" directly followed by the error text.
void log_debug_msg(const RefType& ref, const Text& message);

// log_debug_msg(debugText), then the timing line for "timing-log.txt".
void timingLog(const RefType& ref, const Text& debugText, const Text& timingLine);

// timingLog with "logtime url: " + the URI's text and the line "<label>: <URI text>".
void logtimeUrl(const RefType& ref, const Text& label, const Uri& value);

// Milliseconds from start to end: the exact difference, scaled, then converted.
double millisBetween(LogTime start, LogTime end);
double millisBetween(const UtcTime& start, const UtcTime& end);
// A clock reading as the printed values' UTC time (nanosecond resolution).
UtcTime toUtcTime(LogTime time);

// --- pieces of the timed operations (the templates below use them) ---
namespace logdetail {
// Start line of an interval at colon depth `depth`; queued through timingLog.
void intervalStart(const RefType& ref, const Text& label, LogTime t0, int depth);
void intervalEnd(const RefType& ref, const Text& label, LogTime t0, LogTime t1, int depth);
// The script-log line for a finished action; handles its own write failure
// with "lua_log_line error:".
void luaLine(const RefType& ref, const Text& label, LogTime t0, LogTime t1);
void retrievalStart(const RefType& ref, const Text& label);
void retrievalEnd(const RefType& ref, const Text& label, LogTime t0, LogTime t1);

// Runs the action, then `logEnd`, and gives the action's result. A failing
// action passes through and `logEnd` does not run.
template <typename F, typename G>
auto thenLog(F&& action, G&& logEnd) -> std::invoke_result_t<F&> {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    action();
    logEnd();
  } else {
    std::invoke_result_t<F&> result = action();
    logEnd();
    return result;
  }
}
}  // namespace logdetail

// Runs the action as a named, nested interval: a start line, the action, an end
// line with the elapsed time, both in the timing and debug logs. The depth
// (colon prefix) is `intervalDepth` at the start; it is restored also when the
// action throws. A failing action writes no end line and the failure passes.
template <typename F>
auto logtimeInterval(const RefType& ref, const Text& label, F&& action) -> std::invoke_result_t<F&> {
  LogTime t0 = LogClock::now();
  int depth = intervalDepth.load();
  logdetail::intervalStart(ref, label, t0, depth);
  struct DepthGuard {
    DepthGuard() { ++intervalDepth; }
    ~DepthGuard() { --intervalDepth; }
  };
  return logdetail::thenLog(
      [&]() -> decltype(auto) {
        DepthGuard guard;
        return action();
      },
      [&] { logdetail::intervalEnd(ref, label, t0, LogClock::now(), depth); });
}

// Times the action and writes "[%8.1fms] %s" to the script log, after a
// "lua-log: " debug line. A failing action writes nothing and passes through.
template <typename F>
auto lua_log_line(const RefType& ref, const Text& label, F&& action) -> std::invoke_result_t<F&> {
  LogTime t0 = LogClock::now();
  return logdetail::thenLog(action, [&] { logdetail::luaLine(ref, label, t0, LogClock::now()); });
}

// The script-log line of an untimed event ("runluafunction x", ...).
void lua_log_line(const RefType& ref, const Text& label);

// Times the action and writes "[%8.1fms load] %s" to the HTTP log, between the
// "log-retrieval/start: " and "log-retrieval/done: " debug lines.
template <typename F>
auto logRetrieval(const RefType& ref, const Text& label, F&& action) -> std::invoke_result_t<F&> {
  logdetail::retrievalStart(ref, label);
  LogTime t0 = LogClock::now();
  return logdetail::thenLog(action, [&] { logdetail::retrievalEnd(ref, label, t0, LogClock::now()); });
}

// The request log: a "retrieve file: " debug line with the printed key, then
// "<printed key>  <printed value>" in "files-downloaded.txt". A text key prints
// quoted ("proxy:" + URI text from the request worker), a URI key as its bare
// text. The value is printed as printedParamsForLog prints it.
void logRetrieveFile(const RefType& ref, const Text& key, const Params& value);
void logRetrieveFile(const RefType& ref, const Uri& key, const Params& value);

// Appends `bytes` (a whole line with its line feed) to the file at `path` in
// one write on a descriptor opened for appending, created 0600 when missing,
// and closes it. Lines of several writers, other processes included, never
// tear each other. Throws std::system_error.
void appendWholeLine(const Text& path, std::string_view bytes);

// A form field that is never written anywhere with its value: its name holds
// "password" in any letter case (password, newpassword, confirm_Password).
bool isPasswordField(std::string_view name);

// The form pairs with the value of every password field emptied.
Params maskPasswords(const Params& params);

// The URI as text for the logs, the console and the program's pages: the
// value of every query pair whose (decoded) name is a password field is left
// out ("/account.php?password=" instead of the password); everything else as
// the URI has it.
Text uriForLog(const Uri& uri);

// Appends the printed list of the pairs, password fields with empty values.
void printMaskedPairs(Text& out, const FormPairs& pairs);

// About how many characters of printed form pairs a log line shows.
inline constexpr size_t kLogPairsLimit = 4096;

// The printed pair list for a text-log line, password fields emptied. Past
// about kLogPairsLimit characters the rest is left out and the text ends in
// "... (<n> more characters left out)", n counting the characters of names
// and values not shown, so that one huge form cannot fill the disk.
Text printedPairsForLog(const FormPairs& pairs);
// "Nothing", or "Just " and printedPairsForLog of the pairs.
Text printedParamsForLog(const Params& params);

}  // namespace zv

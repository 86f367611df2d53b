// Text logs. Every public function here runs on the caller's thread and only
// builds a line and queues it; the file work happens in the actions, which the
// log-writer thread (runLogWriter) runs one after another. Since only that one
// thread touches the files, no lock is taken around them, and each line costs
// one open, one append and one close.
#include "Logging/Logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "GrV/Printed.h"
#include "GrV/Util.h"

namespace zv {

std::atomic<int> intervalDepth{0};

namespace {

std::mutex logDirectoryMutex;
Text logDirectoryValue;  // empty: the working directory

Text logPath(const char* fileName) { return logDirectory() + fileName; }

// Appends line + "\n" to the file at `path`; closes it also on failure.
void appendLine(const Text& path, const Text& line) {
  std::string bytes = toLocale(line);
  bytes.push_back('\n');
  FILE* file = std::fopen(path.c_str(), "a");
  if (!file) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), path + ": openFile");
  }
  size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  int writeErr = written == bytes.size() ? 0 : errno;
  int closeResult = std::fclose(file);
  int closeErr = closeResult == 0 ? 0 : errno;
  if (writeErr) throw std::system_error(writeErr, std::generic_category(), path + ": hPutStr");
  if (closeErr) throw std::system_error(closeErr, std::generic_category(), path + ": hClose");
}

Text errorText(const std::exception& e) { return describeException(e); }

// An append that reports its own failure as `prefix` + error text.
LogAction selfReportingAppend(Text path, Text line, const char* prefix) {
  return [path = std::move(path), line = std::move(line), prefix] {
    try {
      appendLine(path, line);
    } catch (const std::exception& e) {
      printLine(prefix + errorText(e));
    } catch (...) {
      printLine(Text(prefix) + "unknown error");
    }
  };
}

// "%-<width>s": pads on the right, never cuts.
Text padRight(const Text& text, size_t width) {
  Text out = text;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// printf of one double with a fixed format such as "%8.1f".
Text formatMillis(const char* format, double ms) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, format, ms);
  if (n < 0) return Text();
  if (static_cast<size_t>(n) < sizeof buffer) return Text(buffer, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format, ms);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The printed UTC form of a clock reading, at the clock's full resolution.
Text printedTime(LogTime time) { return showValue(toUtcTime(time)); }

Text colons(int depth) { return depth > 0 ? Text(static_cast<size_t>(depth), ':') : Text(); }

void queueRequestLog(const RefType& ref, const Text& printedKey, const Params& value) {
  log_debug_msg(ref, "retrieve file: " + printedKey);
  queueLog(ref, appendLineAction(kRequestLogFile,
                                 printedKey + "  " + showValue(maskPasswords(value))));
}

}  // namespace

void setLogDirectory(const Text& directory) {
  std::lock_guard<std::mutex> lock(logDirectoryMutex);
  logDirectoryValue = directory;
  if (!logDirectoryValue.empty() && logDirectoryValue.back() != '/') logDirectoryValue += '/';
}

Text logDirectory() {
  std::lock_guard<std::mutex> lock(logDirectoryMutex);
  return logDirectoryValue;
}

void runLogWriter(const LogChannel& channel) {
  for (;;) {
    LogAction action = channel->take();
    if (!action) return;
    try {
      action();
    } catch (const std::exception& e) {
      printLine("writelog error: " + errorText(e));
    } catch (...) {
      printLine("writelog error: unknown error");
    }
  }
}

void queueLog(const LogChannel& channel, LogAction action) { channel->put(std::move(action)); }

void queueLog(const RefType& ref, LogAction action) { queueLog(ref.logChannel, std::move(action)); }

LogAction appendLineAction(const Text& fileName, Text line) {
  return [path = logDirectory() + fileName, line = std::move(line)] { appendLine(path, line); };
}

void log_debug_msg(const RefType& ref, const Text& message) {
  Text line = "[" + padRight(printedTime(LogClock::now()), 35) + "] " + message;
  queueLog(ref, selfReportingAppend(logPath(kDebugLogFile), std::move(line), "log_debug_msg error:"));
}

void timingLog(const RefType& ref, const Text& debugText, const Text& timingLine) {
  log_debug_msg(ref, debugText);
  queueLog(ref, appendLineAction(kTimingLogFile, timingLine));
}

void logtimeUrl(const RefType& ref, const Text& label, const Uri& value) {
  const Text& printed = value.str();
  timingLog(ref, "logtime url: " + printed, label + ": " + printed);
}

UtcTime toUtcTime(LogTime time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  long long seconds = ns / 1000000000;
  long long rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return UtcTime{seconds, rest * 1000};
}

double millisBetween(const UtcTime& start, const UtcTime& end) {
  long long seconds = end.seconds - start.seconds;
  long long picos = end.picoseconds - start.picoseconds;
  // Exact in picoseconds, then scaled to milliseconds and converted.
  long double ms = static_cast<long double>(seconds) * 1000.0L + static_cast<long double>(picos) / 1e9L;
  return static_cast<double>(ms);
}

double millisBetween(LogTime start, LogTime end) {
  // Exact difference at the clock's resolution, scaled before the conversion.
  auto ticks = (end - start).count();
  using Period = LogClock::duration::period;
  long double ms = static_cast<long double>(ticks) * 1000 * Period::num / Period::den;
  return static_cast<double>(ms);
}

namespace logdetail {

void intervalStart(const RefType& ref, const Text& label, LogTime t0, int depth) {
  timingLog(ref, "logtime interval start: " + label,
            "  [" + padRight(printedTime(t0), 20) + " " + colons(depth) + ">] " + label);
}

void intervalEnd(const RefType& ref, const Text& label, LogTime t0, LogTime t1, int depth) {
  double ms = millisBetween(t0, t1);
  timingLog(ref, "logtime interval end: " + label + " [" + formatMillis("%7.1f", ms) + "ms]",
            "  [" + padRight(printedTime(t1), 20) + " " + colons(depth) + "<] " + label +
                " (" + formatMillis("%7.1f", ms) + "ms)");
}

void luaLine(const RefType& ref, const Text& label, LogTime t0, LogTime t1) {
  Text line = "[" + formatMillis("%8.1f", millisBetween(t0, t1)) + "ms] " + label;
  log_debug_msg(ref, "lua-log: " + line);
  queueLog(ref, selfReportingAppend(logPath(kLuaLogFile), std::move(line), "lua_log_line error:"));
}

void retrievalStart(const RefType& ref, const Text& label) {
  log_debug_msg(ref, "log-retrieval/start: " + label);
}

void retrievalEnd(const RefType& ref, const Text& label, LogTime t0, LogTime t1) {
  Text line = "[" + formatMillis("%8.1f", millisBetween(t0, t1)) + "ms load] " + label;
  queueLog(ref, appendLineAction(kHttpLogFile, line));
  log_debug_msg(ref, "log-retrieval/done: " + line);
}

}  // namespace logdetail

void lua_log_line(const RefType& ref, const Text& label) {
  LogTime t0 = LogClock::now();
  logdetail::luaLine(ref, label, t0, LogClock::now());
}

void logRetrieveFile(const RefType& ref, const Text& key, const Params& value) {
  queueRequestLog(ref, showValue(key), value);
}

void logRetrieveFile(const RefType& ref, const Uri& key, const Params& value) {
  queueRequestLog(ref, key.str(), value);
}

Params maskPasswords(const Params& params) {
  if (!params) return params;
  FormPairs masked = *params;
  for (auto& [name, value] : masked)
    if (name == "password") value.clear();
  return masked;
}

}  // namespace zv

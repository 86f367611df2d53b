// Text logs. Every public function here runs on the caller's thread and only
// builds a line and queues it; the file work happens in the actions, which the
// log-writer thread (runLogWriter) runs one after another.
//
// Each line, with its line feed, goes out in one write on a descriptor opened
// with O_APPEND, so lines of other writers (a second copy of the program, a
// test) never tear it. The five text logs stay open between lines: an open
// per line was a visible share of a page's cost. Once a second a log's path is
// checked again, so a log the player moved or removed is opened anew.
#include "Logging/Logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "GrV/Printed.h"
#include "GrV/Utf8.h"
#include "GrV/Util.h"

namespace zv {

std::atomic<int> intervalDepth{0};

namespace {

std::mutex logDirectoryMutex;
Text logDirectoryValue;  // empty: the working directory

Text logPath(const char* fileName) { return logDirectory() + fileName; }

[[noreturn]] void throwFileError(int err, const Text& path, const char* what) {
  throw std::system_error(err, std::generic_category(), path + ": " + what);
}

int openForAppending(const Text& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throwFileError(errno, path, "openFile");
  return fd;
}

// The whole of `bytes` on `fd`; a regular file takes it in one write unless
// the disk is full or a signal interrupts it.
void writeAll(int fd, std::string_view bytes, const Text& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError(errno, path, "hPutStr");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The text logs' open descriptors, by path. Used by the log-writer thread;
// the lock only matters to tests that run several writers.
class OpenTextLogs {
 public:
  void append(const Text& path, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entryFor(path);
    try {
      writeAll(entry.fd, bytes, path);
    } catch (...) {
      drop(path);
      throw;
    }
  }

 private:
  struct Entry {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point checked;
    unsigned long long lastUse = 0;
  };
  static constexpr size_t kMaxOpen = 8;

  Entry& entryFor(const Text& path) {
    const auto now = std::chrono::steady_clock::now();
    auto found = files_.find(path);
    if (found != files_.end() && now - found->second.checked >= std::chrono::seconds(1)) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || info.st_dev != found->second.device ||
          info.st_ino != found->second.inode) {
        drop(path);
        found = files_.end();
      } else {
        found->second.checked = now;
      }
    }
    if (found == files_.end()) {
      if (files_.size() >= kMaxOpen) dropLeastRecentlyUsed();
      Entry entry;
      entry.fd = openForAppending(path);
      struct stat info {};
      if (::fstat(entry.fd, &info) == 0) {
        entry.device = info.st_dev;
        entry.inode = info.st_ino;
      }
      entry.checked = now;
      found = files_.emplace(path, entry).first;
    }
    found->second.lastUse = ++uses_;
    return found->second;
  }

  void drop(const Text& path) {
    auto found = files_.find(path);
    if (found == files_.end()) return;
    ::close(found->second.fd);
    files_.erase(found);
  }

  void dropLeastRecentlyUsed() {
    auto oldest = files_.begin();
    for (auto it = files_.begin(); it != files_.end(); ++it)
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    if (oldest != files_.end()) drop(oldest->first);
  }

  std::mutex mutex_;
  std::map<Text, Entry> files_;
  unsigned long long uses_ = 0;
};

OpenTextLogs& openTextLogs() {
  static OpenTextLogs* logs = new OpenTextLogs;  // lives as long as the writer
  return *logs;
}

// Appends line + "\n" to the text log at `path`, in the locale's character set.
void appendLine(const Text& path, const Text& line) {
  std::string bytes = utf8::isAscii(line) ? line : toLocale(line);
  bytes.push_back('\n');
  openTextLogs().append(path, bytes);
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
  queueLog(ref, appendLineAction(kRequestLogFile, printedKey + "  " + printedParamsForLog(value)));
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

void appendWholeLine(const Text& path, std::string_view bytes) {
  int fd = openForAppending(path);
  try {
    writeAll(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throwFileError(errno, path, "hClose");
}

bool isPasswordField(std::string_view name) {
  static constexpr std::string_view kWord = "password";
  if (name.size() < kWord.size()) return false;
  for (size_t start = 0; start + kWord.size() <= name.size(); ++start) {
    size_t k = 0;
    while (k < kWord.size()) {
      char c = name[start + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[k]) break;
      ++k;
    }
    if (k == kWord.size()) return true;
  }
  return false;
}

Params maskPasswords(const Params& params) {
  if (!params) return params;
  FormPairs masked = *params;
  for (auto& [name, value] : masked)
    if (isPasswordField(name)) value.clear();
  return masked;
}

void printMaskedPairs(Text& out, const FormPairs& pairs) {
  out += '[';
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    out += '(';
    printValue(out, pairs[i].first);
    out += ',';
    printValue(out, isPasswordField(pairs[i].first) ? std::string_view() : std::string_view(pairs[i].second));
    out += ')';
  }
  out += ']';
}

namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends between
// two characters.
size_t characterBoundary(std::string_view text, size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

size_t shownLength(const std::pair<Text, Text>& pair) {
  return codePointLength(pair.first) + (isPasswordField(pair.first) ? 0 : codePointLength(pair.second));
}

}  // namespace

Text printedPairsForLog(const FormPairs& pairs) {
  Text out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Text& name = pairs[i].first;
    const std::string_view value = isPasswordField(name) ? std::string_view() : std::string_view(pairs[i].second);
    out += i > 0 ? ",(" : "(";
    for (int part = 0; part < 2; ++part) {
      const std::string_view text = part == 0 ? std::string_view(name) : value;
      if (part == 1) out += ',';
      const size_t room = out.size() < kLogPairsLimit ? kLogPairsLimit - out.size() : 0;
      if (text.size() <= room) {
        printValue(out, text);
        continue;
      }
      // Cut here: what is shown stays readable, the note says how much is missing.
      const size_t cut = characterBoundary(text, room);
      out += '"';
      appendEscapedChars(out, text.substr(0, cut));
      size_t leftOut = codePointLength(text.substr(cut));
      if (part == 0) leftOut += codePointLength(value);
      for (size_t j = i + 1; j < pairs.size(); ++j) leftOut += shownLength(pairs[j]);
      out += "... (" + std::to_string(leftOut) + " more characters left out)";
      return out;
    }
    out += ')';
  }
  out += ']';
  return out;
}

Text printedParamsForLog(const Params& params) {
  if (!params) return "Nothing";
  return "Just " + printedPairsForLog(*params);
}

}  // namespace zv

// Text logs. Every public function here runs on the caller's thread and only
// builds a line and queues it; the file work happens in the actions, which the
// log-writer thread (runLogWriter) runs one after another.
//
// Each line, with its line feed, goes out whole in one write on a descriptor
// opened with O_APPEND, so lines of other writers (a second copy of the
// program, a test) never tear it. When the writer wakes it takes every line
// queued meanwhile and writes each file's share of them at once (whole lines
// only): a page queues about ninety lines, and a write per line was a large
// part of the program's CPU. The five text logs stay open between lines in
// the writer's own table; once a second a log's path is checked again, so a
// log the player moved or removed is opened anew. The detailed logs are
// opened per write, since old ones are compressed and removed.
#include "Logging/Logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "GrV/Printed.h"
#include "GrV/Utf8.h"
#include "GrV/Util.h"

namespace zv {

std::atomic<int> intervalDepth{0};

namespace {

// Every directory ever set stays alive for the process (they are few), so a
// queued line can point at its directory and the current one is read without
// a lock or a copy.
std::mutex logDirectoryMutex;
std::list<Text>& knownLogDirectories() {
  static auto* directories = new std::list<Text>{Text()};  // empty: the working directory
  return *directories;
}
std::atomic<const Text*> currentLogDirectory{&knownLogDirectories().front()};

[[noreturn]] void throwFileError(int err, const Text& path, const char* what) {
  throw std::system_error(err, std::generic_category(), path + ": " + what);
}

// The most bytes of whole lines one write takes (a longer line goes alone): a
// write cut short by a crash leaves at most that much behind, and the next
// open cuts it back.
constexpr size_t kMostPerWrite = 16 * 1024;

// Writers of one log (another copy of the program may share the text logs)
// hold the file's lock while they append or repair it, so nobody takes a
// line being written for a cut one.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// A log that does not end in a line feed ends in a line that a crash or a
// full disk cut short; the next line would be appended to the piece and the
// log viewer could no longer read it. The piece is cut off, and the console
// says how many bytes went.
void cutBackToWholeLines(int fd, const Text& path) {
  FileLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return;
  char last = '\n';
  if (::pread(fd, &last, 1, info.st_size - 1) != 1 || last == '\n') return;
  off_t end = info.st_size - 1;  // the last whole line ends before `keep`
  off_t keep = 0;
  char buffer[4096];
  while (end > 0 && keep == 0) {
    const off_t start = end > static_cast<off_t>(sizeof buffer) ? end - static_cast<off_t>(sizeof buffer) : 0;
    const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(end - start), start);
    if (n <= 0) return;
    for (ssize_t i = n; i > 0; --i) {
      if (buffer[i - 1] == '\n') {
        keep = start + i;
        break;
      }
    }
    end = start;
  }
  if (::ftruncate(fd, keep) == 0)
    printLine("log " + path + " ended in a cut line: " + std::to_string(info.st_size - keep) +
              " bytes removed");
}

int openForAppending(const Text& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throwFileError(errno, path, "openFile");
  cutBackToWholeLines(fd, path);
  return fd;
}

// The whole of `bytes` (whole lines) on `fd`, a few lines per write. A write
// that fails or is cut short (a full disk) is taken back: the file is cut to
// where it was, so no piece of a line stays behind, and the failure raised.
void writeAll(int fd, std::string_view bytes, const Text& path) {
  FileLock lock(fd);
  while (!bytes.empty()) {
    size_t take = bytes.size();
    if (take > kMostPerWrite) {
      const size_t lastLineEnd = bytes.rfind('\n', kMostPerWrite - 1);
      take = lastLineEnd != std::string_view::npos ? lastLineEnd + 1 : bytes.find('\n') + 1;
      if (take == 0 || take > bytes.size()) take = bytes.size();
    }
    ssize_t n;
    do {
      n = ::write(fd, bytes.data(), take);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(take)) {
      bytes.remove_prefix(take);
      continue;
    }
    const int error = n < 0 ? errno : ENOSPC;
    // Under the lock the file ends with what this write put there.
    const off_t end = n > 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    if (end >= n && n > 0 && ::ftruncate(fd, end - n) != 0) {
      // Cut back at the next open instead.
    }
    throwFileError(error, path, "hPutStr");
  }
}

// The text logs' open descriptors, by path: one table per log-writer loop.
class OpenTextLogs {
 public:
  OpenTextLogs() = default;
  OpenTextLogs(const OpenTextLogs&) = delete;
  OpenTextLogs& operator=(const OpenTextLogs&) = delete;
  ~OpenTextLogs() {
    for (auto& [path, entry] : files_) ::close(entry.fd);
  }

  void append(const Text& path, std::string_view bytes) {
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

  std::map<Text, Entry> files_;
  unsigned long long uses_ = 0;
};

// A failed line write on the console: its own prefix, else the writer's.
void reportFailure(const char* prefix, const Text& error) {
  printLine((prefix ? prefix : "writelog error: ") + error);
}

// One queued line: where it goes, its text, and who reports a failure. The
// writer recognises these among the actions and gathers consecutive ones, so
// several lines of one file go out in one write; any other action first sees
// every earlier line written.
struct LineWrite {
  enum class Target { TextLog, DetailedLog };
  Target target = Target::TextLog;
  const Text* directory = nullptr;  // text logs: the log directory when queued
  Text fileName;
  Text line;                        // without its line feed
  const char* failurePrefix = nullptr;  // null: a failure goes to the runner

  Text path() const {
    return target == Target::TextLog ? *directory + fileName : getFilePath("detailed log", fileName);
  }
  // The line and its line feed as written: text logs in the locale's
  // character set, the detailed log as it is (printed values are ASCII).
  void appendBytes(std::string& out) const {
    if (target == Target::DetailedLog || utf8::isAscii(line))
      out += line;
    else
      out += toLocale(line);
    out += '\n';
  }
  bool sameFile(const LineWrite& other) const {
    return target == other.target && directory == other.directory && fileName == other.fileName;
  }

  // Writes the line now (an action run outside the log-writer loop).
  void operator()() const {
    try {
      std::string bytes;
      appendBytes(bytes);
      appendWholeLine(path(), bytes);
    } catch (const std::exception& e) {
      if (!failurePrefix) throw;
      printLine(failurePrefix + describeException(e));
    } catch (...) {
      if (!failurePrefix) throw;
      printLine(Text(failurePrefix) + "unknown error");
    }
  }

  // Several whole lines of `file` in one write, text logs through `logs`.
  static void writeBytes(OpenTextLogs& logs, const LineWrite& file, std::string_view bytes) {
    if (file.target == Target::TextLog)
      logs.append(file.path(), bytes);
    else
      appendWholeLine(file.path(), bytes);
  }

  // Writes the line by itself from its own text, given up after: a line of
  // many MB (a large form's page load) is not copied into a batch first.
  void writeAlone(OpenTextLogs& logs) {
    try {
      if (target != Target::DetailedLog && !utf8::isAscii(line)) line = toLocale(line);
      line += '\n';
      writeBytes(logs, *this, line);
    } catch (const std::exception& e) {
      reportFailure(failurePrefix, describeException(e));
    } catch (...) {
      reportFailure(failurePrefix, "unknown error");
    }
    Text().swap(line);
  }
};

// A line this long or longer is written alone (LineWrite::writeAlone).
constexpr size_t kLineAloneBytes = 1 << 20;

// The log-writer loop's lines not yet written, one entry per file in the
// order of each file's first line.
class PendingLines {
 public:
  explicit PendingLines(OpenTextLogs& logs) : logs_(logs) {}

  void add(LineWrite& write) {
    Entry* entry = nullptr;
    for (Entry& e : entries_)
      if (e.file.sameFile(write)) entry = &e;
    if (!entry) {
      entries_.push_back(Entry{});
      entry = &entries_.back();
      entry->file.target = write.target;
      entry->file.directory = write.directory;
      entry->file.fileName = std::move(write.fileName);
    }
    const size_t before = entry->bytes.size();
    try {
      write.appendBytes(entry->bytes);
    } catch (const std::exception& e) {
      entry->bytes.resize(before);
      reportFailure(write.failurePrefix, describeException(e));
      return;
    }
    entry->prefixes.push_back(write.failurePrefix);
    bytes_ += entry->bytes.size() - before;
  }

  // Enough gathered to write before taking more.
  bool full() const { return bytes_ >= kFlushBytes; }

  // Writes every file's lines, each file in one write; a failed write loses
  // that file's lines and reports each one as its own write would have.
  void flush() {
    for (Entry& entry : entries_) {
      try {
        LineWrite::writeBytes(logs_, entry.file, entry.bytes);
      } catch (const std::exception& e) {
        const Text error = describeException(e);
        for (const char* prefix : entry.prefixes) reportFailure(prefix, error);
      } catch (...) {
        for (const char* prefix : entry.prefixes) reportFailure(prefix, "unknown error");
      }
    }
    entries_.clear();
    bytes_ = 0;
  }

 private:
  static constexpr size_t kFlushBytes = 1 << 20;
  struct Entry {
    LineWrite file;  // target, directory and file name only
    std::string bytes;
    std::vector<const char*> prefixes;
  };
  OpenTextLogs& logs_;
  std::vector<Entry> entries_;
  size_t bytes_ = 0;
};

LogAction textLogLine(Text fileName, Text line, const char* failurePrefix) {
  LineWrite write;
  write.directory = currentLogDirectory.load(std::memory_order_acquire);
  write.fileName = std::move(fileName);
  write.line = std::move(line);
  write.failurePrefix = failurePrefix;
  return write;
}

// "%-<width>s" of what `out` holds from `start` on: pads on the right, never cuts.
void padFrom(Text& out, size_t start, size_t width) {
  const size_t length = out.size() - start;
  if (length < width) out.append(width - length, ' ');
}

// Appends `ms` as printf's "%<width>.1f" gives it (same rounding).
void appendMillis(Text& out, double ms, int width) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, ms, std::chars_format::fixed, 1);
  size_t n;
  std::string big;
  const char* digits = buffer;
  if (error == std::errc()) {
    n = static_cast<size_t>(end - buffer);
  } else {
    int needed = std::snprintf(nullptr, 0, "%.1f", ms);
    if (needed < 0) return;
    big.resize(static_cast<size_t>(needed) + 1);
    std::snprintf(big.data(), big.size(), "%.1f", ms);
    n = static_cast<size_t>(needed);
    digits = big.data();
  }
  if (n < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - n, ' ');
  out.append(digits, n);
}

// The printed UTC form of a clock reading, at the clock's full resolution.
void appendPrintedTime(Text& out, LogTime time) { printValue(out, toUtcTime(time)); }

// "[<printed now, padded to 35>] <message>", the message given in pieces so
// that callers need not join them first.
void queueDebugLine(const RefType& ref, std::initializer_list<std::string_view> message) {
  size_t size = 40;
  for (std::string_view piece : message) size += piece.size();
  Text line;
  line.reserve(size);
  line += '[';
  appendPrintedTime(line, LogClock::now());
  padFrom(line, 1, 35);
  line += "] ";
  for (std::string_view piece : message) line += piece;
  queueLog(ref, textLogLine(kDebugLogFile, std::move(line), "log_debug_msg error:"));
}

void queueRequestLog(const RefType& ref, const Text& printedKey, const Params& value) {
  queueDebugLine(ref, {"retrieve file: ", printedKey});
  queueLog(ref, appendLineAction(kRequestLogFile, printedKey + "  " + printedParamsForLog(value)));
}

}  // namespace

void setLogDirectory(const Text& directory) {
  Text value = directory;
  if (!value.empty() && value.back() != '/') value += '/';
  std::lock_guard<std::mutex> lock(logDirectoryMutex);
  std::list<Text>& known = knownLogDirectories();
  for (const Text& d : known) {
    if (d == value) {
      currentLogDirectory.store(&d, std::memory_order_release);
      return;
    }
  }
  known.push_back(std::move(value));
  currentLogDirectory.store(&known.back(), std::memory_order_release);
}

void runLogWriter(const LogChannel& channel) {
  OpenTextLogs logs;
  PendingLines pending(logs);
  // Taken from the channel a batch at a time: everything queued while the
  // writer was busy goes out together, and the request path's puts meet the
  // writer's lock once per batch, not once per line.
  std::deque<LogAction> batch;
  for (;;) {
    if (batch.empty()) {
      pending.flush();
      channel->waitAndTakeAll(batch);
    }
    LogAction action = std::move(batch.front());
    batch.pop_front();
    if (!action) {
      pending.flush();
      return;
    }
    if (LineWrite* line = action.target<LineWrite>()) {
      if (line->line.size() >= kLineAloneBytes) {
        pending.flush();
        line->writeAlone(logs);
        continue;
      }
      pending.add(*line);
      if (pending.full()) pending.flush();
      continue;
    }
    pending.flush();
    try {
      action();
    } catch (const std::exception& e) {
      printLine("writelog error: " + describeException(e));
    } catch (...) {
      printLine("writelog error: unknown error");
    }
  }
}

void queueLog(const LogChannel& channel, LogAction action) {
  channel->putHeld(std::move(action), /*atEnd=*/true);
}

void queueLog(const RefType& ref, LogAction action) { queueLog(ref.logChannel, std::move(action)); }

LogAction appendLineAction(const Text& fileName, Text line) {
  return textLogLine(fileName, std::move(line), nullptr);
}

LogAction detailedLogAction(Text fileName, Text line) {
  LineWrite write;
  write.target = LineWrite::Target::DetailedLog;
  write.fileName = std::move(fileName);
  write.line = std::move(line);
  return write;
}

void log_debug_msg(const RefType& ref, const Text& message) { queueDebugLine(ref, {message}); }

void timingLog(const RefType& ref, const Text& debugText, const Text& timingLine) {
  log_debug_msg(ref, debugText);
  queueLog(ref, appendLineAction(kTimingLogFile, timingLine));
}

void logtimeUrl(const RefType& ref, const Text& label, const Uri& value) {
  const Text printed = uriForLog(value);
  queueDebugLine(ref, {"logtime url: ", printed});
  queueLog(ref, textLogLine(kTimingLogFile, label + ": " + printed, nullptr));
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

// The start of a timing-log line: the time, the nesting colons, the marker
// (">" or "<") and the label.
static Text timingLineHead(LogTime time, int depth, char marker, const Text& label) {
  Text line;
  line.reserve(64 + depth + label.size());
  line += "  [";
  appendPrintedTime(line, time);
  padFrom(line, 3, 20);
  line += ' ';
  if (depth > 0) line.append(static_cast<size_t>(depth), ':');
  line += marker;
  line += "] ";
  line += label;
  return line;
}

void intervalStart(const RefType& ref, const Text& label, LogTime t0, int depth) {
  queueDebugLine(ref, {"logtime interval start: ", label});
  queueLog(ref, textLogLine(kTimingLogFile, timingLineHead(t0, depth, '>', label), nullptr));
}

void intervalEnd(const RefType& ref, const Text& label, LogTime t0, LogTime t1, int depth) {
  const double ms = millisBetween(t0, t1);
  Text millis;
  appendMillis(millis, ms, 7);
  queueDebugLine(ref, {"logtime interval end: ", label, " [", millis, "ms]"});
  Text line = timingLineHead(t1, depth, '<', label);
  line += " (";
  line += millis;
  line += "ms)";
  queueLog(ref, textLogLine(kTimingLogFile, std::move(line), nullptr));
}

// "[", the time between t0 and t1 in ms, `unit` ("ms] " ...), the label.
static Text elapsedLine(LogTime t0, LogTime t1, std::string_view unit, const Text& label) {
  Text line;
  line.reserve(16 + unit.size() + label.size());
  line += '[';
  appendMillis(line, millisBetween(t0, t1), 8);
  line += unit;
  line += label;
  return line;
}

void luaLine(const RefType& ref, const Text& label, LogTime t0, LogTime t1) {
  Text line = elapsedLine(t0, t1, "ms] ", label);
  queueDebugLine(ref, {"lua-log: ", line});
  queueLog(ref, textLogLine(kLuaLogFile, std::move(line), "lua_log_line error:"));
}

void retrievalStart(const RefType& ref, const Text& label) {
  queueDebugLine(ref, {"log-retrieval/start: ", label});
}

void retrievalEnd(const RefType& ref, const Text& label, LogTime t0, LogTime t1) {
  Text line = elapsedLine(t0, t1, "ms load] ", label);
  queueLog(ref, textLogLine(kHttpLogFile, line, nullptr));
  queueDebugLine(ref, {"log-retrieval/done: ", line});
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
  queueRequestLog(ref, uriForLog(key), value);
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

}  // namespace zv

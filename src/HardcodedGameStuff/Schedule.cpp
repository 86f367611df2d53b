// The daily refresh of the data files, decided from two stamp files.

#include "HardcodedGameStuff/Schedule.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <iterator>
#include <system_error>

#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"

namespace zv {

namespace {

// Serialises every run of the process, from the first stamp read to the end.
// A run that finds it taken is skipped: the running one refreshes the stamps,
// and a stalled download must not pile up one waiting thread per request.
std::mutex& scheduleLock() {
  static std::mutex lock;
  return lock;
}

// The stamp's (user agent, time), absent when the file is missing or does not
// read as such a pair; a file that exists but cannot be read throws.
std::optional<std::pair<Text, UtcTime>> readStamp(const Text& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "reading " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(EACCES, std::generic_category(), "opening " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "reading " + path);
  in.close();
  return readMaybe<std::pair<Text, UtcTime>>(fromLocale(bytes));
}

// The age of a stamp of this version, absent for another version.
std::optional<Duration> ageOfOwnStamp(const std::pair<Text, UtcTime>& stamp, const UtcTime& now) {
  if (stamp.first != zorvaneUserAgent()) return std::nullopt;
  return diffTime(now, stamp.second);
}

bool youngerThan(const Duration& age, long long seconds) { return age < Duration{seconds, 0}; }

void writeStamp(const DataFileSettings& run, const char* name, const Text& contents) {
  writeWholeFileViaTemp(run.dataDirectory + name, run.dataDirectory, contents);
}

}  // namespace

void checkDataFiles(const DataFileSettings& run, const DataClock& clock) {
  updateDataFiles(clock ? clock() : utcNow(), run);
}

namespace {

// The last update's stamp when a refresh is due at `now`, or absent with
// `due` false when the stamps say it is not.
bool refreshDue(const UtcTime& now, const DataFileSettings& run,
                std::optional<std::pair<Text, UtcTime>>& lastUpdate) {
  lastUpdate = readStamp(run.dataDirectory + kLastUpdateFile);
  if (lastUpdate) {
    std::optional<Duration> age = ageOfOwnStamp(*lastUpdate, now);
    if (age && youngerThan(*age, kRefreshSeconds)) return false;
  }
  if (auto lastAttempt = readStamp(run.dataDirectory + kLastAttemptFile)) {
    std::optional<Duration> age = ageOfOwnStamp(*lastAttempt, now);
    if (age && youngerThan(*age, kRetrySeconds)) return false;
  }
  return true;
}

}  // namespace

bool dataFilesDue(const UtcTime& now, const DataFileSettings& run) {
  std::optional<std::pair<Text, UtcTime>> lastUpdate;
  return refreshDue(now, run, lastUpdate);
}

void updateDataFiles(const UtcTime& now, const DataFileSettings& run) {
  std::unique_lock<std::mutex> hold(scheduleLock(), std::try_to_lock);
  if (!hold.owns_lock()) return;

  std::optional<std::pair<Text, UtcTime>> lastUpdate;
  if (!refreshDue(now, run, lastUpdate)) return;

  if (lastUpdate) {
    printLine("Updating data files... [" + showValue(diffTime(now, lastUpdate->second)) + " old]");
  } else {
    printLine("Downloading data files...");
  }

  const Text stamp = showValue(std::pair<Text, UtcTime>(zorvaneUserAgent(), now));
  writeStamp(run, kLastAttemptFile, stamp);
  try {
    downloadDataFiles(run);
    writeStamp(run, kLastUpdateFile, stamp);
    printLine("Data files updated.");
  } catch (const std::exception& e) {
    printLine("Failed to update data files: " + describeException(e));
    writeStamp(run, kLastUpdateFile, "failed");
  } catch (...) {
    printLine("Failed to update data files: unknown failure");
    writeStamp(run, kLastUpdateFile, "failed");
  }
}

}  // namespace zv

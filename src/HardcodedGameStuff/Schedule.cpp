// The daily refresh of the data files, decided from two stamp files.

#include "HardcodedGameStuff/Schedule.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <iterator>
#include <system_error>

#include "GrV/Util.h"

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

// Whether the stamp is this version's and younger than `seconds` at `now`.
bool isRecentOwnStamp(const std::pair<Text, UtcTime>& stamp, const UtcTime& now, long long seconds) {
  return stamp.first == zorvaneUserAgent() && diffTime(now, stamp.second) < Duration{seconds, 0};
}

}  // namespace

void checkDataFiles(const DataFileSettings& run, const DataClock& clock) {
  updateDataFiles(clock ? clock() : utcNow(), run);
}

namespace {

// Whether a refresh is due at `now`; `lastUpdate` gets the last update's
// stamp (absent when it does not read), which the progress line shows.
bool refreshDue(const UtcTime& now, const DataFileSettings& run,
                std::optional<std::pair<Text, UtcTime>>& lastUpdate) {
  lastUpdate = readStamp(run.dataDirectory + kLastUpdateFile);
  if (lastUpdate && isRecentOwnStamp(*lastUpdate, now, kRefreshSeconds)) return false;
  std::optional<std::pair<Text, UtcTime>> lastAttempt = readStamp(run.dataDirectory + kLastAttemptFile);
  return !(lastAttempt && isRecentOwnStamp(*lastAttempt, now, kRetrySeconds));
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
  writeCacheFile(run, kLastAttemptFile, stamp);
  try {
    downloadDataFiles(run);
    writeCacheFile(run, kLastUpdateFile, stamp);
    printLine("Data files updated.");
  } catch (const std::exception& e) {
    printLine("Failed to update data files: " + describeException(e));
    writeCacheFile(run, kLastUpdateFile, "failed");
  } catch (...) {
    printLine("Failed to update data files: unknown failure");
    writeCacheFile(run, kLastUpdateFile, "failed");
  }
}

}  // namespace zv

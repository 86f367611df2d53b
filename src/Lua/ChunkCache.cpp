// One entry per script path, under a mutex; the bytecode is shared out so a
// run holds no lock while Lua loads it.
#include "Lua/ChunkCache.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zv::chunks {

namespace {

struct Entry {
  FileStamp stamp;
  std::string codeset;
  std::shared_ptr<const std::string> bytecode;
};

std::mutex cacheMutex;
std::unordered_map<Text, Entry>& entries() {
  static auto* map = new std::unordered_map<Text, Entry>();  // lives as long as the process
  return *map;
}

long long nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

std::optional<FileStamp> stampOf(const Text& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  FileStamp stamp;
  stamp.device = static_cast<unsigned long long>(info.st_dev);
  stamp.inode = static_cast<unsigned long long>(info.st_ino);
  stamp.size = static_cast<long long>(info.st_size);
  stamp.modifiedNs = nanoseconds(info.st_mtim);
  stamp.changedNs = nanoseconds(info.st_ctim);
  // The change time cannot be set back by a program, unlike the modification time.
  stamp.settled = nanoseconds(now) - stamp.changedNs >= kSettleTime.count();
  return stamp;
}

std::shared_ptr<const std::string> find(const Text& path, const FileStamp& stamp,
                                        const std::string& codeset) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = entries().find(path);
  if (it == entries().end()) return nullptr;
  const Entry& entry = it->second;
  if (!entry.stamp.sameFile(stamp) || entry.codeset != codeset) return nullptr;
  return entry.bytecode;
}

void store(const Text& path, const FileStamp& stamp, const std::string& codeset,
           std::string bytecode) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (!stamp.settled) {
    entries().erase(path);
    return;
  }
  entries()[path] =
      Entry{stamp, codeset, std::make_shared<const std::string>(std::move(bytecode))};
}

}  // namespace zv::chunks

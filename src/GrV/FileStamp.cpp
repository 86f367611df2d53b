/*
 * Turns stat results into comparable stamps and measures a stamp's age against the wall clock.
 */
#include "GrV/FileStamp.h"

#include <ctime>

namespace zv {

namespace {
long long nanoseconds(const struct timespec& t) {
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
}  // namespace

FileStamp stampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<unsigned long long>(info.st_dev);
  stamp.inode = static_cast<unsigned long long>(info.st_ino);
  stamp.size = static_cast<long long>(info.st_size);
  stamp.modifiedNs = nanoseconds(info.st_mtim);
  stamp.changedNs = nanoseconds(info.st_ctim);
  return stamp;
}

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link yields its target's stamp.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return stampOf(info);
}

bool settled(const FileStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long settle = std::chrono::nanoseconds(kFileSettleTime).count();
  // Both ages must reach 3 s; a time in the future gives a negative age and counts as unsettled.
  return nanoseconds(now) - stamp.changedNs >= settle && nanoseconds(now) - stamp.modifiedNs >= settle;
}

}  // namespace zv

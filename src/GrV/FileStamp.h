// Whether a file changed since it was last looked at: the one rule that every
// cache of file contents (compiled hook scripts, state files) goes by.
//
// A file is known by what stat says of it: device, inode, size, modification
// and change time. Any write changes the change time, and a replacement
// changes the inode. File times come from a coarse clock, though (and FAT
// keeps only two seconds), so two writes within one tick may leave the same
// stamp. A cache therefore trusts a stamp only once the file has settled: its
// times lie at least kFileSettleTime back, so any later write gets later ones.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

namespace zv {

inline constexpr std::chrono::seconds kFileSettleTime{3};

struct FileStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modifiedNs = 0;
  long long changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// What a stat of the file says.
FileStamp stampOf(const struct stat& info);
// The stamp of the regular file at `path`; absent when stat fails or the path
// names no regular file (the caller then reads it and reports the failure).
std::optional<FileStamp> stampOf(const std::string& path);

// Whether the stamp's times lie kFileSettleTime or more before now. The change
// time counts: unlike the modification time, no program can set it back.
bool settled(const FileStamp& stamp);

}  // namespace zv

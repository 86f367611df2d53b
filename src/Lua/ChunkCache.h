// Compiled hook scripts kept between runs: parsing a script costs more than the
// fresh Lua state it runs in, so a run loads the chunk's bytecode instead of
// its text when the file is unchanged. Only the compiled function is kept;
// every run still gets a new state of its own.
//
// An entry is keyed by the script's path and what stat says of the file (device,
// inode, size, modification and change time) and by the locale's character
// set the text was encoded in. Any write to the file changes its change time,
// so an edited script is compiled afresh on its next run. File times come from
// a coarse clock, though: two writes within one tick would look alike. So a
// file changed less than a second before it was looked at is never kept; it is
// parsed on every run until it has settled.
//
// Thread-safe: the request worker and the chat worker run hooks side by side.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "GrV/UtilTypes.h"

namespace zv::chunks {

// What stat says of a script file, plus the moment it was asked.
struct FileStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modifiedNs = 0;
  long long changedNs = 0;
  bool settled = false;  // changed at least kSettleTime before the stat
  bool sameFile(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
};

inline constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);

// The stamp of a regular file; absent when stat fails or the path names no
// regular file (the caller then reads the file and reports its failure).
std::optional<FileStamp> stampOf(const Text& path);

// The bytecode stored for `path` under exactly this stamp and character set,
// or null.
std::shared_ptr<const std::string> find(const Text& path, const FileStamp& stamp,
                                        const std::string& codeset);

// Keeps `bytecode` as the chunk of `path` (replacing an older entry) when the
// stamp is settled; otherwise forgets what was stored for the path.
void store(const Text& path, const FileStamp& stamp, const std::string& codeset,
           std::string bytecode);

}  // namespace zv::chunks

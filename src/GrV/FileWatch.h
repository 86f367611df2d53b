// Change notices for files, from the kernel's notification queue (inotify): a
// cache that keeps what it read of a file asks here whether the file may have
// changed since, for the price of one read of the queue instead of a stat() of
// every file it keeps.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "GrV/UtilTypes.h"

namespace zv {

// A watch over the files it was asked about. Any thread; every call takes the
// watch's lock and reads the queue without waiting.
//
// A ticket says "no change of this path was reported since the ticket was
// given". Taken before the caller looks at the file, it covers what the caller
// then reads: any later write, replacement, removal or rename of the file, and
// any move or removal of its directory or of a directory above it, ends it.
// Only an absolute path with no symbolic link in it, naming a regular file with
// one link, gets a ticket: a change through another link or through a link's
// target would not be reported for this path.
class FileWatch {
 public:
  using Ticket = std::uint64_t;  // 0: no ticket

  // The watch of the program; a test makes its own.
  static FileWatch& shared();

  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // A ticket for `path`, or 0 when changes of it cannot be watched (see above;
  // also when the file does not exist or the system has no watches left).
  // `info`, when given, receives the file's lstat() taken after the ticket.
  Ticket ticket(const Text& path, struct stat* info = nullptr);

  // Whether no change of `path` was reported since `ticket` was given for it.
  // False for ticket 0.
  bool unchanged(const Text& path, Ticket ticket);

  // While one lives, the checks of this thread read the queue only the first
  // time: the files checked under it count as looked at together, at that
  // first check. For a few files read or saved as one set.
  class Batch {
   public:
    explicit Batch(FileWatch& watch);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class FileWatch;
    FileWatch& watch_;
    Batch* outer_;
    bool drained_ = false;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv

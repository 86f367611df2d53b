// The watch keeps one inotify descriptor. The directory of every file asked
// about is watched for changes of its entries (writes, attribute changes,
// creation, removal, renames in and out); each directory above it is watched
// for being moved or removed, which would make the same path name another file.
//
// Tickets are numbers from one counter. A notice for a tracked path stamps the
// path with the next number, so a ticket holds while the path's stamp is below
// it. Notices the watch cannot place (the queue overflowed, a watched directory
// moved, was removed or stopped being watched) end every ticket given so far
// and drop every watch, to be made again whole.
#include "GrV/FileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace zv {

namespace {

constexpr std::uint32_t kEntryChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                        IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kSelfChanges = IN_DELETE_SELF | IN_MOVE_SELF;

// Paths with a stamp; beyond this many the stamps are dropped together with
// every ticket, so a program asking about ever new names stays small.
constexpr std::size_t kMostTrackedPaths = 4096;

// The directory part of an absolute path ("/a/b" for "/a/b/f"), or empty.
Text directoryOf(const Text& path) {
  std::size_t slash = path.rfind('/');
  if (slash == Text::npos || slash == 0 || slash + 1 == path.size()) return {};
  return path.substr(0, slash);
}

// Whether the directory's name, as written, is its one real name: absolute,
// no "." or ".." parts, no doubled slash, no symbolic link on the way.
bool isCanonicalDirectory(const Text& directory) {
  char* real = ::realpath(directory.c_str(), nullptr);
  if (!real) return false;
  bool same = directory == real;
  std::free(real);
  return same;
}

// The innermost batch of this thread.
thread_local FileWatch::Batch* currentBatch = nullptr;

}  // namespace

struct FileWatch::Impl {
  struct Watched {
    Text directory;
    bool entries = false;  // its entries are watched, not just the directory itself
  };

  int fd = -1;
  std::mutex mutex;
  Ticket counter = 0;
  Ticket endedBefore = 0;  // tickets up to this one are over
  std::unordered_map<int, Watched> byDescriptor;
  std::unordered_map<Text, int> entriesWatched;  // directory -> watch descriptor
  std::unordered_map<Text, Ticket> stamps;       // tracked path -> last notice
  std::unordered_set<Text> unwatchable;          // directories found not watchable

  void endAllTickets() { endedBefore = counter; }

  // Drops every watch: made again, whole, by the next ticket.
  void dropWatches() {
    for (const auto& [wd, watched] : byDescriptor) ::inotify_rm_watch(fd, wd);
    byDescriptor.clear();
    entriesWatched.clear();
    endAllTickets();
  }

  void take(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      endAllTickets();
      return;
    }
    auto found = byDescriptor.find(event.wd);
    // Left over from a watch dropped already (its tickets ended with it).
    if (found == byDescriptor.end()) return;
    if (event.mask & (kSelfChanges | IN_IGNORED | IN_UNMOUNT)) {
      // A directory on the way moved or went: every path below it may name
      // another file now.
      dropWatches();
      return;
    }
    if (event.len == 0 || !found->second.entries) return;
    auto stamp = stamps.find(found->second.directory + "/" + event.name);
    if (stamp != stamps.end()) stamp->second = ++counter;
  }

  // Takes every notice waiting in the queue, without waiting for more.
  void drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        take(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      // Room for one more notice of the longest name was left: none waited.
      if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
    }
  }

  int addWatch(const Text& directory, std::uint32_t mask) {
    int wd = ::inotify_add_watch(fd, directory.c_str(), mask | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) return -1;
    Watched& watched = byDescriptor[wd];
    watched.directory = directory;
    return wd;
  }

  // Watches the directory's entries and every directory above it; false when
  // that cannot be done or the name is not the directory's real one.
  bool watchDirectory(const Text& directory) {
    if (entriesWatched.count(directory)) return true;
    if (unwatchable.count(directory)) return false;
    int wd = addWatch(directory, kEntryChanges | kSelfChanges);
    if (wd < 0) return false;  // not there (yet), or no watches left
    for (Text above = directoryOf(directory); !above.empty(); above = directoryOf(above)) {
      if (addWatch(above, kSelfChanges) < 0) return false;
    }
    // Checked once the watches stand: a rename after this point is reported.
    // A name through a symbolic link stays unwatched for good.
    if (!isCanonicalDirectory(directory)) {
      if (unwatchable.size() < kMostTrackedPaths) unwatchable.insert(directory);
      return false;
    }
    byDescriptor[wd].entries = true;
    entriesWatched[directory] = wd;
    return true;
  }
};

FileWatch::Batch::Batch(FileWatch& watch) : watch_(watch), outer_(currentBatch) { currentBatch = this; }

FileWatch::Batch::~Batch() { currentBatch = outer_; }

FileWatch& FileWatch::shared() {
  static FileWatch* watch = new FileWatch();  // lives as long as the process
  return *watch;
}

FileWatch::FileWatch() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FileWatch::~FileWatch() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

FileWatch::Ticket FileWatch::ticket(const Text& path, struct stat* info) {
  Impl& impl = *impl_;
  if (impl.fd < 0 || path.empty() || path[0] != '/') return 0;
  Text directory = directoryOf(path);
  if (directory.empty()) return 0;
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.drain();
  if (!impl.watchDirectory(directory)) return 0;
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_nlink != 1) return 0;
  if (impl.stamps.size() >= kMostTrackedPaths && !impl.stamps.count(path)) {
    impl.stamps.clear();
    impl.endAllTickets();
  }
  impl.stamps.try_emplace(path, 0);
  if (info) *info = seen;
  return ++impl.counter;
}

bool FileWatch::unchanged(const Text& path, Ticket ticket) {
  Impl& impl = *impl_;
  if (ticket == 0) return false;
  std::lock_guard<std::mutex> lock(impl.mutex);
  Batch* batch = currentBatch;
  while (batch && &batch->watch_ != this) batch = batch->outer_;
  if (!batch || !batch->drained_) impl.drain();
  if (batch) batch->drained_ = true;
  if (ticket <= impl.endedBefore) return false;
  auto stamp = impl.stamps.find(path);
  return stamp != impl.stamps.end() && stamp->second < ticket;
}

}  // namespace zv

// The state model: stateset dispatch, the cell operations and the state files.
//
// The cell operations change the state in place under the cell's lock, so a
// set or unset copies nothing but the value it stores.
#include "State/Model.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include "GrV/FileWatch.h"
#include "GrV/Printed.h"
#include "GrV/Utf8.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"

namespace zv {

namespace {

StateMap* findStateset(GameState& state, const Text& setName) {
  if (setName == kStatesetNames[0]) return &state.request;
  if (setName == kStatesetNames[1]) return &state.session;
  if (setName == kStatesetNames[2]) return &state.character;
  if (setName == kStatesetNames[3]) return &state.ascension;
  if (setName == kStatesetNames[4]) return &state.day;
  return nullptr;
}

[[noreturn]] void noSuchStateset(const Text& setName) {
  throw UserError("no such stateset: " + setName +
                  " (one of request, session, character, ascension, day)");
}

[[noreturn]] void stateUnavailable(const char* operation) {
  throw UserError(Text(operation) + ": the state is not available");
}

// Runs `change` on the named set of the cell's state, under the cell's lock.
template <typename F>
void changeStateset(StateCell& cell, const char* operation, const Text& setName, F&& change) {
  cell.modify([&](std::optional<GameState>& state) {
    if (!state) stateUnavailable(operation);
    StateMap* set = findStateset(*state, setName);
    if (!set) noSuchStateset(setName);
    change(*set);
  });
}

// Status fields that change whenever a file is replaced or written: another
// inode, another size, or a later modification or change time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  static FileIdentity of(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// A file read whole, with its identity before and after the read (equal when
// nothing wrote it meanwhile).
struct ReadFile {
  Text content;
  FileIdentity before;
  FileIdentity after;
};

// The whole file, or absent when it does not exist. Other failures throw.
std::optional<ReadFile> readWholeFile(const Text& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "reading state file " + path);
  }
  ReadFile file;
  struct stat info {};
  if (::fstat(fd, &info) == 0) file.before = FileIdentity::of(info);
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      file.content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "reading state file " + path);
    }
  }
  if (::fstat(fd, &info) == 0) file.after = FileIdentity::of(info);
  ::close(fd);
  return file;
}

// The identity of the file at `path`; absent when stat() fails (the caller
// then takes the ordinary road, which reports the failure as it should).
std::optional<FileIdentity> identityOf(const Text& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity::of(info);
}

// The state files last read or written, by path, so that a load whose files
// did not change costs no read or parse, and a save compares maps instead of
// reading and printing. An entry counts while the file watch vouches that the
// file did not change since the entry was made or last checked; without that,
// while the file's identity is what it was. Timestamps have a coarse
// granularity, so a file changed again within the same tick could keep its
// identity: the identity alone decides only for a file this program wrote (it
// knows that inode's whole history up to the rename) or one whose timestamps
// had settled when it was read (any later change then gets later ones).
// Only plain ASCII files are kept, which read the same under every locale.
class CachedStateFiles {
 public:
  // The cached map of the file, when the file is still the one it was read from.
  std::optional<StateMap> mapFor(const Text& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = current(path);
    if (!entry) return std::nullopt;
    return entry->map;
  }

  // Whether the file holds exactly what writeStateFile writes for `map`;
  // absent when the cache cannot tell.
  std::optional<bool> holds(const Text& path, const StateMap& map) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = current(path);
    if (!entry) return std::nullopt;
    if (!entry->canonical) entry->canonical = entry->content == showValue(entry->map) + "\n";
    return *entry->canonical && entry->map == map;
  }

  // After this program wrote the file: its identity and the map it holds.
  void wrote(const Text& path, const FileIdentity& identity, const StateMap& map) {
    // Taken after the rename, whose own notice it has seen; the file is still
    // ours when it has the identity written.
    struct stat now {};
    FileWatch::Ticket ticket = watch_.ticket(path, &now);
    if (ticket && !(FileIdentity::of(now) == identity)) ticket = 0;
    store(path, Entry{identity, map, Text(), true, 0, ticket, true});
  }

  // After a read that gave `map` from `file`, with the watch's ticket taken
  // before the read: kept when the file did not change during the read, and
  // the ticket covers it or its timestamps had settled.
  void read(const Text& path, const ReadFile& file, const StateMap& map, FileWatch::Ticket ticket) {
    if (!(file.before == file.after) || file.after.inode == 0) return;
    const bool identityDecides = settled(file.after);
    if (!identityDecides && !ticket) return;
    if (!utf8::isAscii(file.content)) return;
    store(path, Entry{file.after, map, file.content, std::nullopt, 0, ticket, identityDecides});
  }

  void forget(const Text& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(path);
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    FileIdentity identity;
    StateMap map;
    Text content;                    // the bytes read; empty for our own writes
    std::optional<bool> canonical;   // content is exactly the printed map and a line feed
    unsigned long long lastUse;
    FileWatch::Ticket ticket;        // 0: the watch does not vouch for the file
    bool identityDecides;            // an unchanged identity means an unchanged file
  };

  // Older than any timestamp granularity in use (FAT keeps two seconds).
  static constexpr time_t kSettleSeconds = 3;
  // Files this large are read, parsed and printed as before: holding copies
  // of them would cost more memory than the reads cost time.
  static constexpr size_t kLargestCachedBytes = 1 << 20;
  static constexpr size_t kMaxEntries = 64;

  static bool settled(const FileIdentity& identity) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return identity.modified.tv_sec + kSettleSeconds < now.tv_sec &&
           identity.changed.tv_sec + kSettleSeconds < now.tv_sec;
  }

  // The entry of `path` when it still describes the file, under the lock.
  Entry* current(const Text& path) {
    auto found = entries_.find(path);
    if (found == entries_.end()) return nullptr;
    Entry& entry = found->second;
    if (!watch_.unchanged(path, entry.ticket)) {
      // The file may have changed: only its identity can keep the entry.
      if (!entry.identityDecides) {
        entries_.erase(found);
        return nullptr;
      }
      struct stat now {};
      FileWatch::Ticket ticket = watch_.ticket(path, &now);
      std::optional<FileIdentity> identity =
          ticket ? std::optional<FileIdentity>(FileIdentity::of(now)) : identityOf(path);
      if (!identity || !(entry.identity == *identity)) {
        entries_.erase(found);
        return nullptr;
      }
      entry.ticket = ticket;
    }
    entry.lastUse = ++clock_;
    return &entry;
  }

  void store(const Text& path, Entry entry) {
    if (static_cast<size_t>(entry.identity.size) > kLargestCachedBytes) {
      forget(path);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    entry.lastUse = ++clock_;
    entries_.insert_or_assign(path, std::move(entry));
    if (entries_.size() > kMaxEntries) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      entries_.erase(oldest);
    }
  }

  FileWatch& watch_ = FileWatch::shared();
  std::mutex mutex_;
  std::unordered_map<Text, Entry> entries_;
  unsigned long long clock_ = 0;
};

CachedStateFiles& stateFileCache() {
  static CachedStateFiles cache;
  return cache;
}

// File names are built from the game's own texts (character names); one that
// would reach outside the state directory is refused before any file is touched.
void checkFileName(const Text& fileName) {
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find('/') != Text::npos || fileName.find('\0') != Text::npos) {
    throw UserError("unusable state file name: " + showValue(fileName));
  }
}

}  // namespace

StateMap& statesetByName(GameState& state, const Text& setName) {
  StateMap* set = findStateset(state, setName);
  if (!set) noSuchStateset(setName);
  return *set;
}

const StateMap& statesetByName(const GameState& state, const Text& setName) {
  return statesetByName(const_cast<GameState&>(state), setName);
}

std::optional<Text> getState(const StateCell& cell, const Text& setName, const Text& key) {
  return cell.read([&](const std::optional<GameState>& state) {
    if (!state) stateUnavailable("getState");
    const StateMap& set = statesetByName(*state, setName);
    auto it = set.find(key);
    return it == set.end() ? std::optional<Text>() : std::optional<Text>(it->second);
  });
}

void setState(StateCell& cell, const Text& setName, const Text& key, const Text& value) {
  changeStateset(cell, "setState", setName,
                 [&](StateMap& set) { set.insert_or_assign(key, value); });
}

void unsetState(StateCell& cell, const Text& setName, const Text& key) {
  changeStateset(cell, "unsetState", setName, [&](StateMap& set) { set.erase(key); });
}

void resetFightState(StateCell& cell) {
  cell.modify([](std::optional<GameState>& state) {
    if (!state) stateUnavailable("resetFightState");
    std::erase_if(state->day, [](const auto& entry) { return entry.first.starts_with(kFightPrefix); });
  });
}

std::optional<StateMap> parseStateFileText(const Text& text) {
  std::string_view body = text;
  if (body.ends_with('\n')) body.remove_suffix(1);
  return readMaybe<StateMap>(body);
}

StateMap readStateFile(const Text& fileName) {
  checkFileName(fileName);
  Text path = getFilePath("state", fileName);
  CachedStateFiles& cache = stateFileCache();
  if (std::optional<StateMap> cached = cache.mapFor(path)) return std::move(*cached);
  FileWatch::Ticket ticket = FileWatch::shared().ticket(path);
  std::optional<ReadFile> file = readWholeFile(path);
  if (!file) {
    cache.forget(path);
    printLine("State file " + fileName + " does not already exist.");
    return {};
  }
  const Text& content = file->content;
  // A byte sequence outside the locale's character set would be dropped by the
  // conversion; such a file is damaged and must not read as a smaller map.
  std::optional<StateMap> map;
  if (utf8::isAscii(content)) {
    map = parseStateFileText(content);
  } else {
    Text text = fromLocale(content);
    if (toLocale(text) == content) map = parseStateFileText(text);
  }
  if (!map) {
    cache.forget(path);
    throw UserError("state file " + path +
                    " does not hold exactly one map of texts; it is left as it is");
  }
  cache.read(path, *file, *map, ticket);
  return std::move(*map);
}

namespace {

// Writes the printed map through a temporary file and records the new file.
// A state directory removed since it was last checked is made again once.
void replaceStateFile(const Text& fileName, const StateMap& map, const Text& printed) {
  Text directory = getDirectory("state");
  Text path = directory + fileName;
  CachedStateFiles& cache = stateFileCache();
  cache.forget(path);
  struct stat written {};
  bool identified = false;
  try {
    identified = utf8::isAscii(printed) ? writeAsciiFileViaTemp(path, directory, printed, written)
                                        : (writeFileViaTemp(path, directory, printed), false);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    forgetCreatedDirectories();
    directory = getDirectory("state");
    identified = utf8::isAscii(printed) ? writeAsciiFileViaTemp(path, directory, printed, written)
                                        : (writeFileViaTemp(path, directory, printed), false);
  }
  if (identified) cache.wrote(path, FileIdentity::of(written), map);
}

}  // namespace

void writeStateFile(const Text& fileName, const StateMap& map) {
  checkFileName(fileName);
  replaceStateFile(fileName, map, showValue(map));
}

namespace {

// Whether the file at `path` holds exactly `printed` and a line feed, in the
// locale's character set, read from the disk. A file that cannot be read does not.
bool fileHoldsPrinted(const Text& path, const StateMap& map, const Text& printed) {
  std::optional<ReadFile> file;
  FileWatch::Ticket ticket = FileWatch::shared().ticket(path);
  try {
    file = readWholeFile(path);
  } catch (const std::system_error&) {
    // A file that cannot be read is replaced, not kept: writing may well work.
    return false;
  }
  if (!file) return false;
  const Text& content = file->content;
  bool holds;
  if (utf8::isAscii(printed)) {
    holds = content.size() == printed.size() + 1 && content.back() == '\n' &&
            std::string_view(content).substr(0, printed.size()) == printed;
  } else {
    holds = content == toLocale(printed + "\n");
  }
  if (holds) stateFileCache().read(path, *file, map, ticket);
  return holds;
}

// What the cache knows of whether the file holds the map; absent when it
// cannot tell.
std::optional<bool> cachedHolds(const Text& path, const StateMap& map) {
  return stateFileCache().holds(path, map);
}

}  // namespace

bool stateFileHolds(const Text& fileName, const StateMap& map) {
  checkFileName(fileName);
  Text path = getFilePath("state", fileName);
  if (std::optional<bool> known = cachedHolds(path, map)) return *known;
  return fileHoldsPrinted(path, map, showValue(map));
}

bool writeStateFileUnlessHeld(const Text& fileName, const StateMap& map) {
  checkFileName(fileName);
  Text path = getFilePath("state", fileName);
  std::optional<bool> known = cachedHolds(path, map);
  if (known && *known) return false;
  Text printed = showValue(map);
  if (!known && fileHoldsPrinted(path, map, printed)) return false;
  replaceStateFile(fileName, map, printed);
  return true;
}

void dropCachedStateFiles() { stateFileCache().clear(); }

}  // namespace zv

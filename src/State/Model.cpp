// The state model: stateset dispatch, the cell operations and the state files.
//
// The cell operations change the state in place under the cell's lock, so a
// set or unset copies nothing but the value it stores. The state-file
// functions stat a file before they ask the cache about it, and read it
// (fstat before and after) when the cache cannot answer.
#include "State/Model.h"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "GrV/Printed.h"
#include "GrV/Utf8.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"

namespace zv {

namespace {

[[noreturn]] void stateUnavailable(const char* operation) {
  throw UserError(Text(operation) + ": the state is not available");
}

// Runs `change` on the named set of the cell's state, under the cell's lock.
template <typename F>
void changeStateset(StateCell& cell, const char* operation, const Text& setName, F&& change) {
  cell.modify([&](std::optional<GameState>& state) {
    if (!state) stateUnavailable(operation);
    change(statesetByName(*state, setName));
  });
}

// A file read whole, with its stamp before and after the read (equal when
// nothing wrote it meanwhile).
struct ReadFile {
  Text content;
  std::optional<FileStamp> before;
  std::optional<FileStamp> after;
  // The stamp that held for the whole read; absent when the file changed
  // during it (or fstat failed).
  std::optional<FileStamp> steady() const { return before == after ? before : std::nullopt; }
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
  if (::fstat(fd, &info) == 0) file.before = stampOf(info);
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
  if (::fstat(fd, &info) == 0) file.after = stampOf(info);
  ::close(fd);
  return file;
}

// Files this large are read, parsed and printed every time: holding copies of
// them would cost more memory than the reads cost time.
constexpr std::size_t kLargestCachedBytes = 1 << 20;
constexpr std::size_t kMostCachedFiles = 64;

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
  if (setName == kStatesetNames[0]) return state.request;
  if (setName == kStatesetNames[1]) return state.session;
  if (setName == kStatesetNames[2]) return state.character;
  if (setName == kStatesetNames[3]) return state.ascension;
  if (setName == kStatesetNames[4]) return state.day;
  throw UserError("no such stateset: " + setName +
                  " (one of request, session, character, ascension, day)");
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

StateFileCache::Entry* StateFileCache::current(const Text& path, const FileStamp& now) {
  auto found = entries_.find(path);
  if (found == entries_.end()) return nullptr;
  if (!(found->second.stamp == now)) {
    entries_.erase(found);
    return nullptr;
  }
  found->second.lastUse = ++clock_;
  return &found->second;
}

std::optional<StateMap> StateFileCache::mapFor(const Text& path, const FileStamp& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = current(path, now);
  if (!entry) return std::nullopt;
  return entry->map;
}

std::optional<bool> StateFileCache::holds(const Text& path, const FileStamp& now, const StateMap& map) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = current(path, now);
  if (!entry) return std::nullopt;
  if (!entry->canonical) entry->canonical = entry->content == showValue(entry->map) + "\n";
  return *entry->canonical && entry->map == map;
}

void StateFileCache::wrote(const Text& path, const FileStamp& stamp, const StateMap& map) {
  store(path, Entry{stamp, map, Text(), true});
}

void StateFileCache::read(const Text& path, const FileStamp& stamp, const Text& content, const StateMap& map) {
  // Unsettled, the same stamp could still hide a write made within its tick.
  if (!settled(stamp) || !utf8::isAscii(content)) {
    forget(path);
    return;
  }
  store(path, Entry{stamp, map, content, std::nullopt});
}

void StateFileCache::forget(const Text& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(path);
}

std::size_t StateFileCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void StateFileCache::store(const Text& path, Entry entry) {
  if (entry.stamp.size < 0 || static_cast<std::size_t>(entry.stamp.size) > kLargestCachedBytes) {
    forget(path);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  entry.lastUse = ++clock_;
  entries_.insert_or_assign(path, std::move(entry));
  if (entries_.size() > kMostCachedFiles) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    entries_.erase(oldest);
  }
}

StateMap readStateFile(const Text& fileName, StateFileCache* cache) {
  checkFileName(fileName);
  Text path = lookupFilePath("state", fileName);
  if (cache) {
    if (std::optional<FileStamp> now = stampOf(path))
      if (std::optional<StateMap> cached = cache->mapFor(path, *now)) return std::move(*cached);
  }
  std::optional<ReadFile> file = readWholeFile(path);
  if (!file) {
    if (cache) cache->forget(path);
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
    if (cache) cache->forget(path);
    throw UserError("state file " + path +
                    " does not hold exactly one map of texts; it is left as it is");
  }
  if (cache) {
    if (std::optional<FileStamp> stamp = file->steady()) {
      cache->read(path, *stamp, content, *map);
    } else {
      cache->forget(path);
    }
  }
  return std::move(*map);
}

namespace {

// Writes the printed map through a temporary file and records the new file.
// A state directory removed since it was last checked is made again once.
void replaceStateFile(const Text& fileName, const StateMap& map, const Text& printed, StateFileCache* cache) {
  Text directory = getDirectory("state");
  Text path = directory + fileName;
  if (cache) cache->forget(path);
  auto write = [&](struct stat& written) {
    if (utf8::isAscii(printed)) return writeAsciiFileViaTemp(path, directory, printed, written);
    writeFileViaTemp(path, directory, printed);
    return false;
  };
  struct stat written {};
  bool identified = false;
  try {
    identified = write(written);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    directory = getDirectory("state");  // removed meanwhile: made again
    identified = write(written);
  }
  if (cache && identified) cache->wrote(path, stampOf(written), map);
}

}  // namespace

void writeStateFile(const Text& fileName, const StateMap& map, StateFileCache* cache) {
  checkFileName(fileName);
  replaceStateFile(fileName, map, showValue(map), cache);
}

namespace {

// Whether the file at `path` holds exactly `printed` and a line feed, in the
// locale's character set, read from the disk. A file that cannot be read does not.
bool fileHoldsPrinted(const Text& path, const StateMap& map, const Text& printed, StateFileCache* cache) {
  std::optional<ReadFile> file;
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
  if (holds && cache) {
    if (std::optional<FileStamp> stamp = file->steady()) cache->read(path, *stamp, content, map);
  }
  return holds;
}

// What the cache knows of whether the file at `path` holds the map; absent
// when there is no cache or it cannot tell.
std::optional<bool> cachedHolds(const Text& path, const StateMap& map, StateFileCache* cache) {
  if (!cache) return std::nullopt;
  std::optional<FileStamp> now = stampOf(path);
  if (!now) return std::nullopt;
  return cache->holds(path, *now, map);
}

}  // namespace

bool stateFileHolds(const Text& fileName, const StateMap& map, StateFileCache* cache) {
  checkFileName(fileName);
  Text path = lookupFilePath("state", fileName);
  if (std::optional<bool> known = cachedHolds(path, map, cache)) return *known;
  return fileHoldsPrinted(path, map, showValue(map), cache);
}

bool writeStateFileUnlessHeld(const Text& fileName, const StateMap& map, StateFileCache* cache) {
  checkFileName(fileName);
  Text path = lookupFilePath("state", fileName);
  std::optional<bool> known = cachedHolds(path, map, cache);
  if (known && *known) return false;
  Text printed = showValue(map);
  if (!known && fileHoldsPrinted(path, map, printed, cache)) return false;
  replaceStateFile(fileName, map, printed, cache);
  return true;
}

}  // namespace zv

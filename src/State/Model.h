// The state of one request: five statesets ("request", "session", "character",
// "ascension", "day") of text values, the get/set/unset operations on the
// request's state cell, clearing the fight values, and reading and writing one
// state file in the state directory, with the cache of state files that the
// program's runtime owns.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "GrV/FileStamp.h"
#include "GrV/UtilTypes.h"

namespace zv {

using StateMap = std::map<Text, Text>;
using StateCell = Cell<std::optional<GameState>>;

// The stateset names, in the order of GameState's members.
inline constexpr std::array<std::string_view, 5> kStatesetNames = {
    "request", "session", "character", "ascension", "day"};

// Prefix of the "day" keys that live only for the current fight.
inline constexpr std::string_view kFightPrefix = "fight.";

// The set of that exact (case-sensitive) name; UserError for any other name.
StateMap& statesetByName(GameState& state, const Text& setName);
const StateMap& statesetByName(const GameState& state, const Text& setName);

// The cell operations run on the thread serving the request. Each fails with
// UserError, leaving the cell as it was, when the cell holds no state or (for
// the first three) the set name is none of the five.

// The key's value in the named set; absent when the set has no such key.
std::optional<Text> getState(const StateCell& cell, const Text& setName, const Text& key);
// Sets (or replaces) the key in the named set; the other sets stay.
void setState(StateCell& cell, const Text& setName, const Text& key, const Text& value);
// Removes the key from the named set; no error when it is not there.
void unsetState(StateCell& cell, const Text& setName, const Text& key);
// Removes every "day" key beginning with "fight."; everything else stays.
void resetFightState(StateCell& cell);

// The state files last read or written, by path, so that a load whose files
// did not change costs a stat per file instead of a read and a parse, and a
// save compares maps instead of reading and printing. Whether a file changed
// goes by its stamp alone (GrV/FileStamp.h): an entry counts while the file's
// current stamp is the entry's, and only entries that a stamp can vouch for
// are made: after this program's own write (it knows that inode's history up
// to the rename) or after a read of a file that had settled (any later write
// gives it later times). A file read while it is still unsettled is read again
// every time, since another writer may change it within the same clock tick.
// Only plain ASCII files up to 1 MiB are kept (they read the same under every
// locale; holding larger ones would cost more memory than their reads cost
// time), and at most 64 of them, the least recently used going first.
// Thread-safe: every call takes the cache's lock, none touches the disk.
class StateFileCache {
 public:
  StateFileCache() = default;
  StateFileCache(const StateFileCache&) = delete;
  StateFileCache& operator=(const StateFileCache&) = delete;

  // The map kept for `path` when `now` (the file's stamp, just taken) is the
  // entry's stamp; absent otherwise, and an entry whose file changed is dropped.
  std::optional<StateMap> mapFor(const Text& path, const FileStamp& now);
  // Whether the file holds exactly what writeStateFile writes for `map`, as
  // far as the entry tells (a read entry must also have been written the way
  // the program writes); absent when no entry counts for `now`.
  std::optional<bool> holds(const Text& path, const FileStamp& now, const StateMap& map);
  // After this program put a file holding the printed `map` at `path`;
  // `stamp` is the file's, taken right after the rename.
  void wrote(const Text& path, const FileStamp& stamp, const StateMap& map);
  // After a read of `content`, which gave `map`, from a file whose stamp was
  // `stamp` both before and after the read. Kept only when that stamp had
  // settled.
  void read(const Text& path, const FileStamp& stamp, const Text& content, const StateMap& map);
  // Drops the entry of `path`, if any.
  void forget(const Text& path);
  // Number of entries.
  std::size_t size() const;

 private:
  struct Entry {
    FileStamp stamp;
    StateMap map;
    Text content;                   // the bytes read; empty for the program's own writes
    std::optional<bool> canonical;  // content is exactly the printed map and a line feed
    unsigned long long lastUse = 0;
  };
  // The entry of `path` when it counts for `now`, under the lock.
  Entry* current(const Text& path, const FileStamp& now);
  void store(const Text& path, Entry entry);
  mutable std::mutex mutex_;
  std::unordered_map<Text, Entry> entries_;
  unsigned long long clock_ = 0;  // use counter, for the least recently used
};

// The context's cache of state files; null when the program keeps none.
inline StateFileCache* stateFilesOf(const RefType& ref) { return ref.parts ? ref.parts->stateFiles : nullptr; }

// Each state-file function below takes an optional cache (null: nothing is
// kept or consulted, every call goes to the disk). With one, reads and held
// checks are answered from it while the file is unchanged, and what was read
// or written is remembered.

// The map of the state file `fileName` in the state directory. A missing file
// prints "State file <name> does not already exist." and gives the empty map
// (no file is created). A file that is not exactly one printed map, optionally
// followed by one line feed, raises UserError and is left untouched; other
// input failures (permissions, a directory) are raised as std::system_error.
StateMap readStateFile(const Text& fileName, StateFileCache* cache = nullptr);
// Both refuse (UserError, nothing touched) a file name that is empty, "." or
// "..", or holds a "/" or a NUL: the names carry the game's texts.
// Replaces the state file with the printed map and a line feed, through a
// temporary file in the state directory (readers see the old or the new file).
// A state directory removed meanwhile is made again.
void writeStateFile(const Text& fileName, const StateMap& map, StateFileCache* cache = nullptr);
// True when the state file exists and holds exactly what writeStateFile would
// write for `map`; rewriting it would change nothing but cost a disk flush.
// A file that cannot be read (permissions, a symlink loop) answers false, so
// a save replaces it instead of failing.
bool stateFileHolds(const Text& fileName, const StateMap& map, StateFileCache* cache = nullptr);
// writeStateFile unless stateFileHolds, printing the map once for both; true
// when the file was written.
bool writeStateFileUnlessHeld(const Text& fileName, const StateMap& map, StateFileCache* cache = nullptr);

// The content rule of readStateFile over a text in hand; absent when it fails.
std::optional<StateMap> parseStateFileText(const Text& text);

}  // namespace zv

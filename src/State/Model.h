// The state of one request: five statesets ("request", "session", "character",
// "ascension", "day") of text values, the get/set/unset operations on the
// request's state cell, clearing the fight values, and reading and writing one
// state file in the state directory.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string_view>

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

// The map of the state file `fileName` in the state directory. A missing file
// prints "State file <name> does not already exist." and gives the empty map
// (no file is created). A file that is not exactly one printed map, optionally
// followed by one line feed, raises UserError and is left untouched; other
// input failures (permissions, a directory) are raised as std::system_error.
StateMap readStateFile(const Text& fileName);
// Both refuse (UserError, nothing touched) a file name that is empty, "." or
// "..", or holds a "/" or a NUL: the names carry the game's texts.
// Replaces the state file with the printed map and a line feed, through a
// temporary file in the state directory (readers see the old or the new file).
void writeStateFile(const Text& fileName, const StateMap& map);
// True when the state file exists and holds exactly what writeStateFile would
// write for `map`; rewriting it would change nothing but cost a disk flush.
// A file that cannot be read (permissions, a symlink loop) answers false, so
// a save replaces it instead of failing.
bool stateFileHolds(const Text& fileName, const StateMap& map);
// writeStateFile unless stateFileHolds, printing the map once for both; true
// when the file was written.
bool writeStateFileUnlessHeld(const Text& fileName, const StateMap& map);

// Reading and the held check go through a cache of the files last read or
// written, keyed by the file's device, inode, size and times: a file that
// another program or the player changed is read again.
// Empties that cache (for tests and benchmarks that count the files read).
void dropCachedStateFiles();

// The content rule of readStateFile over a text in hand; absent when it fails.
std::optional<StateMap> parseStateFileText(const Text& text);

}  // namespace zv

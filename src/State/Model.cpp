// The state model: stateset dispatch, the cell operations and the state files.
//
// The cell operations change the state in place under the cell's lock, so a
// set or unset copies nothing but the value it stores.
#include "State/Model.h"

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

// The whole file, or absent when it does not exist. Other failures throw.
std::optional<Text> readWholeFile(const Text& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "reading state file " + path);
  }
  Text content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "reading state file " + path);
    }
  }
  ::close(fd);
  return content;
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
  std::optional<Text> content = readWholeFile(path);
  if (!content) {
    printLine("State file " + fileName + " does not already exist.");
    return {};
  }
  // A byte sequence outside the locale's character set would be dropped by the
  // conversion; such a file is damaged and must not read as a smaller map.
  Text text = fromLocale(*content);
  std::optional<StateMap> map;
  if (toLocale(text) == *content) map = parseStateFileText(text);
  if (!map) {
    throw UserError("state file " + path +
                    " does not hold exactly one map of texts; it is left as it is");
  }
  return std::move(*map);
}

void writeStateFile(const Text& fileName, const StateMap& map) {
  checkFileName(fileName);
  Text printed = showValue(map);
  Text directory = getDirectory("state");
  writeFileViaTemp(directory + fileName, directory, printed);
}

namespace {

// Whether the file `fileName` holds exactly `printed` and a line feed, in the
// locale's character set. A file that cannot be read does not.
bool fileHoldsPrinted(const Text& fileName, const Text& printed) {
  std::optional<Text> content;
  try {
    content = readWholeFile(getFilePath("state", fileName));
  } catch (const std::system_error&) {
    // A file that cannot be read is replaced, not kept: writing may well work.
    return false;
  }
  if (!content) return false;
  if (utf8::isAscii(printed)) {
    return content->size() == printed.size() + 1 && content->back() == '\n' &&
           std::string_view(*content).substr(0, printed.size()) == printed;
  }
  return *content == toLocale(printed + "\n");
}

}  // namespace

bool stateFileHolds(const Text& fileName, const StateMap& map) {
  checkFileName(fileName);
  return fileHoldsPrinted(fileName, showValue(map));
}

bool writeStateFileUnlessHeld(const Text& fileName, const StateMap& map) {
  checkFileName(fileName);
  Text printed = showValue(map);
  if (fileHoldsPrinted(fileName, printed)) return false;
  Text directory = getDirectory("state");
  writeFileViaTemp(directory + fileName, directory, printed);
  return true;
}

}  // namespace zv

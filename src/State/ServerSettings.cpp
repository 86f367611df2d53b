// The server-stored settings. The stored copy is checked member by member in
// the order a restore needs them, and the new state is built aside and put
// into the cell only at the end, so a malformed copy never leaves the cell
// half replaced.
#include "State/ServerSettings.h"

#include <algorithm>
#include <utility>

#include "GrV/Api.h"
#include "GrV/Info.h"
#include "GrV/Page.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Settings.h"
#include "State/Loading.h"

namespace zv {

namespace {

// The session values that name the stored copy.
struct SessionKeys {
  Text character;
  long long ascension = 0;
  long long day = 0;
};

Text requireSessionText(const GameState& state, const char* key) {
  auto found = state.session.find(key);
  if (found == state.session.end()) {
    throw UserError(Text("server settings: no \"") + key + "\" in the session state");
  }
  return found->second;
}

long long requireSessionNumber(const GameState& state, const char* key) {
  const Text text = requireSessionText(state, key);
  std::optional<long long> number = wholeNumberOf(text);
  if (!number) {
    throw UserError(Text("server settings: session value \"") + key +
                    "\" is no whole number: " + showValue(text));
  }
  return *number;
}

GameState requireState(const StateCell& cell) {
  std::optional<GameState> state = cell.get();
  if (!state) throw UserError("server settings: no state loaded");
  return std::move(*state);
}

SessionKeys sessionKeysOf(const GameState& state) {
  SessionKeys keys;
  keys.character = requireSessionText(state, "character");
  keys.ascension = requireSessionNumber(state, "ascension number");
  keys.day = requireSessionNumber(state, "day");
  return keys;
}

Text ascensionDayText(long long ascension, long long day) {
  return std::to_string(ascension) + "-" + std::to_string(day);
}

// The member `name` of a stored object, which the shape check made an object
// of strings; UserError when it is missing.
const SettingsJson& storedMember(const SettingsJson& object, const char* name, const char* where) {
  auto found = object.find(name);
  if (found == object.end()) {
    throw UserError(Text("server settings: no \"") + name + "\" in " + where);
  }
  return *found;
}

Text storedString(const SettingsJson& object, const char* name, const char* where) {
  return storedMember(object, name, where).get<Text>();
}

StateMap storedSet(const SettingsJson& group, const char* where) {
  const Text printed = storedString(group, "state", where);
  std::optional<StateMap> set = readMaybe<StateMap>(printed);
  if (!set) {
    throw UserError(Text("server settings: the \"state\" of ") + where +
                    " is no printed map: " + showValue(printed));
  }
  return std::move(*set);
}

// An object whose members are all objects of string members.
void checkStoredShape(const SettingsJson& stored) {
  if (!stored.is_object()) throw UserError("server settings: the stored value is no JSON object");
  for (const auto& [name, group] : stored.items()) {
    if (!group.is_object()) {
      throw UserError("server settings: stored member " + showValue(Text(name)) +
                      " is no JSON object");
    }
    for (const auto& [leafName, leaf] : group.items()) {
      if (!leaf.is_string()) {
        throw UserError("server settings: stored value " + showValue(Text(name)) + "." +
                        showValue(Text(leafName)) + " is no JSON string");
      }
    }
  }
}

// The fetched action-bar document, which must be a JSON object.
SettingsJson parseSettingsDocument(const Text& text) {
  std::optional<SettingsJson> document = parseJson(text);
  if (!document || !document->is_object()) {
    throw UserError("server settings: the action-bar document is no JSON object: " +
                    showValue(text.substr(0, 200)));
  }
  return std::move(*document);
}

}  // namespace

Text settingsCallerTag() {
  return "zorvane " + zorvaneVersion() + " by " + settings::kAuthorName;
}

Text settingsFetchUrl() {
  // The caller tag with its spaces written as "+".
  Text tag = settingsCallerTag();
  std::replace(tag.begin(), tag.end(), ' ', '+');
  return "/actionbar.php?action=fetch&for=" + tag + "&format=json";
}

SettingsJson encodeServerSettings(const StateCell& cell, long long turnsplayed) {
  const GameState state = requireState(cell);
  const SessionKeys keys = sessionKeysOf(state);
  SettingsJson encoded = SettingsJson::object();
  encoded["character"] = {{"name", keys.character}, {"state", showValue(state.character)}};
  encoded["ascension"] = {{"ascension", std::to_string(keys.ascension)},
                          {"state", showValue(state.ascension)}};
  encoded["day"] = {{"ascension-day", ascensionDayText(keys.ascension, keys.day)},
                    {"state", showValue(state.day)}};
  encoded["timestamp"] = {{"turnsplayed", std::to_string(turnsplayed)}};
  return encoded;
}

SettingsJson replaceSettingsMember(const SettingsJson& fetched, const SettingsJson& encoded) {
  SettingsJson document = SettingsJson::object();
  for (const auto& [name, value] : fetched.items()) {
    if (name != kServerSettingsMember) document[name] = value;
  }
  document[kServerSettingsMember] = encoded;
  return document;
}

std::vector<Text> restoreServerSettings(StateCell& cell, const SettingsJson& stored,
                                        long long currentTurns) {
  GameState state = requireState(cell);
  const SessionKeys keys = sessionKeysOf(state);
  checkStoredShape(stored);

  auto timestamp = stored.find("timestamp");
  if (timestamp == stored.end()) {
    printLine("no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  const Text turnsText = storedString(*timestamp, "turnsplayed", "\"timestamp\"");
  std::optional<long long> storedTurns = wholeNumberOf(turnsText);
  if (!storedTurns) {
    throw UserError("server settings: \"turnsplayed\" is no whole number: " + showValue(turnsText));
  }
  if (*storedTurns < currentTurns) {
    printLine("server settings are old");
    return {"Nothing"};
  }

  printLine("loading character state");
  const SettingsJson& character = storedMember(stored, "character", "the stored settings");
  if (storedString(character, "name", "\"character\"") != keys.character) return {"Nothing"};
  state.character = storedSet(character, "\"character\"");

  std::vector<Text> restored{"account", "skills"};
  // Whatever matched so far is put into the cell; the rest stays as it was.
  auto finish = [&] {
    cell.set(std::move(state));
    return restored;
  };

  printLine("loading ascension state");
  const SettingsJson& ascension = storedMember(stored, "ascension", "the stored settings");
  std::optional<long long> storedAscension =
      wholeNumberOf(storedString(ascension, "ascension", "\"ascension\""));
  if (storedAscension != keys.ascension) return finish();
  state.ascension = storedSet(ascension, "\"ascension\"");
  restored.push_back("ascension flags");

  printLine("loading day state");
  const SettingsJson& day = storedMember(stored, "day", "the stored settings");
  if (storedString(day, "ascension-day", "\"day\"") != ascensionDayText(keys.ascension, keys.day)) {
    return finish();
  }
  state.day = storedSet(day, "\"day\"");
  restored.push_back("day flags");
  return finish();
}

Text storeServerSettings(const RefType& ref, const std::shared_ptr<StateCell>& cell) {
  const Text fetched = rawGet(settingsFetchUrl(), ref);
  const long long turnsplayed = getCharpaneInfo(ref).turnsplayed();
  const SettingsJson encoded = encodeServerSettings(*cell, turnsplayed);
  const SettingsJson document = parseSettingsDocument(fetched);
  const Text posted = replaceSettingsMember(document, encoded).dump();
  rawPost("/actionbar.php",
          {{"action", "set"}, {"for", settingsCallerTag()}, {"format", "json"}, {"bar", posted}},
          ref);
  return posted;
}

std::optional<Text> loadServerSettings(const RefType& ref, const std::shared_ptr<StateCell>& cell) {
  const SettingsJson document = parseSettingsDocument(rawGet(settingsFetchUrl(), ref));
  auto stored = document.find(kServerSettingsMember);
  if (stored == document.end()) return std::nullopt;
  const long long currentTurns = getCharpaneInfo(ref).turnsplayed();
  std::vector<Text> restored = restoreServerSettings(*cell, *stored, currentTurns);
  RefType saving = ref;
  saving.stateVar = cell;
  saveState(saving);
  return showValue(restored);
}

}  // namespace zv

// Script functions of the chat hook: the character, player ids and a small
// per-character store in "chat-<character>.state".
#include "GrV/Info.h"
#include "GrV/Printed.h"
#include "Lua/Functions.h"
#include "State/Loading.h"
#include "State/Model.h"

namespace zv::script {

namespace {

// The chat state file of the request's character. The name becomes part of a
// file name, so one that could leave the state directory is refused.
Text chatStateFile(const RefType& ref) {
  Text name = getCharacterName(ref);
  if (name.find('/') != Text::npos || name.find('\0') != Text::npos)
    throw UserError("cannot name a chat state file after the character " + showValue(name));
  return "chat-" + name + ".state";
}

}  // namespace

Text get_character_name(const RefType& ref) { return getCharacterName(ref); }

Text get_player_id(const RefType& ref, const Text& playerName) {
  std::optional<long long> id = getPlayerId(playerName, ref);
  return id ? std::to_string(*id) : Text("-1");
}

Text get_chat_state(const RefType& ref, const Text& name) {
  StateMap map = readStateFile(chatStateFile(ref), stateFilesOf(ref));
  auto it = map.find(name);
  return it == map.end() ? Text() : it->second;
}

void set_chat_state(const RefType& ref, const Text& name, const Text& value) {
  Text file = chatStateFile(ref);
  StateMap map = readStateFile(file, stateFilesOf(ref));
  map.insert_or_assign(name, value);
  writeStateFile(file, map, stateFilesOf(ref));
}

}  // namespace zv::script

// The functions hook scripts may call: state, links and page submission, the
// params decoder and the debug log (FunctionsState.cpp, FunctionsPages.cpp),
// and the cached game data, the API and the chat store (FunctionsData.cpp,
// FunctionsChat.cpp). The version texts are the start-up environment's own.
//
// Raw functions take the Lua state, read their arguments from positions
// 1..gettop, push their results and return the count; failures are thrown
// (registerRaw turns them into Lua errors). Typed functions take and give
// program text; registerScriptFunctions wraps them with argument checks.
// Every function runs on the thread running the script, bound to that run's
// request context. Failures of the functions' own checks are UserError.
#pragma once

#include "GrV/UtilTypes.h"
#include "Scripting/LuaModded.h"

namespace zv::script {

// ---- state, pages and links ----

// Writes "ascension", "day", "session" or "fight" (the "fight." keys of
// "day"); an empty value removes the key. Fails before the state is loaded.
void set_state(const RefType& ref, const Text& stateset, const Text& name, const Text& value);
// Reads "character", "ascension", "day", "session" or "fight"; "" when unset.
Text get_state(const RefType& ref, const Text& stateset, const Text& name);
// Removes every "fight." key of the day set; fails without a state.
void reset_fight_state(const RefType& ref);
// "yes" when the request's state is loaded, else "no".
Text can_read_state(const RefType& ref);
// The printed list of string pairs as Lua source returning an array of
// {key = ..., value = ...} tables; "" (and a console line) when it does not read.
Text parse_table_string(std::string_view printedPairs);
// Writes "zorvane_debug_print: " and the message to the script log.
void zorvane_debug_print(const RefType& ref, const Text& message);

// make_href(address [, parameter table]): one string, the link.
int make_href(const RefType& ref, lua::LuaState L);
// submit_page(method, address [, parameter table]): page text and final address.
int submit_page(const RefType& ref, lua::LuaState L);

// ---- game data, API ----

int get_semirare_encounters(const RefType& ref, lua::LuaState L);
int get_inventory_counts(const RefType& ref, lua::LuaState L);
int get_status_info(const RefType& ref, lua::LuaState L);
int get_item_data_by_id(const RefType& ref, lua::LuaState L);
int get_item_data_by_name(const RefType& ref, lua::LuaState L);
int get_fallback_choicespoilers(const RefType& ref, lua::LuaState L);
int get_pulverize_groups(const RefType& ref, lua::LuaState L);
int get_faxbot_monsterlist(const RefType& ref, lua::LuaState L);
int get_api_itemid_info(const RefType& ref, lua::LuaState L);
// The whole text of "cache/data/recipes".
Text get_recipes(const RefType& ref);

// ---- chat hook ----

Text get_character_name(const RefType& ref);
// The player's id in decimal, "-1" when the game knows none.
Text get_player_id(const RefType& ref, const Text& playerName);
// The value under `name` in "chat-<character>.state", "" when there is none.
Text get_chat_state(const RefType& ref, const Text& name);
// Stores the value (an empty one too) and rewrites the whole chat state file.
void set_chat_state(const RefType& ref, const Text& name, const Text& value);

}  // namespace zv::script

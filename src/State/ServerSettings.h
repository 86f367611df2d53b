// The copy of the character, ascension and day statesets that the proxy keeps
// on the game server, inside the JSON document in which the game stores the
// player's action bar. The proxy owns one member of that document, "zorvane
// state"; every other member belongs to the game and is written back as it
// came, in its order. Storing replaces that member; loading checks that the
// stored copy is not older than the game's progress and belongs to the same
// character (then ascension, then day) before it replaces local sets.
//
// Everything here runs on the thread serving the request and blocks on the
// game requests it makes through the context. Nothing is caught here: failures
// reach the caller, which decides what the player sees.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "GrV/UtilTypes.h"
#include "State/Model.h"

namespace zv {

using SettingsJson = nlohmann::ordered_json;

// The member of the action-bar document that holds the proxy's copy.
inline constexpr const char* kServerSettingsMember = "zorvane state";

// "zorvane <version> by <author>": the caller tag of the action-bar requests.
Text settingsCallerTag();
// "/actionbar.php?action=fetch&for=zorvane+<version>+by+<author>&format=json".
Text settingsFetchUrl();

// The "zorvane state" object: "character" {"name","state"}, "ascension"
// {"ascension","state"}, "day" {"ascension-day","state"}, "timestamp"
// {"turnsplayed"}, in this order, every leaf a string; the "state" strings are
// the printed maps of the sets. The strings hold the bytes the game gets (the
// program text's characters as wire bytes), as the stored copy read back does. UserError when the cell holds no state or the
// session lacks "character", "ascension number" or "day", or one of the two
// numbers is no whole number.
SettingsJson encodeServerSettings(const StateCell& cell, long long turnsplayed);

// One member of the top-level object of a fetched document: its name (escapes
// decoded, as program text) and the exact source text of its name (with the
// quotes) and of its value. The views point into the scanned text.
struct SettingsMemberSpan {
  Text name;
  std::string_view nameText;
  std::string_view valueText;
};

// Checks that the text is one JSON object (white space around it allowed) and
// gives its members in their order, same-named ones included. UserError when
// the text is no JSON object. No nesting limit beyond memory (no recursion).
std::vector<SettingsMemberSpan> scanSettingsDocument(std::string_view text);

// The document to post: every member of `fetched` but those named "zorvane
// state", each as the exact text the game sent (so its escapes, numbers and
// white space inside the value come back as they were), in their order, then
// "zorvane state" = encoded, written in ASCII. UserError when `fetched` is no
// JSON object or the encoded strings are no UTF-8.
Text replaceSettingsMember(const Text& fetched, const SettingsJson& encoded);

// Applies a stored "zorvane state" value to the cell and gives what was
// restored. Its strings are the game's bytes (UTF-8), as encodeServerSettings
// writes them and loadServerSettings reads them; they are compared and read
// as program text with one character per byte. The result:
// ["Nothing"] (no timestamp, older than `currentTurns`, another
// character), ["account","skills"] (character set), then "ascension flags"
// (ascension set) and "day flags" (day set) as far as ascension and day
// match. Prints its progress lines on standard output. A replaced set is
// replaced whole; the request and session sets never change. Fails with
// UserError, the cell unchanged, on a malformed stored value, a missing
// member when its step is reached, or a session or cell as encodeServerSettings
// refuses them.
std::vector<Text> restoreServerSettings(StateCell& cell, const SettingsJson& stored,
                                        long long currentTurns);

// Fetches the document and the character pane, replaces "zorvane state" with
// the encoded cell and posts the document back (rawPost). Gives the document
// text it posted. A fetched text that is no JSON object fails (UserError)
// before anything is posted; page request failures pass through.
Text storeServerSettings(const RefType& ref, const std::shared_ptr<StateCell>& cell);

// Fetches the document; absent when it has no "zorvane state" member (the
// first counts when there are several), nothing else done. Otherwise fetches
// the pane's turn count, restores, saves the state (saveState, with `cell` as
// the context's state) and gives the printed list that restore gave, for
// example ["account","skills"]. A document that is no JSON object fails
// before anything is restored; a failed restore saves nothing.
std::optional<Text> loadServerSettings(const RefType& ref, const std::shared_ptr<StateCell>& cell);

}  // namespace zv

// What the proxy reads from the game's character sheet and character pane
// (ascension, day, name, turn counts, rollover, password hash) and the player id
// of a chat "/whois" answer. Each field is matched on its own when it is asked
// for, so a field that cannot be read fails only the callers that use it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "GrV/UtilTypes.h"

namespace zv {

// Read from "/charsheet.php". Each accessor re-reads its field from the page
// and raises its own failure (UserError) on every call.
class ChrsInf {
 public:
  // Fields read lazily from the sheet's text.
  static ChrsInf fromPage(Text page);
  // Fields with known values.
  ChrsInf(long long ascensionNumber, long long dayThisRun);

  // Completed ascensions plus one: 1 without an ascensions line; an error with two or more.
  long long ascensionNumber() const { return ascensionNumber_(); }
  // The this-run line when the total and this-run lines are there, or the single
  // day line alone; any other combination is an error.
  long long dayThisRun() const { return dayThisRun_(); }

 private:
  ChrsInf() = default;
  std::function<long long()> ascensionNumber_;
  std::function<long long()> dayThisRun_;
};

// Read from "/charpane.php"; accessors as in ChrsInf.
class CharpaneInfo {
 public:
  static CharpaneInfo fromPage(Text page);
  CharpaneInfo(Text charName, long long turnsplayed, long long turnsthisrun, long long rollover);

  // The plain name link when it occurs exactly once, else the bold link
  // ("getMatchStr error: " unless that occurs exactly once).
  Text charName() const { return charName_(); }
  // Turns in all ascensions; turns of this ascension; the rollover number.
  long long turnsplayed() const { return turnsplayed_(); }
  long long turnsthisrun() const { return turnsthisrun_(); }
  long long rollover() const { return rollover_(); }

 private:
  CharpaneInfo() = default;
  std::function<Text()> charName_;
  std::function<long long()> turnsplayed_;
  std::function<long long()> turnsthisrun_;
  std::function<long long()> rollover_;
};
using ChrpInf = CharpaneInfo;

// Fetch their page anew with rawGet (nothing cached); fetch failures are raised
// at once, field failures only when the field is used.
ChrsInf getCharsheetInfo(const RefType& ref);
CharpaneInfo getCharpaneInfo(const RefType& ref);

// The pane's password hash (the game's form token); getMatchStr error unless
// exactly one match.
Text getPwdHash(const RefType& ref);

// The session's "pwd" without a fetch when the state is loaded (a loaded state
// without it is an error); otherwise getPwdHash.
Text getPwd(const RefType& ref);

// Asks the game's chat "/whois <name>"; the id of the answer's single player
// link, absent when the answer holds none or several.
std::optional<long long> getPlayerId(const Text& playerName, const RefType& ref);

// The page readers, over a page text in hand.
Text pwdHashOf(const Text& charpanePage);
std::optional<long long> playerIdOf(const Text& whoisAnswer);
// "/submitnewchat.php?" and the form encoding of ("pwd", pwd), ("graf", "/whois " name).
Text whoisUrl(const Text& pwd, const Text& playerName);

}  // namespace zv

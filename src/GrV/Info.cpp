// Reading the character sheet, the character pane and a whois answer.
//
// A record built from a page keeps the page text (shared, never copied) and
// matches a field's pattern when the field is read, so one unreadable field
// never hides the others.
#include "GrV/Info.h"

#include "GrV/Page.h"
#include "GrV/Util.h"

namespace zv {

namespace {

// Each pattern in this group has exactly one capture group, which the readers take as
// matches[0][0] or through getMatchStr. Another group placed in front would shift what they read.
const char* const kAscensionsPattern = ">Ascensions:</a></td><td><b>([0-9,]+)</b></td></tr>";
// The escaped parentheses match literally and add no group. They also keep this row and the
// this-run row apart from the plain "Days Played:" row.
const char* const kDaysTotalPattern =
    "<tr><td align=right>Days Played \\(total\\):</td><td><b>([0-9,]+)</b></td></tr>";
const char* const kDaysThisRunPattern =
    "<tr><td align=right>Days Played \\(this run\\):</td><td><b>([0-9,]+)</b></td></tr>";
const char* const kDaysSinglePattern =
    "<tr><td align=right>Days Played:</td><td><b>([0-9,]+)</b></td></tr>";
// Cannot match the bold form: the text must start right after the tag with something other than
// "<", where the bold link has "<b>".
const char* const kNamePlainPattern = "<a [^>]*href=\"charsheet.php\">([^<]+)</a>";
const char* const kNameBoldPattern = "<a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>";
const char* const kTurnsPlayedPattern = "var turnsplayed = ([0-9,]+);";
const char* const kTurnsThisRunPattern = "var turnsthisrun = ([0-9,]+);";
const char* const kRolloverPattern = "var rollover = ([0-9,]+);";
const char* const kPwdHashPattern = "var pwdhash = \"([0-9a-f]+)\";";
const char* const kPlayerIdPattern =
    "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">";

// The capture may hold thousands separators, so "1,234" is read as 1234.
long long paneNumber(const Text& page, const char* pattern) {
  return parseCommaNumber(getMatchStr(pattern, page));
}

long long sheetAscensionNumber(const Text& page) {
  auto matches = matchGroups(kAscensionsPattern, page);
  if (matches.size() > 1) {
    throw UserError("character sheet: " + std::to_string(matches.size()) +
                    " ascensions lines, expected at most one");
  }
  // A sheet without the line means no completed ascension and gives 1; "1,204" gives 1205.
  long long completed = matches.empty() ? 0 : parseCommaNumber(matches[0][0]);
  return completed + 1;
}

long long sheetDayThisRun(const Text& page) {
  auto total = matchGroups(kDaysTotalPattern, page);
  auto thisRun = matchGroups(kDaysThisRunPattern, page);
  auto single = matchGroups(kDaysSinglePattern, page);
  // The sheet has two accepted layouts, told apart by which rows occur. The total row only has to
  // be present; its number is not used. A mixture or a repeated row is refused rather than guessed
  // at, and the error names all three counts.
  if (total.size() == 1 && thisRun.size() == 1 && single.empty()) {
    return parseCommaNumber(thisRun[0][0]);
  }
  if (total.empty() && thisRun.empty() && single.size() == 1) {
    return parseCommaNumber(single[0][0]);
  }
  throw UserError("character sheet: unexpected day lines (total " + std::to_string(total.size()) +
                  ", this run " + std::to_string(thisRun.size()) + ", single " +
                  std::to_string(single.size()) + ")");
}

Text paneCharName(const Text& page) {
  auto plain = matchGroups(kNamePlainPattern, page);
  // No plain link and several plain links both fall through to the bold pattern, so an error
  // raised here always concerns the bold one.
  if (plain.size() == 1) return plain[0][0];
  return getMatchStr(kNameBoldPattern, page);
}

}  // namespace

ChrsInf ChrsInf::fromPage(Text page) {
  // The lambdas below each hold this pointer, so the page lives as long as any copy of the record,
  // and copying a record does not copy the text.
  auto text = std::make_shared<const Text>(std::move(page));
  // The default constructor leaves the functions empty, and calling an empty std::function throws
  // std::bad_function_call, so every field must be assigned before the record is returned.
  ChrsInf info;
  info.ascensionNumber_ = [text] { return sheetAscensionNumber(*text); };
  info.dayThisRun_ = [text] { return sheetDayThisRun(*text); };
  return info;
}

// The values are wrapped in functions too, so the accessors work the same for known values and for
// a page.
ChrsInf::ChrsInf(long long ascensionNumber, long long dayThisRun)
    : ascensionNumber_([ascensionNumber] { return ascensionNumber; }),
      dayThisRun_([dayThisRun] { return dayThisRun; }) {}

CharpaneInfo CharpaneInfo::fromPage(Text page) {
  auto text = std::make_shared<const Text>(std::move(page));
  // As in ChrsInf::fromPage, all four functions must be set here; a field added to the class needs
  // its own line.
  CharpaneInfo info;
  info.charName_ = [text] { return paneCharName(*text); };
  info.turnsplayed_ = [text] { return paneNumber(*text, kTurnsPlayedPattern); };
  info.turnsthisrun_ = [text] { return paneNumber(*text, kTurnsThisRunPattern); };
  info.rollover_ = [text] { return paneNumber(*text, kRolloverPattern); };
  return info;
}

CharpaneInfo::CharpaneInfo(Text charName, long long turnsplayed, long long turnsthisrun,
                           long long rollover)
    : charName_([name = std::move(charName)] { return name; }),
      turnsplayed_([turnsplayed] { return turnsplayed; }),
      turnsthisrun_([turnsthisrun] { return turnsthisrun; }),
      rollover_([rollover] { return rollover; }) {}

ChrsInf getCharsheetInfo(const RefType& ref) { return ChrsInf::fromPage(rawGet("/charsheet.php", ref)); }

CharpaneInfo getCharpaneInfo(const RefType& ref) {
  return CharpaneInfo::fromPage(rawGet("/charpane.php", ref));
}

Text pwdHashOf(const Text& charpanePage) { return getMatchStr(kPwdHashPattern, charpanePage); }

Text getPwdHash(const RefType& ref) { return pwdHashOf(rawGet("/charpane.php", ref)); }

Text getPwd(const RefType& ref) {
  if (canReadState(ref)) {
    std::optional<Text> pwd = sessionValue(ref, "pwd");
    if (!pwd) throw UserError("getPwd: the loaded state has no \"pwd\" in its session set");
    return *pwd;
  }
  return getPwdHash(ref);
}

std::optional<long long> playerIdOf(const Text& whoisAnswer) {
  auto matches = matchGroups(kPlayerIdPattern, whoisAnswer);
  // Several links leave it open which player was meant, so they count as no answer, just like
  // none.
  if (matches.size() != 1) return std::nullopt;
  return parseCommaNumber(matches[0][0]);
}

Text whoisUrl(const Text& pwd, const Text& playerName) {
  // The chat command is encoded as a single value, so a space or "&" in the name stays inside
  // "graf" and cannot start another field.
  return "/submitnewchat.php?" + formEncode({{"pwd", pwd}, {"graf", "/whois " + playerName}});
}

std::optional<long long> getPlayerId(const Text& playerName, const RefType& ref) {
  // Without a loaded state this costs a fetch of the character pane before the chat request, and a
  // failure there ends the lookup with an exception, not with an absent id.
  Text pwd = getPwd(ref);
  return playerIdOf(rawGet(whoisUrl(pwd, playerName), ref));
}

}  // namespace zv

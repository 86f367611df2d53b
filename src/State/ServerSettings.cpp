// The server-stored settings. The stored copy is checked member by member in
// the order a restore needs them, and the new state is built aside and put
// into the cell only at the end, so a malformed copy never leaves the cell
// half replaced.
#include "State/ServerSettings.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "GrV/Api.h"
#include "GrV/Info.h"
#include "GrV/Page.h"
#include "GrV/Printed.h"
#include "GrV/Utf8.h"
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

// The strings of the stored copy are the UTF-8 bytes the game keeps; as
// program text each byte is one character, as the game's pages are.
Text storedString(const SettingsJson& object, const char* name, const char* where) {
  return fromWireBytes(storedMember(object, name, where).get_ref<const std::string&>());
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

// Checks the JSON grammar over the fetched text and finds where each member of
// the top-level object starts and ends. Works on the program text itself: the
// grammar's characters are ASCII, and every other character stands for one
// byte of the game's answer, so a span of this text is the game's exact bytes.
// Nesting is followed with a stack of its own, not by recursion.
class DocumentScanner {
 public:
  explicit DocumentScanner(std::string_view text) : text_(text) {}

  std::vector<SettingsMemberSpan> scan() {
    std::vector<SettingsMemberSpan> members;
    skipSpace();
    expect('{');
    skipSpace();
    if (!take('}')) {
      for (;;) {
        SettingsMemberSpan member;
        const size_t nameStart = pos_;
        std::string name;
        scanString(&name);
        member.name = fromWireBytes(name);
        member.nameText = text_.substr(nameStart, pos_ - nameStart);
        skipSpace();
        expect(':');
        skipSpace();
        const size_t valueStart = pos_;
        scanValue();
        member.valueText = text_.substr(valueStart, pos_ - valueStart);
        members.push_back(std::move(member));
        skipSpace();
        if (take(',')) {
          skipSpace();
          continue;
        }
        expect('}');
        break;
      }
    }
    skipSpace();
    if (pos_ != text_.size()) fail("text after the object");
    return members;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw UserError(Text("server settings: the action-bar document is no JSON object (") + what +
                    " at offset " + std::to_string(pos_) + "): " +
                    showValue(Text(text_.substr(0, 200))));
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void expect(char c) {
    if (!take(c)) fail(c == '{' ? "no object" : "unexpected character");
  }
  void skipSpace() {
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                        text_[pos_] == '\r'))
      ++pos_;
  }
  bool takeDigits() {
    const size_t start = pos_;
    while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  unsigned hexQuad() {
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else fail("bad \\u escape");
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  // A string; with `bytes`, its value as the bytes it stands for (escapes as
  // UTF-8, every other character as the byte it came as).
  void scanString(std::string* bytes) {
    if (!take('"')) fail("no string");
    for (;;) {
      if (atEnd()) fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) fail("control character in a string");
      if (c != '\\') {
        const size_t start = pos_;
        while (!atEnd() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20)
          ++pos_;
        if (bytes) *bytes += toWireBytes(text_.substr(start, pos_ - start));
        continue;
      }
      ++pos_;
      const char e = peek();
      ++pos_;
      char32_t decoded = 0;
      switch (e) {
        case '"': case '\\': case '/': decoded = static_cast<char32_t>(e); break;
        case 'b': decoded = U'\b'; break;
        case 'f': decoded = U'\f'; break;
        case 'n': decoded = U'\n'; break;
        case 'r': decoded = U'\r'; break;
        case 't': decoded = U'\t'; break;
        case 'u': {
          decoded = hexQuad();
          if (decoded >= 0xD800 && decoded <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const size_t mark = pos_;
            pos_ += 2;
            const char32_t low = hexQuad();
            if (low >= 0xDC00 && low <= 0xDFFF) decoded = 0x10000 + ((decoded - 0xD800) << 10) + (low - 0xDC00);
            else pos_ = mark;  // a lone high surrogate; the next escape stands alone
          }
          break;
        }
        default:
          --pos_;
          fail("bad escape");
      }
      // A lone surrogate goes in as U+FFFD.
      if (bytes) utf8::append(*bytes, decoded >= 0xD800 && decoded <= 0xDFFF ? 0xFFFD : decoded);
    }
  }

  void scanNumber() {
    take('-');
    if (!take('0') && !takeDigits()) fail("bad number");
    if (take('.') && !takeDigits()) fail("bad number");
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!takeDigits()) fail("bad number");
    }
  }

  void scanLiteral() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return;
      }
    }
    fail("unexpected character");
  }

  // One value, however deeply nested.
  void scanValue() {
    std::vector<char> open;  // the closing characters of the containers we are in
    for (;;) {
      skipSpace();
      const char c = peek();
      bool closed = true;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (!take(close)) {
          open.push_back(close);
          closed = false;
          if (close == '}') scanKey();
        }
      } else if (c == '"') {
        scanString(nullptr);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        scanNumber();
      } else {
        scanLiteral();
      }
      if (!closed) continue;
      // After a value: close containers until one goes on with ",".
      while (!open.empty()) {
        skipSpace();
        if (take(',')) {
          if (open.back() == '}') scanKey();
          break;
        }
        if (!take(open.back())) fail("unexpected character");
        open.pop_back();
      }
      if (open.empty()) return;
    }
  }

  void scanKey() {
    skipSpace();
    scanString(nullptr);
    skipSpace();
    expect(':');
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Our member as JSON text: ASCII only (other characters as escapes), so it is
// the same in program text and on the wire.
Text settingsMemberText(const SettingsJson& encoded) {
  try {
    return encoded.dump(-1, ' ', true, SettingsJson::error_handler_t::strict);
  } catch (const SettingsJson::exception&) {
    throw UserError("server settings: the character name is no UTF-8 text, so it cannot be stored");
  }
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
  // JSON strings hold the bytes the game will see: program text as wire bytes.
  encoded["character"] = {{"name", toWireBytes(keys.character)},
                          {"state", toWireBytes(showValue(state.character))}};
  encoded["ascension"] = {{"ascension", std::to_string(keys.ascension)},
                          {"state", toWireBytes(showValue(state.ascension))}};
  encoded["day"] = {{"ascension-day", ascensionDayText(keys.ascension, keys.day)},
                    {"state", toWireBytes(showValue(state.day))}};
  encoded["timestamp"] = {{"turnsplayed", std::to_string(turnsplayed)}};
  return encoded;
}

std::vector<SettingsMemberSpan> scanSettingsDocument(std::string_view text) {
  return DocumentScanner(text).scan();
}

Text replaceSettingsMember(const Text& fetched, const SettingsJson& encoded) {
  const std::vector<SettingsMemberSpan> members = scanSettingsDocument(fetched);
  const Text ours = settingsMemberText(encoded);
  Text document;
  document.reserve(fetched.size() + ours.size() + 20);
  document += '{';
  for (const SettingsMemberSpan& member : members) {
    if (member.name == kServerSettingsMember) continue;
    document += member.nameText;
    document += ':';
    document += member.valueText;
    document += ',';
  }
  document += '"';
  document += kServerSettingsMember;
  document += "\":";
  document += ours;
  document += '}';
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
  const Text posted = replaceSettingsMember(fetched, encoded);
  rawPost("/actionbar.php",
          {{"action", "set"}, {"for", settingsCallerTag()}, {"format", "json"}, {"bar", posted}},
          ref);
  return posted;
}

std::optional<Text> loadServerSettings(const RefType& ref, const std::shared_ptr<StateCell>& cell) {
  const Text fetched = rawGet(settingsFetchUrl(), ref);
  const std::vector<SettingsMemberSpan> members = scanSettingsDocument(fetched);
  auto member = std::find_if(members.begin(), members.end(), [](const SettingsMemberSpan& m) {
    return m.name == kServerSettingsMember;
  });
  if (member == members.end()) return std::nullopt;
  // The game's bytes are UTF-8: decode the member from them, not from the
  // one-character-per-byte program text, so an escaped and a raw "é" agree.
  std::optional<SettingsJson> stored = parseJson(toWireBytes(member->valueText));
  if (!stored) {
    throw UserError("server settings: the stored copy is no JSON text in UTF-8: " +
                    showValue(Text(member->valueText.substr(0, 200))));
  }
  const long long currentTurns = getCharpaneInfo(ref).turnsplayed();
  std::vector<Text> restored = restoreServerSettings(*cell, *stored, currentTurns);
  RefType saving = ref;
  saving.stateVar = cell;
  saveState(saving);
  return showValue(restored);
}

}  // namespace zv

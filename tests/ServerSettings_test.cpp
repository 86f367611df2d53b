// The settings kept on the game server: the encoded object, the document
// written back around it, the restore rules, and that a malformed or missing
// copy changes nothing local.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>

#include "GrV/Api.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "SettingsFixtures.h"
#include "State/ServerSettings.h"
#include "support/GameFixtures.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// SetUp puts this on the context because loading and saving need a session id: saveState writes
// nothing when the cookie is absent.
const char* const kSessionCookie = "PHPSESSID=abc123";

// The session values feed the encoder: name "Zorvak", ascension "3" and day "2", which are joined
// as "3-2". The character set has one key that serverState() lacks and one that both hold, so a
// test can tell a replaced set from a merged one.
GameState localState() {
  GameState state;
  state.request = {{"r", "1"}};
  state.session = {{"character", "Zorvak"}, {"ascension number", "3"}, {"day", "2"},
                   {"pwd", "0123456789abcdef0123456789abcdef"}};
  state.character = {{"local only", "x"}, {"shared", "local"}};
  state.ascension = {{"asc", "local"}};
  state.day = {{"day", "local"}};
  return state;
}

// What another machine stored: other values in every set.
GameState serverState() {
  // Starting from localState() keeps name, ascension and day equal, so a restore accepts all three
  // sets unless a test edits the copy. Only the contents of the sets differ.
  GameState state = localState();
  state.character = {{"shared", "stored"}};
  state.ascension = {{"asc", "stored"}};
  state.day = {{"day", "stored"}};
  return state;
}

// Uses the real encoder, so the tests that break a copy start from one that restore would accept.
// The turn count is written as a decimal string under timestamp.turnsplayed.
SettingsJson storedCopy(const GameState& state, long long turns) {
  StateCell cell(state);
  return encodeServerSettings(cell, turns);
}

// Each test gets its own home directory, canned game and action-bar store. The tests call the
// store and load functions through ref_, then look at three places for effects: the posts in
// store_, the cell in ref_.stateVar, and the files under home_.
class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/zv-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("ZORVANE_DIRECTORY", home_.c_str(), 1);
    installGameFixture(game_->sink());
    game_->handle("/actionbar.php", store_.handler());
    ref_ = game_->context();
    ref_.connectionData.cookie = kSessionCookie;
    ref_.stateVar->set(localState());
  }
  void TearDown() override {
    ::unsetenv("ZORVANE_DIRECTORY");
    fs::remove_all(home_);
  }

  // Builds the path by hand and creates nothing, so asking whether a file exists does not change
  // the answer.
  fs::path stateFile(const std::string& name) const { return fs::path(home_) / "state" / name; }
  // Returns a copy for comparing whole states. The cell must hold a state, as the optional is
  // dereferenced unchecked.
  GameState cellState() const { return *ref_.stateVar->get(); }

  std::shared_ptr<CannedGame> game_ = CannedGame::create();
  ActionBarStore store_;
  RefType ref_;
  std::string home_;
};

// Comparing the whole dump pins the member order as well as the values. Numbers have to be written
// as strings, "3" and "12345", because restore refuses a leaf that is not a string.
TEST_F(ServerSettingsTest, EncodesTheFourGroupsInOrderWithStringLeaves) {
  StateCell cell(localState());
  EXPECT_EQ(encodeServerSettings(cell, 12345).dump(),
            R"({"character":{"name":"Zorvak","state":"fromList [(\"local only\",\"x\"),(\"shared\",\"local\")]"},)"
            R"("ascension":{"ascension":"3","state":"fromList [(\"asc\",\"local\")]"},)"
            R"("day":{"ascension-day":"3-2","state":"fromList [(\"day\",\"local\")]"},)"
            R"("timestamp":{"turnsplayed":"12345"}})");
}

TEST_F(ServerSettingsTest, QuotesInAValueAreEscapedOnceByThePrintedMapAndOnceByJson) {
  GameState state = localState();
  state.character = {{"motto", "say \"hi\""}};
  StateCell cell(state);
  // An inner quote becomes \" in the printed map. JSON then escapes that backslash and that quote
  // separately, giving \\\" in the document, while the outer quotes of the printed value are
  // escaped once.
  EXPECT_THAT(encodeServerSettings(cell, 1).dump(), HasSubstr(R"(\"say \\\"hi\\\"\")"));
}

// The encoder needs the character name and two whole numbers to label the copy, since restore
// later compares those labels. "three" and "2.5" are refused like a missing value, so no copy with
// an unusable label is produced.
TEST_F(ServerSettingsTest, EncodingRefusesAMissingStateOrSessionValue) {
  struct Case {
    const char* name;
    // Takes the optional itself, so that a case can remove the whole state and not just one of its
    // values.
    std::function<void(std::optional<GameState>&)> spoil;
  } cases[] = {
      {"no state", [](auto& s) { s.reset(); }},
      {"no character", [](auto& s) { s->session.erase("character"); }},
      {"no ascension", [](auto& s) { s->session.erase("ascension number"); }},
      {"no day", [](auto& s) { s->session.erase("day"); }},
      {"ascension no number", [](auto& s) { s->session["ascension number"] = "three"; }},
      {"day no whole number", [](auto& s) { s->session["day"] = "2.5"; }},
  };
  for (const Case& c : cases) {
    std::optional<GameState> state = localState();
    c.spoil(state);
    StateCell cell(state);
    EXPECT_THROW(encodeServerSettings(cell, 1), UserError) << c.name;
  }
}

// The third case holds our member twice, around "a". Both old copies are dropped and one new one
// is added at the end, giving "a" and then "zorvane state".
TEST_F(ServerSettingsTest, StoringKeepsTheGamesMembersInOrderAndPutsOursLast) {
  struct Case {
    const char* fetched;
    std::vector<std::string> keys;
  } cases[] = {
      {"{}", {"zorvane state"}},
      {R"({"a":1,"zorvane state":{"old":{}},"b":[2]})", {"a", "b", "zorvane state"}},
      {R"({"zorvane state":1,"a":{"x":"y"},"zorvane state":2})", {"a", "zorvane state"}},
  };
  for (const Case& c : cases) {
    store_.setDocument(c.fetched);
    // The store keeps its posts from case to case, so a case is judged by the difference: exactly
    // one post more than before.
    const size_t postsBefore = store_.posts().size();
    Text posted = storeServerSettings(ref_, ref_.stateVar);
    std::vector<std::string> keys;
    SettingsJson document = *parseJson(posted);
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.fetched;
    // The turn count is not passed in by the caller. The 12345 is what the canned game reports
    // while storing.
    EXPECT_EQ(document["zorvane state"], storedCopy(localState(), 12345)) << c.fetched;
    ASSERT_EQ(store_.posts().size(), postsBefore + 1);
    // FormPairs compares in order, so this fixes the order of the form fields too. The "bar" field
    // must be the very text the function returned.
    EXPECT_EQ(store_.posts().back(),
              (FormPairs{{"action", "set"}, {"for", "zorvane 1.0-release by zorvanedevs"},
                         {"format", "json"}, {"bar", posted}}));
  }
  // The game's other members come back unchanged.
  EXPECT_EQ((*parseJson(store_.document()))["a"], SettingsJson({{"x", "y"}}));
}

// The game's members go back as the exact bytes it sent; only ours is written
// by the program. Documents are given as the game's bytes (UTF-8).
TEST_F(ServerSettingsTest, StoringWritesTheGamesMembersBackByteForByte) {
  const std::string ours =
      R"("zorvane state":)" + storedCopy(localState(), 12345).dump(-1, ' ', true);
  // White space between tokens at the top level is dropped, but a value's inner text is left
  // alone: "bar" : [ {"a": ... becomes "bar":[ {"a": ... with the blank after the bracket kept.
  // Numbers such as 1.50 and the 30-digit one would change if they were parsed and printed again.
  struct Case {
    const char* name;
    std::string fetched;
    std::string posted;  // with @ standing for our member
  } cases[] = {
      {"escapes", R"({"bar":"caf\u00e9","path":"a\/b","q":"\"\\\n\ud83d\ude00"})",
       R"({"bar":"caf\u00e9","path":"a\/b","q":"\"\\\n\ud83d\ude00",@})"},
      {"numbers", R"({"n":1.50,"e":1e2,"E":-2.5E-3,"big":123456789012345678901234567890,"z":-0})",
       R"({"n":1.50,"e":1e2,"E":-2.5E-3,"big":123456789012345678901234567890,"z":-0,@})"},
      {"raw UTF-8", "{\"name\":\"caf\xC3\xA9 \xE2\x82\xAC\"}", "{\"name\":\"caf\xC3\xA9 \xE2\x82\xAC\",@}"},
      {"nesting and inner white space",
       "{ \"bar\" : [ {\"a\": [1, {\"b\": null}]}, true ,false] ,\n\"x\":{}\r\n}",
       "{\"bar\":[ {\"a\": [1, {\"b\": null}]}, true ,false],\"x\":{},@}"},
      {"duplicates kept, every old copy of ours dropped",
       R"({"a":1,"zorvane state":{"old":{}},"a":2,"zorvane state":3,"b":"\u00e9"})",
       R"({"a":1,"a":2,"b":"\u00e9",@})"},
      {"our name written with an escape", R"({"zorvane\u0020state":{"x":{}},"k":"v"})",
       R"({"k":"v",@})"},
      {"escaped names kept", R"({"caf\u00e9":1,"\/":2})", R"({"caf\u00e9":1,"\/":2,@})"},
      {"empty, with white space around", " \n{ }\t", "{@}"},
  };
  for (const Case& c : cases) {
    store_.setDocument(fromWireBytes(c.fetched));
    Text posted = storeServerSettings(ref_, ref_.stateVar);
    std::string expected = c.posted;
    // Each expected text has exactly one @ to replace. Without one, find would give npos and
    // replace would throw.
    expected.replace(expected.find('@'), 1, ours);
    EXPECT_EQ(toWireBytes(posted), expected) << c.name;
    // "bar" is the last field of the form, so the last pair of the last post holds the document as
    // the game received it.
    EXPECT_EQ(toWireBytes(store_.posts().back().back().second), expected) << c.name;
    // Valid JSON in UTF-8 as the game reads it.
    std::optional<SettingsJson> reread = parseJson(toWireBytes(posted));
    ASSERT_TRUE(reread.has_value()) << c.name;
    EXPECT_EQ((*reread)["zorvane state"], storedCopy(localState(), 12345)) << c.name;
  }
}

// The scanner wants one object with nothing but white space around it, so an array or a string at
// the top is refused although it is valid JSON. Numbers follow the strict grammar: no leading zero
// or plus sign, and digits are required after a point or an exponent.
TEST_F(ServerSettingsTest, TheDocumentScannerFollowsTheJsonGrammar) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"a":0,"b":-1.5e+3,"c":[],"d":{},"e":"","f":[null,true,false]})", true},
      {R"({"a":01})", false},           {R"({"a":1.})", false},
      {R"({"a":-})", false},            {R"({"a":1e})", false},
      {R"({"a":.5})", false},           {R"({"a":+1})", false},
      {R"({"a":1,})", false},           {R"({"a":[1,]})", false},
      {R"({,})", false},                {R"({"a" 1})", false},
      {R"({'a':1})", false},            {R"({a:1})", false},
      {R"({"a":tru})", false},          {R"({"a":nul})", false},
      {R"({"a":"\x"})", false},         {R"({"a":"\u12"})", false},
      {"{\"a\":\"tab\there\"}", false}, {R"({"a":"open)", false},
      {R"({"a":[})", false},            {R"({"a":{"b":1]})", false},
      {R"({"a":{"b"}})", false},        {R"({"a":[1 2]})", false},
      {R"({"a":1}x)", false},           {R"({"a":1}{})", false},
      {R"([{"a":1}])", false},          {R"("a")", false},
      {"", false},                      {"{", false},
  };
  for (const Case& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(scanSettingsDocument(c.text)) << c.text;
    } else {
      EXPECT_THROW(scanSettingsDocument(c.text), UserError) << c.text;
    }
  }
  // Deep nesting is followed without recursion.
  const std::string deep = "{\"d\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The value is 200000 opening and 200000 closing brackets, hence a span of 400000 characters.
  // One stack frame per level could exhaust the stack here.
  std::vector<SettingsMemberSpan> members = scanSettingsDocument(deep);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].valueText.size(), 400000u);
  // The closing brace arrives while 200000 arrays are still open, so the kinds of brackets do not
  // match and the document is refused.
  EXPECT_THROW(scanSettingsDocument("{\"d\":" + std::string(200000, '[') + "}"), UserError);
}

// The game may send our copy back with its own escapes; the name still matches.
TEST_F(ServerSettingsTest, LoadingReadsTheStoredCopyFromTheGamesBytes) {
  GameState local = localState();
  local.session["character"] = fromWireBytes("Zo\xC3\xAB");  // as the pane gave it
  ref_.stateVar->set(local);
  GameState stored = serverState();
  // The stored name has to be the same internal text as the local one. Otherwise restore would see
  // another character and load nothing.
  stored.session["character"] = local.session["character"];
  const std::string raw = storedCopy(stored, 12345).dump();  // "Zo" C3 AB
  std::string escaped = raw;
  // Replaces four bytes, Z, o, C3 and AB, by the same name with its last letter as a JSON escape.
  // Both spellings must decode to one name.
  escaped.replace(escaped.find("Zo\xC3\xAB"), 4, "Zo\\u00eb");
  for (const std::string& copy : {raw, escaped}) {
    store_.setDocument(fromWireBytes(R"({"zorvane state":)" + copy + "}"));
    // Puts the local sets back, as the load in the previous pass has already taken over the stored
    // ones.
    ref_.stateVar->set(local);
    ::testing::internal::CaptureStdout();
    std::optional<Text> result = loadServerSettings(ref_, ref_.stateVar);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, R"(["account","skills","ascension flags","day flags"])") << copy;
  }
  // Storing that name posts it as UTF-8 (written as an escape).
  store_.setDocument("{}");
  ref_.stateVar->set(local);
  EXPECT_THAT(toWireBytes(storeServerSettings(ref_, ref_.stateVar)), HasSubstr(R"("name":"Zo\u00eb")"));
}

// EB opens a three-byte UTF-8 sequence, but no continuation bytes follow. The failure has to come
// before the post, or the game's document would be replaced by a broken one.
TEST_F(ServerSettingsTest, ANameThatIsNoUtf8IsNotStored) {
  GameState local = localState();
  local.session["character"] = fromWireBytes("Zo\xEB");  // a lone Latin-1 byte
  ref_.stateVar->set(local);
  store_.setDocument("{}");
  EXPECT_THROW(storeServerSettings(ref_, ref_.stateVar), UserError);
  EXPECT_TRUE(store_.posts().empty());
}

TEST_F(ServerSettingsTest, StoringFetchesTheDocumentWithTheCallerTag) {
  store_.setDocument("{}");
  storeServerSettings(ref_, ref_.stateVar);
  std::vector<FakeRequest> requests = game_->requests();
  ASSERT_FALSE(requests.empty());
  // The fetch is the first request of the whole operation. Spaces in the caller tag are
  // form-encoded as plus signs.
  EXPECT_EQ(requests.front().target,
            "/actionbar.php?action=fetch&for=zorvane+1.0-release+by+zorvanedevs&format=json");
}

// "[1,2]" parses as JSON but has no members to keep, so it is refused like the HTML page and the
// empty text. Storing anyway would overwrite whatever the game holds with a document made of our
// member alone.
TEST_F(ServerSettingsTest, ADocumentThatIsNoJsonObjectIsNeitherStoredNorLoaded) {
  for (const char* document : {"<html>not json</html>", "[1,2]", ""}) {
    store_.setDocument(document);
    EXPECT_THROW(storeServerSettings(ref_, ref_.stateVar), UserError) << document;
    EXPECT_THROW(loadServerSettings(ref_, ref_.stateVar), UserError) << document;
    EXPECT_TRUE(store_.posts().empty()) << document;
    EXPECT_EQ(cellState(), localState()) << document;
  }
  EXPECT_FALSE(fs::exists(stateFile("char-Zorvak.state")));
}

// Which sets a restore takes over, by what the stored copy says.
TEST_F(ServerSettingsTest, RestoreTakesOverSetsAsFarAsCharacterAscensionAndDayMatch) {
  // Restore works through character, ascension and day in that order and stops at the first that
  // does not match, so a later flag is never true when an earlier one is false. A mismatch is an
  // ordinary result and not an error, even for an ascension of "x".
  struct Case {
    const char* name;
    std::function<void(SettingsJson&)> edit;
    // Compared with the 100 turns in the stored copy: 100 and 99 accept it, while 101 makes it
    // old. The day label is compared as text, so "3-02" does not match "3-2".
    long long currentTurns;
    std::vector<Text> result;
    bool character, ascension, day;
    // Restore announces a step before comparing, so the last line names the step at which it
    // stopped. With another character that is "loading character state", though no set is taken
    // over.
    const char* lastLine;
  } cases[] = {
      {"same everything, equal turns", [](SettingsJson&) {}, 100,
       {"account", "skills", "ascension flags", "day flags"}, true, true, true, "loading day state"},
      {"more turns stored", [](SettingsJson&) {}, 99,
       {"account", "skills", "ascension flags", "day flags"}, true, true, true, "loading day state"},
      {"one turn old", [](SettingsJson&) {}, 101, {"Nothing"}, false, false, false,
       "server settings are old"},
      {"another character", [](SettingsJson& s) { s["character"]["name"] = "Other"; }, 100,
       {"Nothing"}, false, false, false, "loading character state"},
      {"an earlier ascension", [](SettingsJson& s) { s["ascension"]["ascension"] = "2"; }, 100,
       {"account", "skills"}, true, false, false, "loading ascension state"},
      {"an ascension that is no number", [](SettingsJson& s) { s["ascension"]["ascension"] = "x"; },
       100, {"account", "skills"}, true, false, false, "loading ascension state"},
      {"another day", [](SettingsJson& s) { s["day"]["ascension-day"] = "3-1"; }, 100,
       {"account", "skills", "ascension flags"}, true, true, false, "loading day state"},
      {"day written with a leading zero", [](SettingsJson& s) { s["day"]["ascension-day"] = "3-02"; },
       100, {"account", "skills", "ascension flags"}, true, true, false, "loading day state"},
      {"no timestamp", [](SettingsJson& s) { s.erase("timestamp"); }, 100, {"Nothing"}, false,
       false, false, "no turnsplayed timestamp for server settings"},
  };
  for (const Case& c : cases) {
    SettingsJson stored = storedCopy(serverState(), 100);
    c.edit(stored);
    StateCell cell(localState());
    ::testing::internal::CaptureStdout();
    std::vector<Text> result = restoreServerSettings(cell, stored, c.currentTurns);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.name;
    GameState after = *cell.get();
    const GameState local = localState(), server = serverState();
    EXPECT_EQ(after.character, c.character ? server.character : local.character) << c.name;
    EXPECT_EQ(after.ascension, c.ascension ? server.ascension : local.ascension) << c.name;
    EXPECT_EQ(after.day, c.day ? server.day : local.day) << c.name;
    // The request and session sets are not part of the copy and must stay local whichever sets are
    // restored.
    EXPECT_EQ(after.request, local.request) << c.name;
    EXPECT_EQ(after.session, local.session) << c.name;
    ASSERT_FALSE(console.empty()) << c.name;
    // The final newline is cut off first, so that rfind finds the one before the last line. Output
    // of a single line has none left, and the text is then taken from position 0.
    std::string last = console.substr(0, console.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last, c.lastLine) << c.name;
  }
}

TEST_F(ServerSettingsTest, AReplacedSetLosesTheKeysOnlyTheLocalSetHad) {
  StateCell cell(localState());
  restoreServerSettings(cell, storedCopy(serverState(), 5), 5);
  // "local only" is gone: a restored set replaces the local one and is not merged into it.
  EXPECT_EQ(cell.get()->character, (StateMap{{"shared", "stored"}}));
}

// Restore has to check everything it will take over before it changes the cell. In the last cases
// character and ascension already match and can be read when the day group fails, and still
// neither may be kept. A missing timestamp is not listed here because it gives "Nothing" instead
// of an error.
TEST_F(ServerSettingsTest, AMalformedStoredCopyFailsAndLeavesTheCellAsItWas) {
  struct Case {
    const char* name;
    std::function<void(SettingsJson&)> edit;
  } cases[] = {
      {"not an object", [](SettingsJson& s) { s = SettingsJson::array({1}); }},
      {"a member that is no object", [](SettingsJson& s) { s["character"] = "Zorvak"; }},
      {"a leaf that is no string", [](SettingsJson& s) { s["timestamp"]["turnsplayed"] = 100; }},
      {"timestamp without turnsplayed", [](SettingsJson& s) { s["timestamp"].erase("turnsplayed"); }},
      {"turnsplayed no number", [](SettingsJson& s) { s["timestamp"]["turnsplayed"] = "many"; }},
      {"no character", [](SettingsJson& s) { s.erase("character"); }},
      {"character without name", [](SettingsJson& s) { s["character"].erase("name"); }},
      {"character state unreadable", [](SettingsJson& s) { s["character"]["state"] = "fromList ["; }},
      {"character state missing", [](SettingsJson& s) { s["character"].erase("state"); }},
      {"no ascension", [](SettingsJson& s) { s.erase("ascension"); }},
      {"ascension without number", [](SettingsJson& s) { s["ascension"].erase("ascension"); }},
      {"ascension state unreadable", [](SettingsJson& s) { s["ascension"]["state"] = "[1]"; }},
      {"no day", [](SettingsJson& s) { s.erase("day"); }},
      {"day without ascension-day", [](SettingsJson& s) { s["day"].erase("ascension-day"); }},
      {"day state unreadable", [](SettingsJson& s) { s["day"]["state"] = "Nothing"; }},
  };
  for (const Case& c : cases) {
    SettingsJson stored = storedCopy(serverState(), 100);
    c.edit(stored);
    StateCell cell(localState());
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(restoreServerSettings(cell, stored, 100), UserError) << c.name;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(*cell.get(), localState()) << c.name;
  }
}

// The stored copy is good here; it is the local side that lacks the values to compare it with.
// That is an error and not a mismatch, and the cell stays as it was.
TEST_F(ServerSettingsTest, RestoreRefusesACellWithoutStateOrSessionValues) {
  StateCell empty;
  EXPECT_THROW(restoreServerSettings(empty, storedCopy(serverState(), 1), 1), UserError);
  GameState noDay = localState();
  noDay.session.erase("day");
  StateCell cell(noDay);
  EXPECT_THROW(restoreServerSettings(cell, storedCopy(serverState(), 1), 1), UserError);
  EXPECT_EQ(*cell.get(), noDay);
}

TEST_F(ServerSettingsTest, LoadingWithoutOurMemberGivesAbsentAndSavesNothing) {
  store_.setDocument(R"({"bar":"game data"})");
  EXPECT_EQ(loadServerSettings(ref_, ref_.stateVar), std::nullopt);
  // The absent result is decided from the document alone, before the turn count is fetched from
  // the pane. It differs from the text ["Nothing"], which means that a copy was found but not
  // used.
  EXPECT_EQ(game_->requestCount("/charpane.php"), 0u);
  EXPECT_FALSE(fs::exists(stateFile("char-Zorvak.state")));
  EXPECT_EQ(cellState(), localState());
}

TEST_F(ServerSettingsTest, LoadingRestoresTheFirstOfTwoStoredCopiesAndSavesAtOnce) {
  // The pane says 12345 turns; the first copy is that recent, the second one
  // belongs to another character.
  SettingsJson other = storedCopy(serverState(), 99999);
  other["character"]["name"] = "Other";
  store_.setDocument(R"({"a":1,"zorvane state":)" + storedCopy(serverState(), 12345).dump() +
                     R"(,"zorvane state":)" + other.dump() + "}");
  ::testing::internal::CaptureStdout();
  std::optional<Text> result = loadServerSettings(ref_, ref_.stateVar);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, R"(["account","skills","ascension flags","day flags"])");
  EXPECT_EQ(cellState().character, serverState().character);
  // The set is read back from disk because the test never calls saveState: the load itself must
  // have written the file.
  std::optional<StateMap> saved = parseStateFileText(
      [&] { std::ifstream in(stateFile("char-Zorvak.state")); return std::string(
          std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()); }());
  EXPECT_EQ(saved, serverState().character);
}

TEST_F(ServerSettingsTest, AnOldCopyLoadsNothingButTheStateIsStillSaved) {
  // 12344 is one turn short of the 12345 that the pane reports, so the copy counts as old.
  store_.setDocument(R"({"zorvane state":)" + storedCopy(serverState(), 12344).dump() + "}");
  ::testing::internal::CaptureStdout();
  std::optional<Text> result = loadServerSettings(ref_, ref_.stateVar);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, R"(["Nothing"])");
  EXPECT_THAT(console, HasSubstr("server settings are old\n"));
  EXPECT_EQ(cellState(), localState());
  EXPECT_TRUE(fs::exists(stateFile("char-Zorvak.state")));
}

TEST_F(ServerSettingsTest, AFailedRestoreSavesNothing) {
  SettingsJson stored = storedCopy(serverState(), 12345);
  // Day is the last group, so character and ascension are good when this one fails. The error must
  // still keep both the cell and the files free of them.
  stored["day"]["state"] = "garbage";
  store_.setDocument(R"({"zorvane state":)" + stored.dump() + "}");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(loadServerSettings(ref_, ref_.stateVar), UserError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cellState(), localState());
  EXPECT_FALSE(fs::exists(stateFile("char-Zorvak.state")));
}

}  // namespace
}  // namespace zv::test

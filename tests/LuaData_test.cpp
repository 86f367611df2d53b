// The script functions over the cached data files, the item cache of a
// session, the game's API answers as Lua values, the versions and the chat
// functions.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GrV/Printed.h"
#include "HardcodedGameStuff/Environment.h"
#include "LuaFixtures.h"
#include "Lua/ItemData.h"
#include "Lua/Runner.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

using test::ScriptSandbox;

// Runs short Lua chunks through run_lua_code in a temporary working directory and compares their
// results with expected text. A test first puts its data under cache/data or into the canned
// game's answers, then calls eval, or errorOf where a raised error is the point. The runs of one
// test share ref and the directory, so what one chunk leaves in the session or on disk is there
// for the next. The item records here give "hot wing" twice, with ids 1 and 7, so that a lookup by
// name has a duplicate to settle.
constexpr const char* kItems =
    "[[(\"name\",\"seal tooth\"),(\"id\",\"2\")],"
    "[(\"name\",\"hot wing\"),(\"id\",\"1\"),(\"fullness\",\"1\")],"
    "[(\"name\",\"hot wing\"),(\"id\",\"7\")]]";

class LuaDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::GameFixture fixture;
    // The array must come back as a Lua sequence and the null member as a missing key;
    // ApiAnswersAsLuaValues checks both.
    fixture.items[42] = R"({"name":"pickle","tags":["a","b"],"gone":null})";
    fixture.players["Friend"] = 1234;
    test::installGameFixture(game->sink(), fixture);
  }

  // Runs the chunk; its results joined by "|" (absent as <absent>), or the failure.
  Text eval(const std::string& chunk, const std::string& kind = "intercept") {
    box.writeScript("t.lua", chunk);
    // Lua errors are reported on stdout. GoogleTest allows one stdout capture at a time, so a test
    // must not hold its own around eval.
    testing::internal::CaptureStdout();
    LuaOutcome outcome = run_lua_code(kind, "scripts/t.lua", ref, {{"params", "[]"}});
    console += testing::internal::GetCapturedStdout();
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return "FAILED: " + failure->message;
    Text out;
    const auto& results = std::get<LuaResults>(outcome);
    for (size_t i = 0; i < results.size(); ++i)
      out += (i > 0 ? "|" : "") + results[i].value_or("<absent>");
    return out;
  }
  // The error of a protected call of the expression, or "ok".
  Text errorOf(const std::string& expression, const std::string& kind = "intercept") {
    // The pcall turns a raised error into an ordinary result, without the "FAILED: " prefix. A
    // chunk that does not compile, or a failure outside the pcall, still carries it.
    return eval("local ok, e = pcall(function() return " + expression + " end) "
                "if ok then return 'ok' end return e",
                kind);
  }

  // Declared first, so it is built before the game and the context and destroyed after them: the
  // working and log directories outlast both.
  ScriptSandbox box;
  std::shared_ptr<test::CannedGame> game = test::CannedGame::create();
  RefType ref = game->context();
  std::string console;
};

// ---- data files ----

TEST_F(LuaDataTest, DataFilesAsLuaTables) {
  box.write("cache/data/semirares", "[\"All The Rave\",\"b \\\"q\\\"\"]");
  // The choice number is text in the file but a number as a table key, and the spoilers are a list
  // printed inside a string, which takes a second parse. The empty list still makes an entry, so
  // #t[9] is 0 and not an error on nil.
  box.write("cache/data/choice-spoilers",
            "[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"x\\\",\\\"y\\\"]\")],"
            "[(\"choice number\",\"9\"),(\"spoilers\",\"[]\")]]");
  // The item numbers become keys of a set: [1,22] makes items[22] true and leaves items[2] nil,
  // where a plain sequence would hold 22 at index 2.
  box.write("cache/data/pulverize-groups", "[(\"Twinkly\",[1,22]),(\"Worthless\",[])]");
  box.write("cache/data/faxbot-monsterlist",
            "[[(\"name\",\"Blooper\"),(\"command\",\"blooper\"),(\"category\",\"Misc\"),"
            "(\"description\",\"a blooper\")]]");
  box.write("cache/data/recipes", "[(\"drink\",[(\"type\",\"still\")])]");
  struct Case {
    const char* chunk;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"local t = get_semirare_encounters() return #t, t[1], t[2]", "2|All The Rave|b \"q\""},
      {"local t = get_fallback_choicespoilers() return #t[5], t[5][1], t[5][2], #t[9]",
       "2|x|y|0"},
      {"local t = get_pulverize_groups() "
       "return #t, t[1].label, tostring(t[1].items[22]), tostring(t[1].items[2]), t[2].label",
       "2|Twinkly|true|nil|Worthless"},
      {"local t = get_faxbot_monsterlist() return #t, t[1].name, t[1].description",
       "1|Blooper|a blooper"},
      {"return get_recipes()", "[(\"drink\",[(\"type\",\"still\")])]"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.chunk), c.result) << c.chunk;
}

TEST_F(LuaDataTest, DataFileFailuresAreLuaErrors) {
  box.write("cache/data/choice-spoilers", "[[(\"choice number\",\"x\"),(\"spoilers\",\"[]\")]]");
  box.write("cache/data/faxbot-monsterlist", "not printed");
  for (const char* call : {"get_semirare_encounters()", "get_fallback_choicespoilers()",
                           "get_faxbot_monsterlist()", "get_pulverize_groups()", "get_recipes()"}) {
    Text error = errorOf(call);
    EXPECT_NE(error, "ok") << call;
    EXPECT_EQ(error.rfind("FAILED", 0), Text::npos) << call;
  }
  EXPECT_NE(console.find("lua error: "), std::string::npos);
}

TEST_F(LuaDataTest, FailedRawFunctionWritesNoLogLines) {
  eval("pcall(get_semirare_encounters) return 1");
  box.write("cache/data/semirares", "[]");
  eval("get_semirare_encounters() return 1");
  // Both runs log their own line, but the function's two lines appear once: the first call failed
  // for lack of the file and adds none, the second read an empty list.
  EXPECT_EQ(test::drainLuaLog(ref, box),
            (std::vector<std::string>{
                "run_lua_code:scripts/t.lua [Nothing, param length 2, no text]",
                "run_lua_code:scripts/t.lua [Nothing, param length 2, no text]",
                "get_semirare_encounters", "runluafunction get_semirare_encounters"}));
}

// ---- item data ----

TEST_F(LuaDataTest, ItemLookups) {
  box.write("cache/data/items", kItems);
  struct Case {
    const char* chunk;
    const char* result;
  };
  // select('#') counts the results, so "0" means that the function returned nothing at all; a
  // returned nil would count as 1. Ids work as numbers or as text, and a missing or wrongly typed
  // argument is no error.
  const std::vector<Case> cases = {
      {"return get_item_data_by_id(2).name", "seal tooth"},
      {"return get_item_data_by_id('2').name", "seal tooth"},
      {"return get_item_data_by_id(1).fullness", "1"},
      {"return select('#', get_item_data_by_id())", "0"},
      {"return select('#', get_item_data_by_id({}))", "0"},
      {"return select('#', get_item_data_by_id(99))", "0"},
      {"return get_item_data_by_name('hot wing').id", "7"},  // the later record wins
      {"return select('#', get_item_data_by_name('nothing'))", "0"},
      {"return select('#', get_item_data_by_name())", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.chunk), c.result) << c.chunk;
}

TEST_F(LuaDataTest, ItemsFileIsReadOncePerSession) {
  EXPECT_NE(errorOf("get_item_data_by_name('hot wing')"), "ok");  // no file: tried again later
  box.write("cache/data/items", kItems);
  EXPECT_EQ(eval("return get_item_data_by_name('seal tooth').id"), "2");
  // With the file gone, both answers can come only from what the session kept after the first
  // successful read.
  std::filesystem::remove(box.root() / "cache/data/items");
  EXPECT_EQ(eval("return get_item_data_by_name('hot wing').id .. get_item_data_by_id(2).name"),
            "7seal tooth");
  // Another session has to read the file itself.
  RefType other = ref;
  // The copy keeps the rest of the context; fresh session data alone is enough to lose the kept
  // items, so the load meets the missing file and throws.
  other.sessionData = makeSessionData([](const RefType&, DbAction) {},
                                      [](const RefType&, DbAction) {});
  EXPECT_THROW(loadItemData(other), std::exception);
}

TEST_F(LuaDataTest, BrokenItemRecordsFailTheirLookupsOnly) {
  // The id "x" spoils the lookup by id and the record without a name spoils the lookup by name.
  // Neither throws here: the error is stored and raised when a script uses that lookup.
  auto lookups = buildItemLookups(
      "[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"b\"),(\"id\",\"x\")],[(\"id\",\"3\")]]");
  EXPECT_TRUE(lookups->byIdError.has_value());
  EXPECT_TRUE(lookups->byNameError.has_value());
  lookups = buildItemLookups("[[(\"name\",\"a\")],[(\"name\",\"b\"),(\"id\",\"2\")]]");
  EXPECT_TRUE(lookups->byIdError.has_value());
  EXPECT_FALSE(lookups->byNameError.has_value());
  EXPECT_EQ(lookups->byName.size(), 2u);
  lookups = buildItemLookups("garbage");
  EXPECT_TRUE(lookups->byIdError && lookups->byNameError);

  box.write("cache/data/items", "[[(\"name\",\"a\")]]");
  EXPECT_NE(errorOf("get_item_data_by_id(1)"), "ok");
  EXPECT_EQ(eval("return get_item_data_by_name('a').name"), "a");
}

// ---- the API ----

TEST_F(LuaDataTest, ApiAnswersAsLuaValues) {
  struct Case {
    const char* chunk;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"local t = get_inventory_counts() return t[1], t[25]", "3|12"},
      {"local s = get_status_info() return s.name, s.ascensions, type(s.ascensions)",
       "Zorvak|2|number"},
      {"local i = get_api_itemid_info(42) "
       "return i.name, #i.tags, i.tags[2], tostring(i.gone), tostring(next(i, 'tags'))",
       "pickle|2|b|nil|nil"},
      {"return select('#', get_api_itemid_info('x'))", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.chunk), c.result) << c.chunk;
}

TEST_F(LuaDataTest, StatusNullMemberIsAbsent) {
  test::GameFixture fixture;
  // Of the five status members the null one is dropped, which leaves name, ascensions, rollover
  // and n: four keys for pairs to visit.
  fixture.apiStatusOverride =
      R"({"status":{"name":"Zorvak","ascensions":1,"rollover":2,"flag":null,"n":7},"inventory":{}})";
  test::installGameFixture(game->sink(), fixture);
  EXPECT_EQ(eval("local s = get_status_info() local n = 0 "
                 "for k in pairs(s) do n = n + 1 end return n, tostring(s.flag), s.n"),
            "4|nil|7");
}

// ---- versions ----

TEST_F(LuaDataTest, CurrentVersion) {
  EXPECT_EQ(eval("return get_current_zorvane_version()"), currentVersion());
  EXPECT_EQ(currentVersion().rfind("v", 0), 0u);
}

// ---- chat ----

TEST_F(LuaDataTest, ChatFunctions) {
  struct Case {
    const char* chunk;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"return get_character_name()", "Zorvak"},
      {"return get_player_id('Friend')", "1234"},
      {"return get_player_id('Stranger')", "-1"},
      {"return get_chat_state('never set')", ""},
      {"set_chat_state('a', 'x y') set_chat_state('b', '') "
       "return get_chat_state('a'), get_chat_state('b')",
       "x y|"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.chunk, "whenever"), c.result) << c.chunk;
  // The file keeps "b" with its empty value, though a script reads it just like a key that was
  // never set.
  EXPECT_EQ(box.read("base/state/chat-Zorvak.state"),
            "fromList [(\"a\",\"x y\"),(\"b\",\"\")]\n");
}

TEST_F(LuaDataTest, ChatFunctionsNeedACharacter) {
  ref.connectionData.characterName.reset();
  for (const char* call : {"get_character_name()", "get_chat_state('a')", "set_chat_state('a', 'b')"})
    EXPECT_NE(errorOf(call, "whenever"), "ok") << call;
  // The name goes into the state file's name, so one that holds a slash must raise an error.
  ref.connectionData.characterName = "../escape";
  EXPECT_NE(errorOf("set_chat_state('a', 'b')", "whenever"), "ok");
  EXPECT_FALSE(std::filesystem::exists(box.root() / "base/escape.state"));
}

}  // namespace
}  // namespace zv

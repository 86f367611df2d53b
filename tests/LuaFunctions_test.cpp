// The script functions over state, links and page submission, as scripts see
// them: values, failure texts, parameter tables and the log lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GrV/Util.h"
#include "LuaFixtures.h"
#include "Lua/Functions.h"
#include "Lua/Runner.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

using test::ScriptSandbox;

// Runs chunks against a canned game to check the script functions for state, links and page
// submission. The echo page returns the method, target and body it got, so a test reads in the
// page text what was sent, and the moved page redirects to it. eval gives all results of a chunk
// joined by bars; attempt wraps one expression in a pcall, so a raised error comes back as text.
// The state starts unloaded, and loadState fills it for the tests that need it. The kind of a run
// decides which functions a script finds: submit_page is nil under "process".
class LuaFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game->handle("/echo.php", [](const test::FakeRequest& request) {
      test::FakeAnswer answer;
      answer.body = request.method + " " + request.target + " " + request.body;
      return answer;
    });
    game->handle("/moved.php", [](const test::FakeRequest&) {
      test::FakeAnswer answer;
      answer.status = 302;
      answer.headers = {{"Location", "/echo.php?from=moved"}};
      return answer;
    });
  }

  void loadState() {
    GameState state;
    state.character["setting"] = "on";
    state.day["turn"] = "5";
    // The fight stateset lives inside day under the prefix "fight.", so this is hp of fight. The
    // capital in the next key puts it outside that prefix, and a fight reset must leave it alone.
    state.day["fight.hp"] = "10";
    state.day["Fight.x"] = "kept";
    ref.stateVar->set(state);
  }

  // Runs the chunk under the kind; its single result, or the failure message.
  Text eval(const std::string& chunk, const std::string& kind = "intercept") {
    box.writeScript("t.lua", chunk);
    LuaOutcome outcome = run_lua_code(kind, "scripts/t.lua", ref, {{"params", "[]"}});
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return "FAILED: " + failure->message;
    const auto& results = std::get<LuaResults>(outcome);
    Text out;
    for (size_t i = 0; i < results.size(); ++i)
      out += (i > 0 ? "|" : "") + results[i].value_or("<absent>");
    return out;
  }
  // The expression's value in a protected call, or the error it raises.
  Text attempt(const std::string& expression, const std::string& kind = "intercept") {
    testing::internal::CaptureStdout();
    // Only the first value of the expression reaches e, so pages with two results go through eval.
    // A value and an error text look the same here; the expected text tells them apart.
    Text result =
        eval("local ok, e = pcall(function() return " + expression + " end) return e", kind);
    testing::internal::GetCapturedStdout();
    return result;
  }

  ScriptSandbox box;
  std::shared_ptr<test::CannedGame> game = test::CannedGame::create();
  RefType ref = game->context();
};

// ---- state ----

TEST_F(LuaFunctionsTest, StateNeedsALoadedState) {
  EXPECT_EQ(eval("return can_read_state()"), "no");
  EXPECT_EQ(attempt("set_state('day', 'x', '1')"),
            "user error (Error: Trying to set state \"x\" before state is available.)");
  EXPECT_EQ(attempt("get_state('day', 'x')"),
            "user error (Error: Trying to get state \"x\" before state is available.)");
  // A reset that worked would leave e nil and show as <absent>; anything else is the error text.
  EXPECT_NE(attempt("reset_fight_state()", "process"), "<absent>");
  loadState();
  EXPECT_EQ(eval("return can_read_state()"), "yes");
}

TEST_F(LuaFunctionsTest, StatesetsReadAndWritten) {
  loadState();
  struct Case {
    const char* expression;
    const char* result;
  };
  // The cases run in order on one state, so earlier writes stay. set_state('fight', 'mp', 3)
  // stores the text "3" in day under "fight.mp". Stateset names are case-sensitive; character can
  // be read but not written, request neither.
  const std::vector<Case> cases = {
      {"get_state('character', 'setting')", "on"},
      {"get_state('day', 'missing')", ""},
      {"get_state('fight', 'hp')", "10"},
      {"(function() set_state('fight', 'mp', 3) return get_state('day', 'fight.mp') end)()", "3"},
      {"(function() set_state('session', 'k', 'v') return get_state('session', 'k') end)()", "v"},
      {"(function() set_state('ascension', 'a', 'b') return get_state('ascension', 'a') end)()",
       "b"},
      {"get_state('Day', 'turn')", "user error (cannot read stateset \"Day\")"},
      {"get_state('request', 'x')", "user error (cannot read stateset \"request\")"},
      {"set_state('character', 'x', '1')", "user error (cannot write to stateset \"character\")"},
      {"set_state('request', 'x', '1')", "user error (cannot write to stateset \"request\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(attempt(c.expression), c.result) << c.expression;
}

TEST_F(LuaFunctionsTest, EmptyValueRemovesTheKey) {
  loadState();
  EXPECT_EQ(eval("set_state('day', 'turn', '') return get_state('day', 'turn')"), "");
  // Counting the key matters because a missing key also reads as empty text, so get_state alone
  // could not show the removal.
  EXPECT_EQ(ref.stateVar->get()->day.count("turn"), 0u);
}

TEST_F(LuaFunctionsTest, ResetFightStateKeepsOtherKeys) {
  loadState();
  eval("reset_fight_state()", "process");
  std::map<Text, Text> expected = {{"turn", "5"}, {"Fight.x", "kept"}};
  EXPECT_EQ(ref.stateVar->get()->day, expected);
}

// ---- parse_table_string ----

TEST_F(LuaFunctionsTest, ParseTableString) {
  struct Case {
    Text printed;
    Text source;
  };
  const std::vector<Case> cases = {
      {"[]", "return {  }"},
      {"[(\"a\",\"1\")]", "return { [1] = { key = \"a\", value = \"1\" } }"},
      {"[(\"a\",\"1\"),(\"b \\\"q\\\"\",\"\")]",
       "return { [1] = { key = \"a\", value = \"1\" }, [2] = { key = \"b \\\"q\\\"\", value = \"\" } }"},
      {"not a list", ""},
      {"[(\"a\",\"1\")] trailing", ""},
  };
  // Parse errors are printed to stdout. The checks wait until the capture has ended, or their own
  // failure messages would be swallowed.
  testing::internal::CaptureStdout();
  std::vector<Text> sources;
  for (const Case& c : cases) sources.push_back(script::parse_table_string(c.printed));
  std::string console = testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sources[i], cases[i].source) << cases[i].printed;
  EXPECT_NE(console.find("parse_table_string error: \"not a list\"\n"), std::string::npos) << console;
}

TEST_F(LuaFunctionsTest, ParseTableStringRoundTripsEveryCharacter) {
  // Control characters, quotes, a digit after an escape and letters above ASCII
  // come back in Lua exactly as pushed text would.
  Text value = Text("\x01") + "1\n\"\\" + "\x0e" + "H caf\xC3\xA9 \xE2\x82\xAC";
  // The script compiles the generated source and compares its value with original, which was
  // pushed without printing or parsing. The value is joined from pieces because a C++ hex escape
  // takes every hex digit after it: "\x01" and "1" in one literal would be a single escape.
  box.writeScript("t.lua",
                  "local t = loadstring(parse_table_string(params))() "
                  "return #t, t[1].key, t[1].value, tostring(t[1].value == original)");
  LuaOutcome outcome =
      run_lua_code("printer", "scripts/t.lua", ref,
                   {{"params", showValue(FormPairs{{"k", value}})}, {"original", value}});
  EXPECT_EQ(std::get<LuaResults>(outcome),
            (LuaResults{Text("1"), Text("k"), value, Text("true")}));
}

// The argument is read where it is only when it is program text as it
// stands: a byte that starts no character is left out, as from any text a
// script gives.
TEST_F(LuaFunctionsTest, ParseTableStringReadsItsArgumentAsText) {
  EXPECT_EQ(eval("return parse_table_string('[(\"a\",\"x\\255y\")]')"),
            "return { [1] = { key = \"a\", value = \"xy\" } }");
}

// ---- make_href ----

TEST_F(LuaFunctionsTest, MakeHref) {
  struct Case {
    const char* call;
    const char* result;
  };
  // A missing or nil table leaves the path as it is, while an empty one adds a bare "?". Entries
  // are read raw from 1 up to the first nil, so the incomplete {key = 'b'} after the hole raises
  // no error and a trapping __index never runs. A fragment in the address is accepted, a query or
  // a relative path is not.
  const std::vector<Case> cases = {
      {"make_href('/inventory.php')", "/inventory.php"},
      {"make_href('/inventory.php', nil)", "/inventory.php"},
      {"make_href('/inventory.php', {{key = 'which', value = '2'}})", "/inventory.php?which=2"},
      {"make_href('/x.php', {})", "/x.php?"},
      {"make_href('/x.php', {{key = 'v', value = 'a b&c'}, {key = 'x[1]', value = '='}})",
       "/x.php?v=a+b%26c&x%5B1%5D=%3D"},
      {"make_href('/x.php', {{key = 'a', value = '1', extra = 'ignored'}, nil, {key = 'b'}})",
       "/x.php?a=1"},
      {"make_href('http://game.example/x.php#top')", "http://game.example/x.php#top"},
      {"make_href('/x.php', nil, 'ignored')", "/x.php"},
      {"make_href()", "user error (Not enough parameters to make_href)"},
      {"make_href({})", "user error (Wrong parameters to make_href)"},
      {"make_href('/x.php', 'a')", "user error (make_href parameter 3 is not a table)"},
      {"make_href('inventory.php')", "user error (make_href error: unknown url inventory.php)"},
      {"make_href('/a.php?b=1')", "user error (make_href error: unknown url /a.php?b=1)"},
      {"make_href('http://a b/')", "user error (make_href error: unknown url \"http://a b/\")"},
      {"make_href('/x.php', {{key = 'a'}})", "user error (key or value missing from param table)"},
      {"make_href('/x.php', {{key = 'a', value = 1}})",
       "user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"make_href('/x.php', {{[1] = 'a'}})",
       "user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {"make_href('/x.php', {'a'})", "user error (Wrong types for params table)"},
      {"make_href('/x.php', setmetatable({}, {__index = function() error('trap') end}))",
       "/x.php?"},
  };
  for (const Case& c : cases) EXPECT_EQ(attempt(c.call), c.result) << c.call;
}

// ---- submit_page ----

TEST_F(LuaFunctionsTest, SubmitPage) {
  struct Case {
    const char* call;
    const char* result;
  };
  // The two results are the page and the address it finally came from; after the redirect that is
  // the echo page with its query. An empty table gives a GET a bare "?" and is what a POST without
  // fields has to pass.
  const std::vector<Case> cases = {
      {"submit_page('GET', '/echo.php')", "GET /echo.php |http://game.example/echo.php"},
      {"submit_page('GET', '/echo.php', nil)", "GET /echo.php |http://game.example/echo.php"},
      {"submit_page('GET', '/echo.php', {{key = 'which', value = 'a b'}})",
       "GET /echo.php?which=a+b |http://game.example/echo.php?which=a+b"},
      {"submit_page('GET', '/echo.php', {})", "GET /echo.php? |http://game.example/echo.php?"},
      {"submit_page('POST', '/echo.php', {{key = 'pwd', value = 'x&y'}})",
       "POST /echo.php pwd=x%26y|http://game.example/echo.php"},
      {"submit_page('POST', '/echo.php', {})", "POST /echo.php |http://game.example/echo.php"},
      {"submit_page('GET', '/moved.php')",
       "GET /echo.php?from=moved |http://game.example/echo.php?from=moved"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(std::string("return ") + c.call), c.result) << c.call;
}

// Every character of a value reaches the game as it was: what the echo page
// got decodes back to the pairs the script gave, in a link, a GET and a POST.
TEST_F(LuaFunctionsTest, ValuesReachTheGameWhole) {
  // The values hold characters that addresses and forms treat specially or must encode. "%41" must
  // not come back as "A", nor "1+1" as "1 1".
  const std::vector<Text> values = {
      "#foo", "a#b#c", "what?", "100%", "%41", "x&y", "k=v", "1+1", "[0]", "a]b[",
      "two words", "caf\xc3\xa9", "# ? % & = + [ ] \xc3\xa9",
  };
  // The value stands between [==[ and ]==], so quotes and single brackets such as those of "a]b["
  // cannot end the Lua string early.
  for (const Text& value : values) {
    SCOPED_TRACE(value);
    // The script text is UTF-8; the program reads it as text, so the value
    // the script passes is that text.
    const Text table = "{{key = 'q', value = [==[" + value + "]==]}, {key = 'x', value = '1'}}";
    // The second pair shows that nothing after the value was lost: a bare & or # inside q would
    // split it or cut x off.
    const FormPairs expected = {{"q", value}, {"x", "1"}};
    // "GET <target> <body>|<final address>" from the echo page.
    const Text get = eval("return submit_page('GET', '/echo.php', " + table + ")");
    ASSERT_EQ(get.rfind("GET /echo.php?", 0), 0u) << get;
    // "GET " is 4 characters long, and the target ends at the next space, since spaces inside
    // values are sent as +.
    const Text target = get.substr(4, get.find(' ', 4) - 4);
    EXPECT_EQ(formDecode(target.substr(target.find('?') + 1)), expected) << target;
    EXPECT_EQ(target.find('#'), Text::npos) << target;

    const Text post = eval("return submit_page('POST', '/echo.php', " + table + ")");
    // "POST /echo.php " is 15 characters long; the body runs to the bar, which none of the values
    // contains.
    const Text body = post.substr(15, post.find('|') - 15);
    EXPECT_EQ(formDecode(body), expected) << post;

    const Text link = eval("return make_href('/echo.php', " + table + ")");
    EXPECT_EQ(link, target);
  }
}

// A table that holds exactly the pairs lent to the request (its own form, as
// the request worker lends it) is submitted as those very pairs, shared; any
// other table as pairs of its own; a table submit_page refuses stays refused.
TEST_F(LuaFunctionsTest, SubmittingTheRequestsOwnPairsSharesThem) {
  const auto own = std::make_shared<const Params>(FormPairs{{"text", "caf\xC3\xA9"}, {"pwd", "p"}});
  const LentParams lent(own);
  std::shared_ptr<const Params> kept;
  const auto process = ref.processPage;
  ref.processPage = [&](const RefType& r, const Uri& uri, const Params& params) {
    kept = keepParams(params);
    return process(r, uri, params);
  };
  struct Case {
    const char* table;
    bool shared;
    const char* result;  // of the call in a protected call
  };
  const std::vector<Case> cases = {
      {"{{key = 'text', value = 'caf\\195\\169'}, {key = 'pwd', value = 'p'}}", true,
       "POST /echo.php text=caf%E9&pwd=p"},
      {"{{key = 'text', value = 'caf\\195\\169', note = 'x'}, {value = 'p', key = 'pwd'}}", true,
       "POST /echo.php text=caf%E9&pwd=p"},
      {"{{key = 'text', value = 'cafe'}, {key = 'pwd', value = 'p'}}", false, "POST /echo.php text=cafe&pwd=p"},
      {"{{key = 'text', value = 'caf\\195\\169'}}", false, "POST /echo.php text=caf%E9"},
      {"{{key = 'text', value = 'caf\\195\\169'}, {key = 'pwd', value = 'p'}, {key = 'x', value = '1'}}",
       false, "POST /echo.php text=caf%E9&pwd=p&x=1"},
      {"{{key = 'text', value = 'caf\\195\\169'}, {key = 'pwd', value = 'p', n = 1}}", false,
       "user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"{{key = 'text', value = 'caf\\195\\169'}, 'pwd'}", false, "user error (Wrong types for params table)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    kept.reset();
    EXPECT_EQ(attempt(std::string("submit_page('POST', '/echo.php', ") + c.table + ")"), c.result);
    EXPECT_EQ(kept == own, c.shared);
  }
}

TEST_F(LuaFunctionsTest, SubmitPageFailures) {
  struct Case {
    const char* call;
    const char* message;
  };
  // A query in the address is refused even for a GET, method names are case-sensitive, and a POST
  // needs a table, if only an empty one.
  const std::vector<Case> cases = {
      {"submit_page('GET')", "user error (Not enough parameters to submit_page)"},
      {"submit_page({}, '/echo.php')", "user error (Wrong parameters to submit_page)"},
      {"submit_page('GET', true)", "user error (Wrong parameters to submit_page)"},
      {"submit_page('GET', '/echo.php', 5)", "user error (submit_page parameter 3 is not a table)"},
      {"submit_page('GET', 'echo.php')", "user error (submit_page error: unknown url echo.php)"},
      {"submit_page('GET', '/echo.php?a=1')",
       "user error (submit_page error: unknown url /echo.php?a=1)"},
      {"submit_page('POST', '/echo.php')",
       "user error (submit_page error: parameters Nothing not recognized.)"},
      {"submit_page('PUT', '/echo.php', {})",
       "user error (submit_page error: unknown method \"PUT\", should be GET or POST)"},
      {"submit_page('get', '/echo.php')",
       "user error (submit_page error: unknown method \"get\", should be GET or POST)"},
  };
  for (const Case& c : cases) EXPECT_EQ(attempt(c.call), c.message) << c.call;
  // All of these calls are refused before a request goes out.
  EXPECT_EQ(game->requestCount("/echo.php"), 0u);
}

TEST_F(LuaFunctionsTest, SubmitPageProcessingFailureIsAPage) {
  // The failure does not raise an error: the script gets the message as a small page together with
  // the address.
  game->failProcessing("processing broke");
  EXPECT_EQ(eval("return submit_page('GET', '/echo.php')"),
            "<pre>processing broke</pre>|http://game.example/echo.php");
}

TEST_F(LuaFunctionsTest, SubmitPageLogLines) {
  eval("submit_page('GET', '/echo.php') return 1");
  attempt("submit_page('PUT', '/echo.php')");
  // The first run logs five lines, from the start of the script to "runluafunction" once the call
  // has succeeded. The second stops after "> submit_page_func", because the unknown method raises
  // its error inside the function. "param length 2" is the text "[]".
  EXPECT_EQ(test::drainLuaLog(ref, box),
            (std::vector<std::string>{
                "run_lua_code:scripts/t.lua [Nothing, param length 2, no text]",
                "> submit_page_func",
                "submit_page",
                "< submit_page_func http://game.example/echo.php",
                "runluafunction submit_page",
                "run_lua_code:scripts/t.lua [Nothing, param length 2, no text]",
                "> submit_page_func",
            }));
}

TEST_F(LuaFunctionsTest, DebugPrintIsATypedFunction) {
  // Native functions are userdata that can be called, so scripts cannot test for them with type(f)
  // == 'function'.
  EXPECT_EQ(eval("return type(zorvane_debug_print)"), "userdata");
  EXPECT_EQ(attempt("zorvane_debug_print()"),
            "bad argument #1 to '?' (string expected, got no value)");
  EXPECT_EQ(eval("return select('#', zorvane_debug_print('a', {}))"), "1");
}

TEST_F(LuaFunctionsTest, ProcessKindCannotSubmitPages) {
  // The name is an unset global here, so calling it would fail as a call of nil.
  EXPECT_EQ(eval("return type(submit_page)", "process"), "nil");
  EXPECT_EQ(eval("return type(submit_page)", "automate"), "userdata");
}

}  // namespace
}  // namespace zv

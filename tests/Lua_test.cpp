// The script runner and the hook runners: results, load and run failures with
// their console lines, the functions of each kind, the globals of each hook,
// what each hook must return, runaway scripts, and the default scripts.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "LuaFixtures.h"
#include "Lua/Hooks.h"
#include "Lua/Runner.h"
#include "Scripting/LuaModded.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

using test::ScriptSandbox;

// Fixture for tests that run a chunk through run_lua_code. The chunk goes to a sandbox file first,
// so failures carry the path scripts/t.lua, while Lua's own positions name the chunk by its first
// source line.
class LuaRunnerTest : public ::testing::Test {
 protected:
  // Runs `chunk` as scripts/t.lua under the kind.
  LuaOutcome run(const std::string& chunk, const std::string& kind = "printer",
                 const ScriptVariables& variables = {{"params", "[]"}}) {
    // The same file is overwritten on each call, so one test can run many chunks in turn. Tests
    // that need the extra handed-over argument or another context write the file and call
    // run_lua_code themselves.
    box.writeScript("t.lua", chunk);
    return run_lua_code(kind, "scripts/t.lua", ref, variables);
  }
  LuaResults results(const std::string& chunk, const std::string& kind = "printer") {
    LuaOutcome outcome = run(chunk, kind);
    // A failed run is reported here and yields an empty list, which is also what a script without
    // results gives; the test is already marked failed by then. ADD_FAILURE is used because the
    // fatal ASSERT macros only compile in functions returning void.
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) {
      ADD_FAILURE() << failure->message;
      return {};
    }
    return std::get<LuaResults>(outcome);
  }
  // Checks that a run gave the one result `result` or, without one, failed
  // with a message ending in `messageEnd`.
  static void expectOutcome(const LuaOutcome& outcome, const std::optional<Text>& result,
                            const Text& messageEnd) {
    // A failing ASSERT leaves only this helper, not the calling test. The streamed std::get is
    // evaluated only when the assertion fails, so it does not throw for a run that succeeded.
    if (result) {
      ASSERT_TRUE(std::holds_alternative<LuaResults>(outcome))
          << std::get<ScriptFailure>(outcome).message;
      // The comparison is with a list of exactly one element, so an additional result fails it
      // even when the first one matches.
      EXPECT_EQ(std::get<LuaResults>(outcome), (LuaResults{*result}));
    } else {
      ASSERT_TRUE(std::holds_alternative<ScriptFailure>(outcome));
      const Text& message = std::get<ScriptFailure>(outcome).message;
      // Only the end is compared because the message begins with the runner's prefix and perhaps a
      // chunk position. An empty messageEnd would accept every message.
      EXPECT_TRUE(message.ends_with(messageEnd)) << message;
    }
  }
  // The counterpart of results(): a script that succeeds marks the test failed and gives an empty
  // ScriptFailure, so callers can go on reading its fields.
  ScriptFailure failure(const std::string& chunk, const std::string& kind = "printer") {
    LuaOutcome outcome = run(chunk, kind);
    if (auto* f = std::get_if<ScriptFailure>(&outcome)) return *f;
    ADD_FAILURE() << "the script succeeded: " << chunk;
    return {};
  }

  // Declared before ref, so the sandbox exists when scriptContext() runs and is destroyed after
  // the context. Keep this order.
  ScriptSandbox box;
  RefType ref = test::scriptContext();
};

TEST_F(LuaRunnerTest, ResultsComeInReturnOrder) {
  // Positions are kept: 5 arrives as the text "5", while nil and the table become nullopt in their
  // own places, so four returned values give four entries, trailing ones included.
  EXPECT_EQ(results("return 'a', 5, nil, {}"),
            (LuaResults{Text("a"), Text("5"), std::nullopt, std::nullopt}));
  EXPECT_EQ(results("return 0.5, true"), (LuaResults{Text("0.5"), std::nullopt}));
  // No return at all gives an empty list, which differs from "return nil" with its single nullopt.
  // The hook runners word their errors by that difference.
  EXPECT_TRUE(results("local x = 1").empty());
}

TEST_F(LuaRunnerTest, LoadFailureIsAnOutcomeWithConsoleLines) {
  // GoogleTest allows one stdout capture at a time, so each CaptureStdout must be ended by
  // GetCapturedStdout before the next one starts.
  testing::internal::CaptureStdout();
  ScriptFailure f = failure("x = = 1\nreturn text");
  std::string console = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, so this is a prefix test. The 3 is Lua's
  // syntax error status, and the dots after "x = = 1" show that the source goes on past its first
  // line.
  EXPECT_EQ(f.message.rfind("error 3 loading code (scripts/t.lua):\n[string \"x = = 1...\"]:1:", 0),
            0u)
      << f.message;
  // The chunk never started running, so no error handler was called and there is no traceback to
  // carry.
  EXPECT_EQ(f.traceback, "");
  EXPECT_NE(console.find("luaload error!\nluaload error, top = 2\nluaload error: [string"),
            std::string::npos)
      << console;
}

TEST_F(LuaRunnerTest, RunFailureCarriesMessageAndTraceback) {
  testing::internal::CaptureStdout();
  ScriptFailure f = failure("local function inner() error('boom') end\ninner()");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.message,
            "error running code (scripts/t.lua):\n"
            "[string \"local function inner() error('boom') end...\"]:1: boom");
  // The leading newline comes from debug.traceback being given an empty message: it puts a line
  // break between the message and its own heading.
  EXPECT_EQ(f.traceback.rfind("\nstack traceback:", 0), 0u) << f.traceback;
  EXPECT_NE(f.traceback.find("inner"), std::string::npos) << f.traceback;
  EXPECT_NE(console.find("lua error!\nlua error, top = 2\nlua error: [string"), std::string::npos)
      << console;
  EXPECT_NE(console.find("traceback: \nstack traceback:"), std::string::npos) << console;
}

// The traceback a failed run carries is the one the handler chunk
// "local dtb = debug.traceback; return function(e) zorvane_debug_traceback =
// dtb("", 2) return e end" takes, wherever the error comes from.
TEST_F(LuaRunnerTest, TracebackIsTheOneTheHandlerChunkTakes) {
  // The handler keeps debug.traceback in a local taken before the script runs, so a script that
  // sets debug.traceback to nil does not disturb it. Level 2 leaves the handler's own frame out of
  // the trace.
  const char* const handlerChunk =
      "local dtb = debug.traceback; return function(e) zorvane_debug_traceback = dtb(\"\", 2) return e end";
  // Builds the expected text in a plain state holding just the standard libraries, so frames added
  // by the runner itself would show up as a difference. EXPECT is used throughout since the lambda
  // returns a value.
  const auto tracebackOfChunk = [&](const std::string& chunk) {
    lua::LuaState L = lua::newstate();
    lua::openlibs(L);
    EXPECT_EQ(lua::loadstring(L, handlerChunk), 0);
    // Running the handler chunk leaves the function it returns at stack index 1. This must come
    // before the tested chunk is loaded, because the later pcall names its error handler by that
    // index.
    EXPECT_EQ(lua::pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua::loadstring(L, chunk), 0);
    EXPECT_NE(lua::pcall(L, 0, LUA_MULTRET, 1), 0);
    lua::rawgetfield(L, LUA_GLOBALSINDEX, "zorvane_debug_traceback");
    // The handler returns only the error value, so the traceback has to be fetched from the global
    // it sets. It is held in a Text before close(L), which frees the strings of the state.
    const Text traceback = lua::tostring(L, -1);
    lua::close(L);
    return traceback;
  };
  // The chunks differ in where the error starts: at the top level, several calls deep, in an
  // indexing operation, with a table as the error value, inside a library function, after
  // debug.traceback is gone, and in a coroutine.
  for (const char* chunk : {
           "error('top')",
           "local function inner() error('deep') end\nlocal function outer() inner() end\nouter()",
           "local t = nil\nreturn t.x",
           "error({})",
           "string.rep()",
           "debug.traceback = nil\nerror('after the script replaced it')",
           "local co = coroutine.wrap(function() error('in a coroutine') end)\nco()",
       }) {
    SCOPED_TRACE(chunk);
    testing::internal::CaptureStdout();
    ScriptFailure f = failure(chunk);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.traceback, tracebackOfChunk(chunk));
  }
}

TEST_F(LuaRunnerTest, ErrorValuesWithoutTextStillFail) {
  struct Case {
    const char* chunk;
    const char* message;
  };
  // A value without text is reported as its type name in parentheses, and __tostring is not
  // consulted: that case gives "(table)", not "x". The number needs level 0, since at the default
  // level error() puts a position before numbers as it does before strings.
  const std::vector<Case> cases = {
      {"error(nil)", "(nil)"},
      {"error({})", "(table)"},
      {"error(setmetatable({}, {__tostring = function() return 'x' end}))", "(table)"},
      {"error(true)", "(boolean)"},
      {"error(42, 0)", "42"},
  };
  // Messages are collected first and checked after the capture has ended; a failed EXPECT inside
  // it would print into the captured text and be lost.
  std::vector<Text> messages;
  testing::internal::CaptureStdout();
  for (const Case& c : cases) messages.push_back(failure(c.chunk).message);
  testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(messages[i], Text("error running code (scripts/t.lua):\n") + cases[i].message)
        << cases[i].chunk;
}

TEST_F(LuaRunnerTest, RunawayScriptsFailAndTheNextRunWorks) {
  // Each chunk strains something different: a 4 MiB message, plain recursion, recursion through a
  // C function, nested coroutines, a string that doubles without end, metamethods called on
  // foreign values, a function used after its release, and an error value that is a coroutine.
  const std::vector<const char*> chunks = {
      "error(string.rep('x', 4 * 1024 * 1024))",
      "local function f() return 1 + f() end return f()",
      "local function f() string.gsub('a', 'a', f) end f()",
      "local function f() local co = coroutine.wrap(f) co() end f()",
      "local s = 'x' while true do s = s .. s end",
      "local mt = getmetatable(make_href) mt.__gc({}) mt.__call(5)",
      "local mt = getmetatable(make_href) mt.__gc(make_href) make_href('/a.php')",
      "error(coroutine.create(function() end))",
  };
  testing::internal::CaptureStdout();
  // Only the prefix is compared, as the reasons differ from chunk to chunk. The good run after
  // each failure uses make_href, so a release of that function in one run must not reach the next
  // run's state.
  for (const char* chunk : chunks) {
    ScriptFailure f = failure(chunk);
    EXPECT_EQ(f.message.rfind("error running code (scripts/t.lua):\n", 0), 0u) << chunk;
    // The next run works.
    EXPECT_EQ(results("return make_href('/a.php')"), (LuaResults{Text("/a.php")})) << chunk;
  }
  testing::internal::GetCapturedStdout();
}

// After the chunk has run, the runner reads its results, the error and the
// traceback outside any protected call: nothing the script left behind (a
// metatable on the globals, finalizers that fail or never stop allocating)
// may run there and end the program. The failing finalizers belong to proxies
// the chunk holds until it ends, so Lua cannot run one while the chunk runs
// (when it would is up to the collector); all of them are left for after it.
TEST_F(LuaRunnerTest, WhatTheScriptLeavesBehindCannotTrapTheRunner) {
  // The finalizers raise an error only once the chunk has set done to true, which it does just
  // before it returns or fails. One that ran earlier would pass quietly instead of changing the
  // chunk's own outcome.
  const std::string failingFinalizers =
      "local done, keep = false, {} for i = 1, 20 do local p = newproxy(true) "
      "getmetatable(p).__gc = function() if done then error('in gc') end end keep[i] = p end ";
  LuaResults manyHalves;  // 1.5, 2.5, ... 2000.5: each read converts a number
  // The texts match what Lua makes of i + 0.5: a fraction of one half is exact in a double, so 1
  // gives "1.5" and 2000 gives "2000.5".
  for (int i = 1; i <= 2000; ++i) manyHalves.emplace_back(std::to_string(i) + ".5");
  struct Case {
    std::string chunk;
    std::optional<LuaResults> results;  // else a failure whose message ends in `message`
    const char* message;
  };
  // With these metatables an ordinary write of a new global is swallowed by __newindex, and an
  // ordinary read of the missing name then enters __index, which raises or loops forever. In the
  // finalizer cases, turning a number into text allocates a string, which can start a collector
  // step.
  const std::vector<Case> cases = {
      {"setmetatable(_G, {__newindex = function() end, "
       "__index = function() error('trap') end}) error('boom', 0)",
       std::nullopt, "boom"},
      {"setmetatable(_G, {__newindex = function() end, "
       "__index = function() while true do end end}) error('boom', 0)",
       std::nullopt, "boom"},
      {failingFinalizers + "local r = {} for i = 1, 2000 do r[i] = i + 0.5 end "
                           "done = true return unpack(r)",
       manyHalves, ""},
      {failingFinalizers + "done = true error(42.5)", std::nullopt, "42.5"},
      {"for i = 1, 3 do local p = newproxy(true) getmetatable(p).__gc = function() "
       "local s = 'x' while true do s = s .. s end end end return 'done'",
       LuaResults{Text("done")}, ""},
  };
  std::vector<LuaOutcome> outcomes;
  testing::internal::CaptureStdout();
  for (const Case& c : cases) outcomes.push_back(run(c.chunk));
  testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const LuaOutcome& outcome = outcomes[i];
    if (c.results) {
      ASSERT_TRUE(std::holds_alternative<LuaResults>(outcome)) << c.chunk;
      EXPECT_EQ(std::get<LuaResults>(outcome), *c.results) << c.chunk;
    } else {
      ASSERT_TRUE(std::holds_alternative<ScriptFailure>(outcome)) << c.chunk;
      const Text& message = std::get<ScriptFailure>(outcome).message;
      EXPECT_TRUE(message.ends_with(c.message)) << c.chunk << ": " << message;
    }
  }
}

TEST_F(LuaRunnerTest, RawFunctionFailureCaughtByTheScript) {
  testing::internal::CaptureStdout();
  // The script catches the error, so the run itself succeeds and returns both values, yet the
  // console still gets its line: it is printed when the function fails, not when the run does.
  LuaResults r = results("local ok, e = pcall(make_href) return tostring(ok), e");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, (LuaResults{Text("false"), Text("user error (Not enough parameters to make_href)")}));
  EXPECT_NE(console.find("lua error: user error (Not enough parameters to make_href)\n"),
            std::string::npos)
      << console;
}

TEST_F(LuaRunnerTest, EachKindGetsItsFunctions) {
  // The chunk reports the names it finds in the order of this list, so the expected strings below
  // must keep the same order. A name missing here is not looked for, so a new script function has
  // to be added.
  const std::vector<std::string> names = {
      "make_href", "get_semirare_encounters", "get_inventory_counts", "get_status_info",
      "get_item_data_by_id", "get_item_data_by_name", "get_fallback_choicespoilers",
      "get_pulverize_groups", "get_faxbot_monsterlist", "get_current_zorvane_version",
      "get_latest_zorvane_version", "can_read_state", "parse_table_string", "get_recipes",
      "set_state", "get_state", "submit_page", "get_api_itemid_info", "reset_fight_state",
      "get_character_name", "get_player_id", "set_chat_state", "get_chat_state",
      "zorvane_debug_print"};
  std::string list = "local names = {";
  for (const auto& name : names) list += "'" + name + "',";
  const std::string chunk = list +
                            "} local out = {} for _, n in ipairs(names) do "
                            "if _G[n] ~= nil then out[#out + 1] = n end end "
                            "return table.concat(out, ' ')";
  // This text and each kind's own list end with a space, so that joining them with
  // zorvane_debug_print gives the single-spaced string table.concat produces.
  const std::string common =
      "make_href get_semirare_encounters get_inventory_counts get_status_info "
      "get_item_data_by_id get_item_data_by_name get_fallback_choicespoilers "
      "get_pulverize_groups get_faxbot_monsterlist get_current_zorvane_version "
      "get_latest_zorvane_version can_read_state parse_table_string get_recipes ";
  struct Case {
    const char* kind;
    std::string functions;
  };
  const std::vector<Case> cases = {
      {"automate", "set_state get_state submit_page get_api_itemid_info "},
      {"intercept", "set_state get_state submit_page get_api_itemid_info "},
      {"printer", "get_state reset_fight_state "},
      {"process", "set_state get_state reset_fight_state "},
      {"whenever", "get_character_name get_player_id set_chat_state get_chat_state "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(results(chunk, c.kind), (LuaResults{common + c.functions + "zorvane_debug_print"}))
        << c.kind;
}

TEST_F(LuaRunnerTest, FailuresRaisedToTheCaller) {
  // The script exists and is valid here, so only the unknown kind can cause the exception. Unlike
  // errors in a script, these problems are thrown and do not come back as a ScriptFailure.
  box.writeScript("t.lua", "return 1");
  EXPECT_THROW(run_lua_code("other", "scripts/t.lua", ref, {}), std::invalid_argument);
  // A directory with a script's name covers a path that exists but cannot be read as a file. Like
  // the missing script, it must raise an error that names the path.
  std::filesystem::create_directory(box.root() / "scripts/directory.lua");
  for (const char* script : {"scripts/missing.lua", "scripts/directory.lua"}) {
    try {
      run_lua_code("printer", script, ref, {});
      ADD_FAILURE() << "no failure for " << script;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(script), std::string::npos) << e.what();
    }
  }
}

TEST_F(LuaRunnerTest, VariablesBecomeGlobalStrings) {
  // Variables are set in list order, so for the repeated name "text" the later value, "second", is
  // the one the script sees.
  LuaOutcome outcome = run("return text, type(text), other", "printer",
                           {{"text", "first"}, {"other", "x"}, {"text", "second"}});
  EXPECT_EQ(std::get<LuaResults>(outcome),
            (LuaResults{Text("second"), Text("string"), Text("x")}));
}

// A text handed over to the run is given up once the script has its copy,
// before the script runs (a page it fetches meanwhile finds it gone), and the
// script sees it whole.
TEST_F(LuaRunnerTest, AHandedOverTextGoesOnceTheScriptHasIt) {
  Text printed(100000, 'p');
  // Stays without a value until submit_page reaches the callback, so the comparison with 0 below
  // also fails if the page was never fetched.
  std::optional<size_t> sizeWhileRunning;
  ref.processPage = [&](const RefType&, const Uri& uri, const Params&) {
    sizeWhileRunning = printed.size();
    return ProcessResult{true, "page", uri};
  };
  box.writeScript("t.lua", "submit_page('GET', '/x.php') return #params");
  // The last argument points to the very text given as params. The script still counts 100000
  // characters while the caller's text is already empty during the fetch.
  LuaOutcome outcome = run_lua_code("intercept", "scripts/t.lua", ref, {{"params", printed}}, &printed);
  EXPECT_EQ(std::get<LuaResults>(outcome), (LuaResults{Text("100000")}));
  EXPECT_EQ(sizeWhileRunning, 0u);
  EXPECT_TRUE(printed.empty());
}

// A run sees only the variables it was given, whatever an earlier run of the
// kind was given.
TEST_F(LuaRunnerTest, ARunSeesOnlyTheVariablesItWasGiven) {
  const std::string chunk =
      "local seen = {}\n"
      "for _, name in ipairs({'path', 'query', 'text', 'requestpath', 'requestquery', 'request_type'}) do\n"
      "  seen[#seen + 1] = name .. '=' .. tostring(rawget(_G, name))\n"
      "end\n"
      "local falses = 0\n"
      "for _, value in pairs(_G) do if value == false then falses = falses + 1 end end\n"
      "return table.concat(seen, ' '), tostring(falses)\n";
  const ScriptVariables all = {{"path", "/a.php"},     {"query", "q"},           {"text", "t"},
                               {"requestpath", "/r"},  {"requestquery", "rq"},  {"request_type", "GET"},
                               {"params", "[]"}};
  // For each kind the run with all variables comes first and the sparse one second. In the other
  // order, values left over from an earlier run could not be noticed.
  for (const char* kind : {"printer", "intercept"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(std::get<LuaResults>(run(chunk, kind, all)),
              (LuaResults{Text("path=/a.php query=q text=t requestpath=/r requestquery=rq request_type=GET"),
                          Text("0")}));
    EXPECT_EQ(std::get<LuaResults>(run(chunk, kind, {{"params", "[]"}, {"text", "only"}})),
              (LuaResults{Text("path=nil query=nil text=only requestpath=nil requestquery=nil request_type=nil"),
                          Text("0")}));
  }
}

TEST_F(LuaRunnerTest, RunLogLine) {
  // The accented letter takes two bytes but counts as one, so the six bytes of this text are
  // logged as length 5. The length of params is that of its printed form: "[]" gives 2 and
  // [("a","b")] gives 11.
  run("return 1", "printer", {{"path", "/main.php"}, {"params", "[]"}, {"text", "h\xC3\xA9llo"}});
  run("return 1", "intercept", {{"params", "[(\"a\",\"b\")]"}});
  run("zorvane_debug_print('hi ' .. 5)", "whenever", {{"params", "[]"}});
  EXPECT_EQ(test::drainLuaLog(ref, box),
            (std::vector<std::string>{
                "run_lua_code:scripts/t.lua [Just \"/main.php\", param length 2, text length 5]",
                "run_lua_code:scripts/t.lua [Nothing, param length 11, no text]",
                "run_lua_code:scripts/t.lua [Nothing, param length 2, no text]",
                "zorvane_debug_print: hi 5"}));
}

TEST_F(LuaRunnerTest, FunctionsServeTheRunOfTheirOwnState) {
  // Every call, from a coroutine too, reaches the request of the run it is
  // made in, across all kinds and two alternating contexts.
  RefType other = test::scriptContext();
  // The first line calls from a coroutine, which has a Lua thread of its own, and the second from
  // the main thread. Both must find the same request.
  box.writeScript("t.lua",
                  "coroutine.wrap(function() zorvane_debug_print(who) end)()\n"
                  "zorvane_debug_print(who .. ' ' .. type(make_href('/a.php')))\n");
  const char* const kinds[] = {"automate", "intercept", "printer", "process", "whenever"};
  std::vector<std::string> expected[2];
  // Five kinds and two sides share no factor, so ten rounds pair every kind with both contexts:
  // "automate" runs as a0 on the first and as b5 on the second.
  for (size_t i = 0; i < 10; ++i) {
    const size_t side = i % 2;
    const std::string who = (side == 0 ? "a" : "b") + std::to_string(i);
    LuaOutcome outcome = run_lua_code(kinds[i % 5], "scripts/t.lua", side == 0 ? ref : other,
                                      {{"params", "[]"}, {"who", who}});
    ASSERT_TRUE(std::holds_alternative<LuaResults>(outcome)) << kinds[i % 5];
    // make_href is an argument of the second print, so Lua evaluates it first and its log line
    // comes before the printed one.
    expected[side].insert(expected[side].end(),
                          {"run_lua_code:scripts/t.lua [Nothing, param length 2, no text]",
                           "zorvane_debug_print: " + who, "runluafunction make_href",
                           "zorvane_debug_print: " + who + " string"});
  }
  // The lines of the first context's actions, then those of the other's.
  while (auto action = ref.logChannel->tryTake())
    if (*action) (*action)();
  // The first context's queued lines were written out just above, before the other context is
  // drained, so the log holds all "a" lines ahead of all "b" lines, although the runs alternated.
  expected[0].insert(expected[0].end(), expected[1].begin(), expected[1].end());
  EXPECT_EQ(test::drainLuaLog(other, box), expected[0]);
}

TEST_F(LuaRunnerTest, WhatTheScriptWroteIsThereWhenTheRunReturns) {
  // The state is closed before the run returns: a file the script left open
  // holds what it wrote as soon as the run is over, and a finalizer's work is
  // done by then, as is a child process's.
  struct Case {
    const char* chunk;
    const char* file;
    const char* content;
  };
  // The first script neither flushes nor closes its file, so the text may sit in a buffer until
  // the state is closed. The popen child sleeps 0.2 seconds before writing, so its file is there
  // only if closing the pipe waited for it to end.
  const Case cases[] = {
      {"local f = io.open('left-open.txt', 'w') f:write('all of it') return 1", "left-open.txt",
       "all of it"},
      {"local p = newproxy(true) getmetatable(p).__gc = function() "
       "local f = io.open('from-gc.txt', 'w') f:write('finalized') f:close() end return 1",
       "from-gc.txt", "finalized"},
      {"io.popen('sleep 0.2; echo child > from-child.txt', 'w') return 1", "from-child.txt",
       "child\n"},
  };
  for (const Case& c : cases) {
    LuaOutcome outcome = run(c.chunk);
    ASSERT_TRUE(std::holds_alternative<LuaResults>(outcome)) << c.chunk;
    EXPECT_EQ(box.read(c.file), c.content) << c.chunk;
  }
}

// A script sees a new state of its own: script functions it calls do nothing
// to its collector or its hooks.
TEST_F(LuaRunnerTest, ScriptFunctionsLeaveTheCollectorAndHooksToTheScript) {
  struct Case {
    const char* name;
    std::string chunk;
    std::optional<Text> result;  // else a failure whose message ends in `message`
    const char* message;
  };
  // collectgarbage('count') is in kilobytes, so the limit of 2048 is 2 MB. The watchdog loop takes
  // several instructions in each of its 100000 rounds, far more than the 10000 between hook calls;
  // it reaches its return only if a script function dropped the hook. The call count is tested
  // with >= because the closing debug.sethook() is itself a call.
  const std::vector<Case> cases = {
      // The collector keeps running after a script function called inside a
      // hook: short-lived tables stay few. Were it stopped, the 100000 tables
      // would hold about 6 MB.
      {"collector after a call in a hook",
       "local printed = false\n"
       "debug.sethook(function()\n"
       "  if not printed then printed = true zorvane_debug_print('in the hook') end\n"
       "end, '', 100)\n"
       "local peak = 0\n"
       "for i = 1, 100000 do\n"
       "  local t = {}\n"
       "  if i % 1000 == 0 then peak = math.max(peak, collectgarbage('count')) end\n"
       "end\n"
       "debug.sethook()\n"
       "return tostring(printed) .. ' ' .. tostring(peak < 2048)",
       Text("true true"), ""},
      // A watchdog's count hook fires across script-function calls.
      {"watchdog across calls",
       "debug.sethook(function() error('watchdog', 0) end, '', 10000)\n"
       "for i = 1, 100000 do can_read_state() end\n"
       "return 'the watchdog never fired'",
       std::nullopt, "watchdog"},
      {"call hook around calls",
       "local calls = 0\n"
       "debug.sethook(function() calls = calls + 1 end, 'c')\n"
       "for i = 1, 10 do can_read_state() end\n"
       "debug.sethook()\n"
       "return tostring(calls >= 10)",
       Text("true"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    LuaOutcome outcome = run(c.chunk);
    testing::internal::GetCapturedStdout();
    // For a case with a result the message is ignored, which is why those cases leave it empty.
    expectOutcome(outcome, c.result, c.message);
  }
}

// Finalizers the script attached run when its state is closed, inside the run:
// before run_lua_code returns, still able to call the script functions of
// the run's request.
TEST_F(LuaRunnerTest, TheScriptsFinalizersRunAtCloseInsideTheRun) {
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<std::string> lines;  // script-log lines after the run's own
    const char* file = nullptr;      // a file the script wrote, and its content
    const char* content = nullptr;
  };
  // In the first case make_href is evaluated before the print that uses it, hence the order of its
  // two lines. All files share one metatable, so the last case compares with kept to log a single
  // file, and calls the original __gc so that every file is still closed and its text written.
  const std::vector<Case> cases = {
      {"a proxy the script holds",
       "held = newproxy(true)\n"
       "getmetatable(held).__gc = function() zorvane_debug_print('held ' .. make_href('/a.php')) end\n"
       "return 1",
       {"runluafunction make_href", "zorvane_debug_print: held /a.php"}},
      {"a proxy the script dropped",
       "local p = newproxy(true)\n"
       "getmetatable(p).__gc = function() zorvane_debug_print('dropped') end\n"
       "p = nil\n"
       "return 1",
       {"zorvane_debug_print: dropped"}},
      {"a file's close",
       "local mt = getmetatable(io.stdout)\n"
       "local close = mt.__gc\n"
       "mt.__gc = function(f)\n"
       "  if f == kept then zorvane_debug_print('closing the file') end\n"
       "  return close(f)\n"
       "end\n"
       "kept = io.open('kept.txt', 'w')\n"
       "kept:write('written')\n"
       "return 1",
       {"zorvane_debug_print: closing the file"}, "kept.txt", "written"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // All cases share one context and one log. The expected lines therefore grow from case to case
    // and are compared once, after the loop.
    LuaOutcome outcome = run(c.chunk);
    ASSERT_TRUE(std::holds_alternative<LuaResults>(outcome))
        << c.name << ": " << std::get<ScriptFailure>(outcome).message;
    // What the run logged is queued by the time it returns: written now.
    std::deque<LogAction> queued;
    // The queue is emptied straight after the run and its actions are carried out here, in order.
    // An entry can be an empty function, which must be skipped, since calling it would throw.
    ref.logChannel->takeAll(queued);
    for (const LogAction& action : queued)
      if (action) action();
    if (c.file != nullptr) {
      EXPECT_EQ(box.read(c.file), c.content) << c.name;
    }
    expected.push_back("run_lua_code:scripts/t.lua [Nothing, param length 2, no text]");
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  }
  EXPECT_TRUE(ref.logChannel->empty());
  EXPECT_EQ(test::drainLuaLog(ref, box), expected);
}

// Text keeps its length both ways: NUL characters reach the script, and come
// back from it, in variables, results, errors and script-function arguments.
TEST_F(LuaRunnerTest, TextWithNulCharactersKeepsItsLength) {
  // The length is given explicitly, as a text built from the bare literal would end at the NUL and
  // hold just "x".
  const Text withNul("x\0y", 3);
  const Text printedPairs = showValue(FormPairs{{"a", withNul}});
  struct Case {
    const char* name;
    std::string chunk;
    std::optional<Text> result;  // else the failure's message after its prefix
    Text message;
  };
  // In the last case the value passes through every form: the printed pairs become Lua source with
  // the escape \000, loadstring turns that into a table, and make_href writes the NUL as %00.
  // Three digits matter in the escape, because Lua would read a digit that followed a shorter one
  // as part of it.
  const std::vector<Case> cases = {
      {"variable in and out", "return text", withNul, ""},
      {"length seen by the script", "return #text", Text("3"), ""},
      {"result", "return 'a\\0b'", Text("a\0b", 3), ""},
      {"error message", "error('a\\0b', 0)", std::nullopt, Text("a\0b", 3)},
      {"typed function argument and result", "return parse_table_string(params)",
       Text("return { [1] = { key = \"a\", value = \"x\\000y\" } }"), ""},
      {"form value through a parameter table",
       "return make_href('/a.php', loadstring(parse_table_string(params))())",
       Text("/a.php?a=x%00y"), ""},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting the expected end with "):" and a line break ties it to the end of the runner's
    // prefix, so the whole error text is compared and not just its tail.
    expectOutcome(run(c.chunk, "printer", {{"params", printedPairs}, {"text", withNul}}),
                  c.result, "):\n" + c.message);
  }
  testing::internal::GetCapturedStdout();
}

// ---- hook runners ----

class LuaHookTest : public LuaRunnerTest {
 protected:
  // Runs the chunk as the printer hook. The requested and the retrieved address are the same and
  // there are no parameters, so only the chunk and the page text vary.
  PageHookOutcome printer(const std::string& chunk, const Text& text = "page") {
    box.writeScript("printer.lua", chunk);
    return callPrinterScript(ref, uriFromString("/main.php"), uriFromString("/main.php"), text,
                             {});
  }
  InterceptOutcome intercept(const std::string& chunk) {
    box.writeScript("intercept.lua", chunk);
    return callInterceptScript(ref, uriFromString("/a.php?x=1"), {{"x", "1"}}, "GET");
  }
};

TEST_F(LuaHookTest, PageHookReturnValues) {
  struct Case {
    const char* chunk;
    std::optional<Text> text;   // success
    Text error;                 // else the failure message
  };
  // A page hook must return exactly one value that has a text, so the number 42 passes as "42".
  // None, nil or two values are refused, and the message lists what came back, with Nothing for a
  // value without text.
  const std::vector<Case> cases = {
      {"return text", Text("page"), ""},
      {"return 42", Text("42"), ""},
      {"return", std::nullopt, "Lua printer call error, return values = []"},
      {"return nil", std::nullopt, "Lua printer call error, return values = [Nothing]"},
      {"return text, text", std::nullopt,
       "Lua printer call error, return values = [Just \"page\",Just \"page\"]"},
  };
  for (const Case& c : cases) {
    PageHookOutcome outcome = printer(c.chunk);
    if (c.text) {
      ASSERT_TRUE(std::holds_alternative<Text>(outcome)) << c.chunk;
      EXPECT_EQ(std::get<Text>(outcome), *c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<ScriptFailure>(outcome)) << c.chunk;
      // The script ran to its end and only its results were refused, so the traceback must be
      // empty.
      EXPECT_EQ(std::get<ScriptFailure>(outcome), (ScriptFailure{c.error, ""}));
    }
  }
}

TEST_F(LuaHookTest, EachPageHookRunsItsScriptWithItsGlobals) {
  using Runner = PageHookOutcome (*)(const RefType&, const Uri&, const Uri&, const Text&,
                                     const HookParams&);
  struct Case {
    const char* script;
    Runner runner;
    const char* callError;
  };
  const std::vector<Case> cases = {
      {"process-page.lua", callProcessScript, "Lua process call error, return values = []"},
      {"printer.lua", callPrinterScript, "Lua printer call error, return values = []"},
      {"chat.lua", callChatScript, "Lua chat call error, return values = []"},
      {"automate.lua", callAutomateScript, "Lua automate call error, return values = []"},
  };
  // table.concat fails on a nil element, so every global listed without tostring must be set for
  // page hooks. request_type is expected to be absent and is shown as "nil".
  const std::string globals =
      "return table.concat({path, query, params, requestpath, requestquery, text, "
      "tostring(request_type)}, '|')";
  for (const Case& c : cases) {
    box.writeScript(c.script, globals);
    PageHookOutcome outcome =
        c.runner(ref, uriFromString("/fight.php"), uriFromString("http://game.example/main.php?a=b"),
                 "the page", {{"a", "b"}, {"c d", "e\"f"}});
    // The first address supplies requestpath and requestquery, the second path and query with its
    // host left out. The empty field between two bars is the requestquery of /fight.php.
    EXPECT_EQ(std::get<Text>(outcome),
              "/main.php|?a=b|[(\"a\",\"b\"),(\"c d\",\"e\\\"f\")]|/fight.php||the page|nil")
        << c.script;
    // The same file is replaced between two calls, so the runner must take up the new content;
    // running the earlier text again would give a page instead of this error.
    box.writeScript(c.script, "return");
    outcome = c.runner(ref, uriFromString("/x.php"), uriFromString("/x.php"), "", {});
    EXPECT_EQ(std::get<ScriptFailure>(outcome).message, c.callError) << c.script;
  }
}

TEST_F(LuaHookTest, InterceptGlobalsAndResults) {
  // The page hooks' text and path are not set for an intercept script, since no page exists yet;
  // tostring lets table.concat accept them. The second result becomes the address of the page.
  InterceptOutcome ok = intercept(
      "return table.concat({requestpath, requestquery, params, request_type, tostring(text), "
      "tostring(path)}, '|'), '/b.php?y=2'");
  ASSERT_TRUE(std::holds_alternative<InterceptPage>(ok));
  EXPECT_EQ(std::get<InterceptPage>(ok).text, "/a.php|?x=1|[(\"x\",\"1\")]|GET|nil|nil");
  EXPECT_EQ(std::get<InterceptPage>(ok).uri.str(), "/b.php?y=2");

  struct Case {
    const char* chunk;
    Text message;
  };
  const std::vector<Case> cases = {
      {"return 'page'", "Lua intercept call error, return values = [Just \"page\"]"},
      {"return 'page', '/a.php', 'more'",
       "Lua intercept call error, return values = [Just \"page\",Just \"/a.php\",Just \"more\"]"},
      {"return 'page', nil", "Lua intercept call error, return values = [Just \"page\",Nothing]"},
      {"return 'page', 'http://a b/'",
       "Lua intercept call error, return values = [Just \"page\",Just \"http://a b/\"]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::get<ScriptFailure>(intercept(c.chunk)), (ScriptFailure{c.message, ""}))
        << c.chunk;
}

TEST_F(LuaHookTest, RequestWithoutQueryHasEmptyRequestQuery) {
  // Joining with .. raises an error on nil, so the result "[][]" shows that both globals are empty
  // strings and not missing.
  box.writeScript("automate.lua", "return '[' .. requestquery .. '][' .. query .. ']'");
  PageHookOutcome outcome =
      callAutomateScript(ref, uriFromString("/main.php"), uriFromString("/main.php"), "", {});
  EXPECT_EQ(std::get<Text>(outcome), "[][]");
}

TEST_F(LuaHookTest, EveryPageByteValuePassesThroughUnchanged) {
  Text page;
  // Covers code points 0 to 255, among them NUL and the control characters. Those from 128 up take
  // two bytes in UTF-8, so the page is 384 bytes long.
  for (char32_t c = 0; c < 256; ++c) appendCodePoint(page, c);
  EXPECT_EQ(std::get<Text>(printer("return text", page)), page);
  // The parentheses keep only the first result of gsub; with its count of replacements the hook
  // would return two values and fail.
  EXPECT_EQ(std::get<Text>(printer("return (text:gsub('a', 'a'))", page)), page);
}

// A hook's parameter list printed from the lists it is made of: the requested
// URI's query pairs, the retrieved URI's, then the parameters.
TEST(HookParams, PrintedAsTheJoinedList) {
  struct Case {
    const char* requested;
    const char* retrieved;
    Params params;
    const char* printed;
  };
  // In the first case "+" is decoded to a space, "z" without "=" gets an empty value, and the
  // quote is escaped when printed. Absent parameters, an empty list and an empty query all add
  // nothing.
  const std::vector<Case> cases = {
      {"/a.php?x=1", "/b.php?y=a+b&z", FormPairs{{"p", "q\"r"}},
       R"([("x","1"),("y","a b"),("z",""),("p","q\"r")])"},
      {"/a.php", "/a.php", std::nullopt, "[]"},
      {"/a.php?", "/b.php", FormPairs{}, "[]"},
      {"/a.php", "/b.php?k=v", std::nullopt, R"([("k","v")])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HookParams(uriFromString(c.requested), uriFromString(c.retrieved), c.params).printed(),
              c.printed)
        << c.requested << " " << c.retrieved;
  }
  EXPECT_EQ(HookParams({{"a", "b"}}).printed(), R"([("a","b")])");
  const FormPairs list = {{"c", "d"}};
  EXPECT_EQ(HookParams(list).printed(), R"([("c","d")])");
}

// ---- the default scripts ----

class DefaultScriptsTest : public ::testing::Test {
 protected:
  static test::FakeAnswer page(const Text& body) {
    test::FakeAnswer answer;
    answer.body = body;
    return answer;
  }

  void SetUp() override {
    // The sandbox gets the scripts of the source tree, so these tests exercise the files as they
    // stand there. overwrite_existing is needed because copy otherwise fails on a file that is
    // already present.
    std::filesystem::copy(std::filesystem::path(ZORVANE_SOURCE_DIR) / "Resources/scripts",
                          box.root() / "scripts",
                          std::filesystem::copy_options::overwrite_existing |
                              std::filesystem::copy_options::recursive);
    game->serve("/main.php", page("main page"));
    // Echoes the request as method, query and body with single spaces between. An empty part
    // leaves its space behind, so a GET without a body ends in one and a POST without a query has
    // two in a row.
    game->handle("/inv.php", [](const test::FakeRequest& request) {
      return page(request.method + " " + request.query + " " + request.body);
    });
  }

  ScriptSandbox box;
  // Must be declared before ref, whose initializer calls game->context().
  std::shared_ptr<test::CannedGame> game = test::CannedGame::create();
  RefType ref = game->context();
};

TEST_F(DefaultScriptsTest, PageHooksLeaveThePageUnchanged) {
  // The NUL is appended as a character because inside a literal it would end the text. Together
  // with the two-byte letter it shows that the scripts hand back the bytes as they were.
  const Text page = Text("<html>caf\xC3\xA9") + '\0' + "</html>";
  Uri uri = uriFromString("/main.php");
  for (auto runner : {callProcessScript, callPrinterScript, callChatScript, callAutomateScript})
    EXPECT_EQ(std::get<Text>(runner(ref, uri, uri, page, {{"a", "b"}})), page);
}

TEST_F(DefaultScriptsTest, InterceptFetchesTheRequestedPage) {
  struct Case {
    const char* uri;
    FormPairs params;
    const char* type;
    Text text;
    Text address;
  };
  // The parameters hold decoded values, so "a+b" in the address is given as "a b" and has to be
  // encoded again on the way out. For a POST the pairs travel in the body and the address stays
  // without a query.
  const std::vector<Case> cases = {
      {"/main.php", {}, "GET", "main page", "http://game.example/main.php"},
      {"/inv.php?which=2&x=a+b", {{"which", "2"}, {"x", "a b"}}, "GET", "GET ?which=2&x=a+b ",
       "http://game.example/inv.php?which=2&x=a+b"},
      {"/inv.php", {{"action", "use"}, {"pwd", "p"}}, "POST", "POST  action=use&pwd=p",
       "http://game.example/inv.php"},
  };
  for (const Case& c : cases) {
    InterceptOutcome outcome = callInterceptScript(ref, uriFromString(c.uri), c.params, c.type);
    ASSERT_TRUE(std::holds_alternative<InterceptPage>(outcome))
        << c.uri << ": " << std::get<ScriptFailure>(outcome).message;
    EXPECT_EQ(std::get<InterceptPage>(outcome).text, c.text) << c.uri;
    EXPECT_EQ(std::get<InterceptPage>(outcome).uri.str(), c.address) << c.uri;
  }
}

// What the game gets from the default intercept script, with the pairs built
// as the pipeline builds them: the query's pairs, then the form body's.
TEST_F(DefaultScriptsTest, InterceptSendsTheQueryAgainAsPairs) {
  struct Case {
    const char* uri;
    std::optional<FormPairs> body;
    const char* reached;  // method, query and body as the game got them
  };
  // The query is rebuilt from its pairs, so the game may get another spelling of it: "%41%20b+c"
  // is decoded to "A b c" and sent as "A+b+c", "%7e" becomes "~", and "a" becomes "a=". For a POST
  // the query's pair moves into the body, ahead of the form's own.
  const std::vector<Case> cases = {
      {"/inv.php?q=%23foo&x=1", std::nullopt, "GET ?q=%23foo&x=1 "},
      {"/inv.php?q=%23a%23b", std::nullopt, "GET ?q=%23a%23b "},
      {"/inv.php?a=%41%20b+c&t=%C3%A9", std::nullopt, "GET ?a=A+b+c&t=%C3%A9 "},
      {"/inv.php?k=x%5B1%5D&y=%7e", std::nullopt, "GET ?k=x%5B1%5D&y=~ "},
      {"/inv.php?a&b=", std::nullopt, "GET ?a=&b= "},
      {"/inv.php?a=x%00y", std::nullopt, "GET ?a=x%00y "},
      {"/inv.php?", std::nullopt, "GET  "},
      {"/inv.php?which=2", FormPairs{{"action", "use"}}, "POST  which=2&action=use"},
  };
  for (const Case& c : cases) {
    const Uri uri = uriFromString(c.uri);
    // An address without a query may give no list at all; value_or turns that into an empty one,
    // so the form's pairs can be appended either way.
    FormPairs pairs = uriQueryParams(uri).value_or(FormPairs{});
    if (c.body) pairs.insert(pairs.end(), c.body->begin(), c.body->end());
    InterceptOutcome outcome = callInterceptScript(ref, uri, pairs, c.body ? "POST" : "GET");
    ASSERT_TRUE(std::holds_alternative<InterceptPage>(outcome))
        << c.uri << ": " << std::get<ScriptFailure>(outcome).message;
    EXPECT_EQ(std::get<InterceptPage>(outcome).text, c.reached) << c.uri;
  }
}

}  // namespace
}  // namespace zv

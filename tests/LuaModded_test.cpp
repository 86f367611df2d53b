// The Lua binding: text conversion, stack values, loading, and native
// functions with their errors, metatable and release.
#include <algorithm>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GrV/UtilTypes.h"
#include "Scripting/LuaModded.h"

namespace zv::lua {
namespace {

class LuaModdedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    L = newstate();
    openlibs(L);
  }
  void TearDown() override {
    if (L != nullptr) close(L);
    // The locale belongs to the whole process and two tests change it, so it is put back for the
    // tests that follow.
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }

  // A new state in place of the test's, with that memory limit.
  void remake(size_t memoryLimit) {
    close(L);
    L = newstate(memoryLimit);
    openlibs(L);
  }

  // Runs the chunk in protected mode; the status, with the results or the message on the stack.
  int run(const std::string& chunk, int results = LUA_MULTRET) {
    // A chunk that does not compile never runs; its message lies on the stack as a runtime error's
    // would, so callers need not tell the two apart.
    int status = loadstring(L, chunk);
    if (status != 0) return status;
    return pcall(L, 0, results, 0);
  }
  // Runs a chunk that must succeed and return one string.
  std::string runString(const std::string& chunk) {
    int before = gettop(L);
    EXPECT_EQ(run(chunk, 1), 0) << tostring(L, -1);
    std::string result = tostring(L, -1);
    lua_settop(L, before);
    return result;
  }
  // Runs a chunk that must fail; the error message.
  std::string runError(const std::string& chunk) {
    int before = gettop(L);
    EXPECT_NE(run(chunk, 0), 0);
    std::string message = tostring(L, -1);
    lua_settop(L, before);
    return message;
  }

  LuaState L = nullptr;
};

// ---- text conversion ----

TEST_F(LuaModdedTest, TextKeepsItsNulCharactersBothWays) {
  const std::vector<Text> texts = {Text("ab\0cd", 5), Text("\0", 1), Text("end\0", 4),
                                   Text("\0\0x", 3), Text("")};
  for (const Text& text : texts) {
    pushstring(L, text);
    size_t length = 0;
    const char* bytes = lua_tolstring(L, -1, &length);
    EXPECT_EQ(std::string(bytes, length), text);
    EXPECT_EQ(tostring(L, -1), text);
    EXPECT_EQ(peekValue<Text>(L, -1), text);
    pop(L, 1);
  }
}

TEST_F(LuaModdedTest, EncodingFollowsTheLocale) {
  struct Case {
    const char* locale;
    size_t bytes;
  };
  const Text cafe = "caf\xC3\xA9";  // four characters, the last an e with acute accent
  // In UTF-8 the last letter takes two bytes, which makes 5. The C locale has no form for it, so
  // it is left out and 3 bytes remain.
  for (const Case& c : {Case{"C.UTF-8", 5}, Case{"C", 3}}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr) << c.locale;
    pushstring(L, cafe);
    size_t length = 0;
    const char* s = lua_tolstring(L, -1, &length);
    EXPECT_EQ(length, c.bytes) << c.locale;
    EXPECT_EQ(std::string(s, 3), "caf") << c.locale;
    pop(L, 1);
  }
}

TEST_F(LuaModdedTest, DecodingSkipsInvalidBytes) {
  struct Case {
    const char* locale;
    std::string lua;
    Text program;
  };
  const std::vector<Case> cases = {
      {"C.UTF-8", "\xFF", ""},
      {"C.UTF-8", "a\xFF" "b", "ab"},
      {"C.UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"C.UTF-8", "x\xC3", "x"},  // a sequence cut short
      {"C", "caf\xE9", "caf"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr);
    lua_pushlstring(L, c.lua.data(), c.lua.size());
    EXPECT_EQ(tostring(L, -1), c.program) << c.locale << " " << c.lua;
    // Read in place, the same text; a view of Lua's own bytes when they are it.
    const std::optional<TextArg> arg = peekValue<TextArg>(L, -1);
    ASSERT_TRUE(arg.has_value());
    EXPECT_EQ(arg->view(), c.program) << c.locale << " " << c.lua;
    EXPECT_EQ(arg->view().data() == lua_tostring(L, -1), c.lua == c.program) << c.locale << " " << c.lua;
    pop(L, 1);
  }
}

// ---- reading values ----

TEST_F(LuaModdedTest, NumberReadAsTextReplacesTheSlot) {
  pushinteger(L, 3);
  // Reading a number as text converts it in its stack slot. A key held for next must not be read
  // this way, because next needs the key unchanged.
  EXPECT_EQ(tostring(L, -1), "3");
  EXPECT_EQ(luatype(L, -1), LuaType::TSTRING);
  pushnumber(L, 0.5);
  EXPECT_EQ(peekValue<Text>(L, -1), Text("0.5"));
  EXPECT_EQ(luatype(L, -1), LuaType::TSTRING);
}

TEST_F(LuaModdedTest, PeekValueGivesAbsentForOtherKinds) {
  lua_pushliteral(L, "12");             // 1
  lua_pushliteral(L, "abc");            // 2
  pushboolean(L, true);                 // 3
  newtable(L);                          // 4
  pushnil(L);                           // 5
  EXPECT_EQ(peekValue<long long>(L, 1), 12);
  EXPECT_EQ(peekValue<long long>(L, 2), std::nullopt);
  EXPECT_EQ(peekValue<long long>(L, 3), std::nullopt);
  EXPECT_EQ(peekValue<long long>(L, 4), std::nullopt);
  // Only 1 to 5 are filled; 6 and 50 lie above the top and also count as absent.
  for (int position : {3, 4, 5, 6, 50})
    EXPECT_EQ(peekValue<Text>(L, position), std::nullopt) << position;
  EXPECT_EQ(tostring(L, 4), "");  // no text of its own, and no crash
}

TEST_F(LuaModdedTest, TypesAboveTheTopAreNone) {
  pushnil(L);
  EXPECT_TRUE(isnil(L, 1));
  // An empty slot is no nil: a script's missing argument can be told from a nil it passed.
  EXPECT_FALSE(isnil(L, 2));
  EXPECT_EQ(luatype(L, 2), LuaType::TNONE);
  EXPECT_FALSE(istable(L, 1));
  EXPECT_EQ(typeName(LuaType::TNONE), "no value");
  EXPECT_EQ(typeName(LuaType::TLIGHTUSERDATA), "userdata");
}

TEST_F(LuaModdedTest, PopRemovesTopSlots) {
  for (int i = 1; i <= 3; ++i) pushinteger(L, i);
  pop(L, 0);
  EXPECT_EQ(gettop(L), 3);
  pop(L, 2);
  EXPECT_EQ(gettop(L), 1);
  EXPECT_EQ(tostring(L, 1), "1");
}

TEST_F(LuaModdedTest, GlobalsAndTables) {
  pushstring(L, "value");
  setglobal(L, "name");
  getglobal(L, "name");
  EXPECT_EQ(tostring(L, -1), "value");
  pop(L, 1);
  newtable(L);
  pushstring(L, "k");
  pushinteger(L, 7);
  settable(L, 1);
  pushstring(L, "k");
  gettable(L, 1);
  EXPECT_EQ(peekValue<long long>(L, -1), 7);
  pop(L, 1);
  // A nil key starts the walk. next leaves key and value on the stack; popping only the value
  // keeps the key for the following call, which finds no more entries and returns false.
  pushnil(L);
  ASSERT_TRUE(next(L, 1));
  EXPECT_EQ(luatype(L, -2), LuaType::TSTRING);
  pop(L, 1);
  EXPECT_FALSE(next(L, 1));
}

// ---- loading ----

TEST_F(LuaModdedTest, SyntaxErrorNamesTheChunkAfterItsFirstLine) {
  EXPECT_EQ(loadstring(L, "x = = 1\nmore"), 3);
  Text message = tostring(L, -1);
  EXPECT_EQ(message.rfind("[string \"x = = 1...\"]:1:", 0), 0u) << message;
}

TEST_F(LuaModdedTest, SourceEndsAtItsFirstNul) {
  // 16 bytes: 8 of code, the NUL and 7 that would not compile. Success shows that the source was
  // cut at the NUL.
  ASSERT_EQ(loadstring(L, Text("return 1\0garbage", 16)), 0);
  ASSERT_EQ(pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(tostring(L, -1), "1");
}

// ---- native functions ----

// Counts how often the callbacks that hold it are released.
struct ReleaseCounter {
  explicit ReleaseCounter(int* count) : count(count) {}
  ~ReleaseCounter() { ++*count; }
  // Points to a variable of the test body, so the state has to be closed before the test returns;
  // a release left to TearDown would write to a variable that is gone.
  int* count;
};

TEST_F(LuaModdedTest, FunctionsAreUserdataSharingOneMetatable) {
  pushfunction(L, [](LuaState S) { return 0; });
  setglobal(L, "f");
  pushfunction(L, [](LuaState S) { return 0; });
  setglobal(L, "g");
  EXPECT_EQ(runString("return type(f)"), "userdata");
  EXPECT_EQ(runString("return tostring(getmetatable(f) == getmetatable(g))"), "true");
  EXPECT_EQ(runString("local n = 0 for k in pairs(getmetatable(f)) do n = n + 1 end "
                      "return n"),
            "2");
}

TEST_F(LuaModdedTest, EveryCallbackIsReleasedOnceAtClose) {
  int released = 0;
  const int kFunctions = 5;
  for (int i = 0; i < kFunctions; ++i) {
    auto counter = std::make_shared<ReleaseCounter>(&released);
    pushfunction(L, [counter](LuaState S) { return 0; });
    setglobal(L, "f" + std::to_string(i));
  }
  // One dropped and collected while the state lives, one released by hand.
  EXPECT_EQ(run("f0 = nil collectgarbage() getmetatable(f1).__gc(f1) "
                "getmetatable(f1).__gc(f1)", 0),
            0);
  EXPECT_EQ(released, 2);
  EXPECT_NE(run("f1()", 0), 0);  // released: an error, never a call
  lua_settop(L, 0);
  close(L);
  L = nullptr;
  EXPECT_EQ(released, kFunctions);
}

TEST_F(LuaModdedTest, CloseReleasesCallbacksEvenWhenTheScriptTookGcAway) {
  const std::vector<const char*> chunks = {
      "getmetatable(f).__gc = nil",
      "getmetatable(f).__gc = function() end",
      "debug.setmetatable(f, nil)",
  };
  for (const char* chunk : chunks) {
    int released = 0;
    auto counter = std::make_shared<ReleaseCounter>(&released);
    pushfunction(L, [counter](LuaState S) { return 0; });
    setglobal(L, "f");
    counter.reset();
    EXPECT_EQ(run(chunk, 0), 0) << chunk;
    close(L);
    L = newstate();
    openlibs(L);
    EXPECT_EQ(released, 1) << chunk;
  }
}

TEST_F(LuaModdedTest, CallbackSurvivesItsReleaseDuringItsOwnCall) {
  int released = 0;
  int calls = 0;
  auto counter = std::make_shared<ReleaseCounter>(&released);
  pushfunction(L, [counter, &calls](LuaState S) {
    lua_gc(S, LUA_GCCOLLECT, 0);  // the only reference was the call's own slot
    ++calls;
    pushinteger(S, *counter->count);
    return 1;
  });
  setglobal(L, "f");
  counter.reset();
  // The collection inside the call finalizes the userdata; the call still
  // completes on its own copy, released right after it.
  EXPECT_EQ(runString("local t = {f} f = nil return table.remove(t)()"), "0");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(released, 1);
  close(L);
  L = nullptr;
  EXPECT_EQ(released, 1);
}

TEST_F(LuaModdedTest, RawFunctionResultsAndErrors) {
  pushfunction(L, [](LuaState S) {
    pushstring(S, "a");
    pushinteger(S, 2);
    return 2;
  });
  setglobal(L, "two");
  pushfunction(L, [](LuaState S) {
    pushstring(S, "it failed");
    return -1;
  });
  setglobal(L, "fails");
  pushfunction(L, [](LuaState S) {
    pushinteger(S, gettop(S));
    return 1;
  });
  setglobal(L, "args");
  EXPECT_EQ(runString("local a, b = two() return a .. b"), "a2");
  EXPECT_EQ(runString("return select('#', two())"), "2");
  EXPECT_EQ(runError("fails()"), "it failed");
  EXPECT_EQ(runString("return args(1, nil, 3)"), "3");
}

TEST_F(LuaModdedTest, TypedFunctionArgumentErrors) {
  int calls = 0;
  registerFunction<Text, Text>(L, "one", [&](const Text& a) {
    ++calls;
    return "<" + a + ">";
  });
  registerFunction<Text, Text, Text, Text>(L, "three",
                                           [&](const Text& a, const Text& b, const Text& c) {
                                             ++calls;
                                             return a + b + c;
                                           });
  struct Case {
    const char* call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one()", "bad argument #1 to '?' (string expected, got no value)"},
      {"one(nil)", "bad argument #1 to '?' (string expected, got nil)"},
      {"one({})", "bad argument #1 to '?' (string expected, got table)"},
      {"one(true)", "bad argument #1 to '?' (string expected, got boolean)"},
      {"three('a', {}, 'c')", "bad argument #2 to '?' (string expected, got table)"},
      {"three('a', 'b')", "bad argument #3 to '?' (string expected, got no value)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runString(std::string("local ok, e = pcall(function() return ") + c.call +
                        " end) return e"),
              c.message)
        << c.call;
  }
  // Arguments are checked before the callback runs, so none of the bad calls counted. A number
  // does pass as text, as the next call shows.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(runString("return one(5)"), "<5>");
  EXPECT_EQ(runString("return select('#', one('x', 'extra', {}))"), "1");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(gettop(L), 0);
}

TEST_F(LuaModdedTest, TypedFunctionResultsAndFailures) {
  // Nothing comes back as one nil, so select counts 1.
  registerFunction<Nothing, Text>(L, "nothing", [](const Text&) { return Nothing{}; });
  registerFunction<Text>(L, "fails", []() -> Text { throw UserError("no state"); });
  // Only a UserError gets the "user error (...)" wrapping; this exception gives its plain message.
  registerFunction<Text>(L, "failsPlain", []() -> Text { throw std::runtime_error("plain"); });
  EXPECT_EQ(runString("local n = select('#', nothing('x')) return n .. tostring(nothing('x'))"),
            "1nil");
  EXPECT_EQ(runString("local ok, e = pcall(fails) return e"), "user error (no state)");
  EXPECT_EQ(runString("local ok, e = pcall(failsPlain) return e"), "plain");
  EXPECT_EQ(runError("fails()"), "user error (no state)");
}

TEST_F(LuaModdedTest, MetamethodsCalledDirectlyOnOtherValues) {
  int released = 0;
  auto counter = std::make_shared<ReleaseCounter>(&released);
  pushfunction(L, [counter](LuaState S) {
    pushstring(S, "called");
    return 1;
  });
  setglobal(L, "f");
  counter.reset();
  const std::vector<const char*> attacks = {
      "getmetatable(f).__call({})",
      "getmetatable(f).__call(5)",
      "getmetatable(f).__call()",
      "getmetatable(f).__call(newproxy(true))",
      "getmetatable(f).__gc()",
      "getmetatable(f).__gc('x')",
      "debug.setmetatable(io.stdout, getmetatable(f)) io.stdout()",
      "local p = newproxy(true) debug.setmetatable(p, getmetatable(f)) p()",
  };
  for (const char* attack : attacks) {
    int status = run(attack, 0);
    EXPECT_NE(status, 0) << attack;
    lua_settop(L, 0);
  }
  // A userdata of the same size and contents as a function's is no function.
  lua_getglobal(L, "f");
  const size_t size = lua_objlen(L, -1);
  void* forged = lua_newuserdata(L, size);
  std::memcpy(forged, lua_touserdata(L, -2), size);
  lua_getmetatable(L, -2);
  lua_setmetatable(L, -2);
  setglobal(L, "forged");
  lua_settop(L, 0);
  EXPECT_NE(run("forged()", 0), 0);
  lua_settop(L, 0);
  EXPECT_EQ(run("forged = nil collectgarbage()", 0), 0);
  // The foreign userdata given the metatable are collected without harm.
  EXPECT_EQ(run("debug.setmetatable(io.stdout, nil) collectgarbage()", 0), 0);
  EXPECT_EQ(runString("return f()"), "called");
  EXPECT_EQ(released, 0);
  EXPECT_EQ(runString("return getmetatable(f).__call(f)"), "called");
  close(L);
  L = nullptr;
  EXPECT_EQ(released, 1);
}

TEST_F(LuaModdedTest, MemoryLimitEndsTheScriptNotTheProgram) {
  remake(8 * 1024 * 1024);
  EXPECT_EQ(run("local t = {} while true do t[#t + 1] = string.rep('x', 1000) .. #t end", 0),
            LUA_ERRMEM);
  lua_settop(L, 0);
  EXPECT_EQ(run("local s = 'x' while true do s = s .. s end", 0), LUA_ERRMEM);
  lua_settop(L, 0);
  EXPECT_EQ(runString("collectgarbage() return 'still usable'"), "still usable");
}

TEST_F(LuaModdedTest, NativeFunctionsRunWithoutTheMemoryLimit) {
  remake(4 * 1024 * 1024);
  const Text big(6 * 1024 * 1024, 'y');
  pushfunction(L, [&](LuaState S) {
    pushstring(S, big);
    return 1;
  });
  setglobal(L, "big");
  // The push inside the function succeeds; the script then fails on its own allocation.
  EXPECT_EQ(run("local s = big() return #s", 1), 0);
  EXPECT_EQ(tostring(L, -1), std::to_string(big.size()));
  lua_settop(L, 0);
  EXPECT_EQ(run("local s = big() local t = s .. s", 0), LUA_ERRMEM);
}

TEST_F(LuaModdedTest, DeepRecursionEndsAsAnError) {
  // Each script recurses another way: Lua calls, calls back through a C function, an __index
  // metamethod and nested coroutines. The addition in the first keeps it from being a tail call,
  // which would loop forever.
  const std::vector<const char*> scripts = {
      "local function f() return 1 + f() end f()",
      "local function f() string.gsub('a', 'a', f) end f()",
      "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x",
      "local function f() local co = coroutine.wrap(f) co() end f()",
  };
  for (const char* script : scripts) {
    EXPECT_NE(run(script, 0), 0) << script;
    lua_settop(L, 0);
  }
}


// ---- the collector around native calls ----

TEST_F(LuaModdedTest, NativeCallsLeaveTheCollectorAsTheScriptSetIt) {
  pushfunction(L, [](LuaState S) { return 0; });
  setglobal(L, "f");
  // How far memory grows while garbage is made around native calls: far when
  // the collector is stopped, little when it runs.
  const std::string growth =
      "f() local before = collectgarbage('count') "
      "for i = 1, 20000 do f() local t = {i, i} end "
      "return tostring(collectgarbage('count') - before > 1000)";
  struct Case {
    const char* setup;
    const char* grows;
  };
  const std::vector<Case> cases = {
      {"", "false"},
      {"collectgarbage('stop') ", "true"},
      {"collectgarbage('stop') collectgarbage('restart') ", "false"},
      {"collectgarbage('stop') collectgarbage('collect') ", "false"},
      {"collectgarbage('stop') collectgarbage('count') ", "true"},
      {"debug.sethook(function() f() end, '', 100) ", "false"},
      {"debug.sethook(function() f() end, 'c') ", "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runString(std::string(c.setup) + growth), c.grows) << c.setup;
    runString("debug.sethook() collectgarbage('restart') collectgarbage() return ''");
  }
  // Native calls at every depth of C calls up to Lua's limit answer, and the
  // collector runs afterwards.
  EXPECT_EQ(runString("local function g(n) "
                      "  if n == 0 then f() return 'x' end "
                      "  return (string.gsub('a', 'a', function() return g(n - 1) end)) "
                      "end "
                      "for n = 180, 205 do pcall(g, n) end " + growth),
            "false");
  stopcollector(L);
  EXPECT_EQ(runString(growth), "true");  // the runner's stop holds as well
}

TEST_F(LuaModdedTest, FinalizersCallingNativeFunctionsDoNotNest) {
  int calls = 0;
  pushfunction(L, [&calls](LuaState S) {
    ++calls;
    return 0;
  });
  setglobal(L, "f");
  // Each finalizer calls a native function and then makes garbage; were the
  // collector restarted inside it, the next finalizer would start inside it.
  // The script reports the deepest nesting of its finalizers.
  const std::string finalizers =
      "depth, deepest = 0, 0 "
      "for i = 1, 500 do "
      "  local p = newproxy(true) "
      "  getmetatable(p).__gc = function() "
      "    depth = depth + 1 deepest = math.max(deepest, depth) "
      "    f() local t = {} for j = 1, 50 do t[j] = {j} end "
      "    depth = depth - 1 "
      "  end "
      "end ";
  // Collected as garbage is made, and in one full collection.
  EXPECT_EQ(runString(finalizers + "for i = 1, 100000 do local t = {i} end return deepest"), "1");
  EXPECT_EQ(runString(finalizers + "collectgarbage() return deepest"), "1");
  EXPECT_EQ(calls, 1000);
  // The collector runs again after them.
  EXPECT_EQ(runString("local before = collectgarbage('count') "
                      "for i = 1, 20000 do f() local t = {i, i} end "
                      "return tostring(collectgarbage('count') - before > 1000)"),
            "false");
}

TEST_F(LuaModdedTest, NativeCallsKeepTheScriptsOwnHook) {
  pushfunction(L, [](LuaState S) { return 0; });
  setglobal(L, "f");
  EXPECT_EQ(runString("local n = 0 "
                      "local function count() n = n + 1 end "
                      "debug.sethook(count, 'c') "
                      "f() local calls = n "
                      "local hook, mask = debug.gethook() debug.sethook() "
                      "return tostring(hook == count) .. mask .. tostring(calls > 0)"),
            "truectrue");
}

// A small state whose script calls a native function inside its hook and then
// makes far more short-lived tables than the limit holds: the collector keeps
// up, so the script never runs out of memory.
TEST_F(LuaModdedTest, ASmallStateKeepsCollectingAfterANativeCallInAHook) {
  remake(1024 * 1024);
  int calls = 0;
  pushfunction(L, [&calls](LuaState) {
    ++calls;
    return 0;
  });
  setglobal(L, "f");
  EXPECT_EQ(run("local called = false "
                "debug.sethook(function() if not called then called = true f() end end, '', 100) "
                "for i = 1, 100000 do local t = {i} end debug.sethook()",
                0),
            0)
      << tostring(L, -1);
  EXPECT_EQ(calls, 1);
}

// Finalizers the script left run at close and can call every native function,
// whichever of their userdata is finalized first: io.stdout is older than the
// function, the proxy younger.
TEST_F(LuaModdedTest, FinalizersRunAtCloseCanCallNativeFunctions) {
  std::vector<std::string> calls;
  pushfunction(L, [&calls](LuaState S) {
    calls.push_back(tostring(S, 1));
    return 0;
  });
  setglobal(L, "f");
  ASSERT_EQ(run("local mt = getmetatable(io.stdout) local gc = mt.__gc "
                "mt.__gc = function(file) if file == io.stdout then f('stdout') end return gc(file) end "
                "p = newproxy(true) getmetatable(p).__gc = function() f('proxy') end",
                0),
            0)
      << tostring(L, -1);
  close(L);
  L = nullptr;
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"proxy", "stdout"}));
}

}  // namespace
}  // namespace zv::lua

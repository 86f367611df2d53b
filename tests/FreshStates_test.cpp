// States made ahead for the hooks: each has every standard library open and
// nothing else, whoever took a state before, and on whichever thread it is
// taken; more takes than there are ready states are made on the spot; every
// state given back is closed.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Lua/FreshStates.h"
#include "Scripting/LuaModded.h"

namespace zv {
namespace {

// Runs `chunk` in the state and gives its one result as text ("" for nil).
std::string runIn(lua::LuaState L, const std::string& chunk) {
  if (lua::loadstring(L, chunk) != 0 || lua::pcall(L, 0, 1, 0) != 0)
    return "error: " + lua::tostring(L, -1);
  std::string result = lua::tostring(L, -1);
  lua::pop(L, 1);
  return result;
}

// The libraries present, then what a previous user could have left behind.
const char* const kWhatIsThere =
    "local names = {}\n"
    "for _, lib in ipairs({'string', 'table', 'io', 'os', 'math', 'debug', 'package',\n"
    "                      'coroutine'}) do\n"
    "  if type(rawget(_G, lib)) == 'table' then names[#names + 1] = lib end\n"
    "end\n"
    "return table.concat(names, ',') .. ' global=' .. tostring(rawget(_G, 'left_global')) ..\n"
    "  ' field=' .. tostring(string.left_field) ..\n"
    "  ' registry=' .. tostring(debug.getregistry().left) ..\n"
    "  ' metatable=' .. tostring(getmetatable(_G))\n";

TEST(FreshStates, EveryStateHasTheLibrariesAndNothingLeftByOthers) {
  const std::string expected =
      "string,table,io,os,math,debug,package,coroutine global=nil field=nil registry=nil "
      "metatable=nil";
  // More rounds than states are kept ready, so some are made on the spot.
  for (size_t round = 0; round < 3 * freshstates::kReadyStates; ++round) {
    lua::LuaState L = freshstates::take();
    EXPECT_EQ(lua::gettop(L), 0);
    EXPECT_EQ(runIn(L, kWhatIsThere), expected) << "round " << round;
    // Leave things behind: globals, a changed library, the registry.
    runIn(L, "left_global = 1; string.left_field = 2; debug.getregistry().left = 3; "
             "setmetatable(_G, {__index = function() return 'left' end})");
    lua::close(L);
  }
}

void markFirst(lua::LuaState L) {
  lua::pushstring(L, "first");
  lua::setglobal(L, "made_by");
}
void markSecond(lua::LuaState L) {
  lua::pushstring(L, "second");
  lua::setglobal(L, "made_by");
}
void failToFill(lua::LuaState) { throw std::runtime_error("cannot fill"); }

TEST(FreshStates, EachRecipeGetsStatesMadeByItOnly) {
  struct Case {
    freshstates::Recipe recipe;
    const char* madeBy;
  };
  const Case cases[] = {{markFirst, "first"}, {nullptr, "nil"}, {markSecond, "second"}};
  // Interleaved takes, more of each than are kept ready.
  for (size_t round = 0; round < 3 * freshstates::kReadyStates; ++round) {
    for (const Case& c : cases) {
      lua::LuaState L = freshstates::take(c.recipe);
      EXPECT_EQ(runIn(L, "return tostring(made_by)"), c.madeBy) << "round " << round;
      lua::close(L);
    }
  }
  EXPECT_THROW(freshstates::take(failToFill), std::runtime_error);
  EXPECT_THROW(freshstates::take(failToFill), std::runtime_error);
}

// Whether closed on the worker or, when many wait, on the spot, every state
// given back is closed by the time waitForClosing returns: what its functions
// hold is released.
TEST(FreshStates, EveryStateGivenBackIsClosed) {
  for (size_t count : {size_t{1}, size_t{200}}) {
    auto held = std::make_shared<int>(0);
    std::vector<lua::LuaState> taken;
    for (size_t i = 0; i < count; ++i) {
      lua::LuaState L = freshstates::take();
      lua::pushfunction(L, "f", [held](lua::LuaState) { return 0; });
      lua::setglobal(L, "f");
      taken.push_back(L);
    }
    EXPECT_EQ(held.use_count(), static_cast<long>(count) + 1);
    for (lua::LuaState L : taken) freshstates::giveBack(L);
    freshstates::waitForClosing();
    EXPECT_EQ(held.use_count(), 1) << count << " states given back";
  }
}

TEST(FreshStates, StatesTakenOnManyThreadsAtOnceAreEachTheirOwn) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 20; ++i) {
        lua::LuaState L = freshstates::take();
        std::string seen = runIn(L, "local was = mark; mark = " + std::to_string(t) +
                                        "; return tostring(was)");
        lua::close(L);
        if (seen != "nil") results[t] = seen;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& seen : results) EXPECT_EQ(seen, "") << "a state was used twice";
}

}  // namespace
}  // namespace zv

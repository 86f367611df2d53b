// Prepared states: a copy of a region's image is as fresh as a state filled
// anew, has its own functions, memory and collector, and closes as fully.
#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include "Scripting/LuaModded.h"

namespace zv::lua {
namespace {

int runChunk(LuaState L, const std::string& chunk, int results = 0) {
  int status = loadstring(L, chunk);
  if (status != 0) return status;
  return pcall(L, 0, results, 0);
}

// Runs a chunk that must succeed and return one string; the stack is left as it was.
std::string runString(LuaState L, const std::string& chunk) {
  const int before = gettop(L);
  EXPECT_EQ(runChunk(L, chunk, 1), 0) << tostring(L, -1);
  std::string result = tostring(L, -1);
  lua_settop(L, before);
  return result;
}

// A native function reading the run the state serves, and a marker global.
void fillGreeting(LuaState L) {
  pushfunction(L, "greet", [](LuaState S) {
    const void* context = runContext(S);
    pushstring(S, "hello from " + std::string(context ? static_cast<const char*>(context) : "nowhere"));
    return 1;
  });
  setglobal(L, "greet");
  pushstring(L, "greeting");
  setglobal(L, "marker");
}

void fillOther(LuaState L) {
  pushstring(L, "other");
  setglobal(L, "marker");
}

// Counts its fillings; each test has its own kind.
int fillings = 0;
template <int Kind>
void fillCounting(LuaState) {
  ++fillings;
}

void fillFailing(LuaState) { throw std::runtime_error("filling failed"); }

// The descriptors this process has open.
int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// The message of the chunk's error in a state with the libraries as Lua has them.
std::string libraryError(const std::string& chunk) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string message;
  if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) message = lua_tostring(L, -1);
  lua_close(L);
  return message;
}

class StateMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }
  std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "statememory-" + std::to_string(::getpid()) + "-" + name;
  }
};

TEST_F(StateMemoryTest, EveryStateIsFreshAndCallsItsOwnFunctions) {
  const std::vector<std::string> names = {"s0", "s1", "s2", "s3", "s4", "s5"};
  for (int round = 0; round < 4; ++round) {
    std::vector<LuaState> states;
    for (size_t i = 0; i < names.size(); ++i) {
      states.push_back(newpreparedstate(fillGreeting));
      setRunContext(states.back(), names[i].c_str());
    }
    for (size_t i = 0; i < states.size(); ++i) {
      LuaState L = states[i];
      SCOPED_TRACE("round " + std::to_string(round) + ", state " + names[i]);
      EXPECT_EQ(runString(L, "return greet()"), "hello from " + names[i]);
      // Nothing of an earlier state's run, the libraries whole.
      EXPECT_EQ(runString(L, "leftover = (leftover or 0) + 1 string.extra = 1 return leftover"), "1");
      EXPECT_EQ(runString(L, "return marker .. ' ' .. type(string.rep) .. ' ' .. type(io.open)"),
                "greeting function function");
    }
    for (LuaState L : states) close(L);
  }
}

TEST_F(StateMemoryTest, OneFillingIsCopiedForEveryLaterStateOfItsKind) {
  fillings = 0;
  for (int i = 0; i < 20; ++i) {
    LuaState L = newpreparedstate(fillCounting<1>);
    EXPECT_EQ(runString(L, "x = (x or 0) + 1 return x"), "1");
    close(L);
  }
  EXPECT_EQ(fillings, 1);
}

TEST_F(StateMemoryTest, KindsNeverShareTheirStates) {
  for (int i = 0; i < 10; ++i) {
    LuaState greeting = newpreparedstate(fillGreeting);
    LuaState other = newpreparedstate(fillOther);
    LuaState bare = newpreparedstate(nullptr);
    EXPECT_EQ(runString(greeting, "return marker .. ' ' .. type(greet)"), "greeting userdata");
    EXPECT_EQ(runString(other, "return marker .. ' ' .. type(greet)"), "other nil");
    EXPECT_EQ(runString(bare, "return type(marker) .. ' ' .. type(table.concat)"), "nil function");
    close(other);
    close(greeting);
    close(bare);
  }
}

TEST_F(StateMemoryTest, AFailedFillingIsReportedAndGivesItsPlaceBack) {
  // More failures than there are regions: none may keep its region.
  for (int i = 0; i < 200; ++i)
    EXPECT_THROW(newpreparedstate(fillFailing), std::runtime_error);
  fillings = 0;
  for (int i = 0; i < 5; ++i) close(newpreparedstate(fillCounting<2>));
  EXPECT_EQ(fillings, 1);
}

TEST_F(StateMemoryTest, ACopyCollectsItsGarbageAndKeepsTheMemoryLimit) {
  close(newpreparedstate(fillOther));  // so the next one is a copy
  LuaState L = newpreparedstate(fillOther);
  setMemoryLimit(L, 8 * 1024 * 1024);
  // Far more garbage than the limit, and blocks larger than the state's region.
  EXPECT_EQ(runString(L, "for i = 1, 20000 do local s = string.rep('x', 2000) .. i end "
                         "local big = string.rep('y', 1024 * 1024) "
                         "local t = {} for i = 1, 100000 do t[i] = i end "
                         "return #big + #t"),
            std::to_string(1024 * 1024 + 100000));
  EXPECT_EQ(runChunk(L, "local t = {} while true do t[#t + 1] = string.rep('x', 1000) .. #t end"),
            LUA_ERRMEM);
  lua_settop(L, 0);
  EXPECT_EQ(runString(L, "collectgarbage() return 'still usable'"), "still usable");
  close(L);
}

TEST_F(StateMemoryTest, ClosingACopyRunsItsFinalizers) {
  const std::string left = tempPath("left-open");
  const std::string finalized = tempPath("finalized");
  close(newpreparedstate(fillOther));
  LuaState L = newpreparedstate(fillOther);
  ASSERT_EQ(runChunk(L, "kept = io.open('" + left + "', 'w') kept:write('written') "
                        "proxy = newproxy(true) getmetatable(proxy).__gc = function() "
                        "local f = io.open('" + finalized + "', 'w') f:write('ran') f:close() end"),
            0)
      << tostring(L, -1);
  close(L);
  for (const auto& [path, content] : {std::pair{left, "written"}, std::pair{finalized, "ran"}}) {
    std::ifstream file(path);
    std::stringstream read;
    read << file.rdbuf();
    EXPECT_EQ(read.str(), content) << path;
    std::remove(path.c_str());
  }
}

// A file a script leaves open, by any of the library's ways of opening one,
// is closed (and its data written) when the state is.
TEST_F(StateMemoryTest, EveryFileAScriptLeavesOpenIsClosedWithItsState) {
  const std::string path = tempPath("left");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"io.open", "kept = io.open(P, 'w') kept:write('data')"},
      {"io.output", "io.output(P) io.write('data')"},
      {"io.input", "io.input(P)"},
      {"io.lines", "for line in io.lines(P) do break end"},
      {"io.tmpfile", "kept = io.tmpfile() kept:write('data')"},
  };
  for (const auto& [name, chunk] : cases) {
    SCOPED_TRACE(name);
    {
      std::ofstream seed(path);
      seed << "one\ntwo\n";
    }
    close(newpreparedstate(fillOther));  // so the next one is a copy
    const int before = openDescriptors();
    LuaState L = newpreparedstate(fillOther);
    ASSERT_EQ(runChunk(L, "local P = '" + path + "' " + chunk), 0) << tostring(L, -1);
    close(L);
    EXPECT_EQ(openDescriptors(), before);
    if (std::string(name) == "io.open" || std::string(name) == "io.output") {
      std::ifstream file(path);
      std::stringstream read;
      read << file.rdbuf();
      EXPECT_EQ(read.str(), "data");
    }
  }
  std::remove(path.c_str());
}

// The copies of the library's file functions fail as the library's own do.
TEST_F(StateMemoryTest, FileFunctionsFailAsTheLibrarysOwn) {
  const std::vector<std::string> chunks = {
      "io.open()",
      "io.open({})",
      "io.open('x', {})",
      "io.lines('/nonexistent/zorvane-file')",
      "io.lines({})",
      "io.input('/nonexistent/zorvane-file')",
      "io.input({})",
      "io.output('/nonexistent/dir/zorvane-file')",
      "local f = io.tmpfile() f:close() io.output(f)",
      "local f = io.tmpfile() f:close() io.input(f)",
  };
  for (const std::string& chunk : chunks) {
    SCOPED_TRACE(chunk);
    const std::string expected = libraryError(chunk);
    ASSERT_FALSE(expected.empty());
    LuaState L = newpreparedstate(fillOther);
    ASSERT_NE(runChunk(L, chunk), 0);
    EXPECT_EQ(tostring(L, -1), expected);
    close(L);
  }
}

TEST_F(StateMemoryTest, MoreStatesAtOnceThanRegionsAreEachTheirOwn) {
  std::vector<LuaState> states;
  for (int i = 0; i < 150; ++i) {
    states.push_back(newpreparedstate(fillOther));
    ASSERT_EQ(runChunk(states.back(), "mine = " + std::to_string(i)), 0);
  }
  for (int i = 0; i < 150; ++i)
    EXPECT_EQ(runString(states[i], "return mine .. marker"), std::to_string(i) + "other");
  for (LuaState L : states) close(L);
  LuaState again = newpreparedstate(fillOther);
  EXPECT_EQ(runString(again, "return type(mine)"), "nil");
  close(again);
}

}  // namespace
}  // namespace zv::lua

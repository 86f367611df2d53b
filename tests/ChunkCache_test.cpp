// Compiled scripts kept between hook runs: a settled script is served from its
// bytecode, any change to the file is seen on the next run, a file changed a
// moment ago is never kept, and a run from bytecode behaves as one from text
// (fresh globals, the same error texts and tracebacks).
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "GrV/FileStamp.h"
#include "LuaFixtures.h"
#include "Lua/ChunkCache.h"
#include "Lua/Runner.h"
#include "Scripting/LuaModded.h"

namespace zv {
namespace {

using test::ScriptSandbox;

class ChunkCacheTest : public ::testing::Test {
 protected:
  ChunkCacheTest() {
    parts.scriptChunks = &cache;
    ref.parts = &parts;
  }

  LuaOutcome run(const std::string& script) {
    return run_lua_code("printer", "scripts/" + script, ref, {{"params", "[]"}});
  }
  // The single result of a successful run, or the failure's message.
  std::string result(const std::string& script) {
    LuaOutcome outcome = run(script);
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return "failed: " + failure->message;
    const auto& results = std::get<LuaResults>(outcome);
    if (results.size() != 1 || !results[0]) return "not one string";
    return *results[0];
  }
  bool cached(const std::string& script) {
    const Text path = "scripts/" + script;
    auto stamp = stampOf(path);
    return stamp && cache.find(path, *stamp, lua::codeset()) != nullptr;
  }
  // Waits until files written so far count as settled.
  static void letFilesSettle() {
    std::this_thread::sleep_for(kFileSettleTime + std::chrono::milliseconds(50));
  }

  ScriptSandbox box;
  ChunkCache cache;
  ProgramParts parts;
  RefType ref = test::scriptContext();
};

// Sets the file's modification time back to what it was before an edit, as
// tools that keep file times do.
void keepModificationTime(const std::filesystem::path& file,
                          const std::function<void()>& edit) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  edit();
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(ChunkCacheTest, AnEditedScriptIsSeenOnItsNextRun) {
  struct Case {
    const char* name;
    std::function<void(const ScriptSandbox&, const std::filesystem::path&)> edit;
  };
  const Case cases[] = {
      {"same size", [](const ScriptSandbox& box, const std::filesystem::path&) {
         box.writeScript("same.lua", "return 'new'");
       }},
      {"other size", [](const ScriptSandbox& box, const std::filesystem::path&) {
         box.writeScript("other.lua", "return 'new' .. ''");
       }},
      {"modification time kept", [](const ScriptSandbox& box, const std::filesystem::path& file) {
         keepModificationTime(file, [&] { box.writeScript("kept.lua", "return 'new'"); });
       }},
      {"replaced by rename", [](const ScriptSandbox& box, const std::filesystem::path& file) {
         keepModificationTime(file, [&] {
           box.writeScript("replacement.tmp", "return 'new'");
           std::filesystem::rename(box.root() / "scripts/replacement.tmp", file);
         });
       }},
  };
  const char* files[] = {"same.lua", "other.lua", "kept.lua", "replaced.lua"};
  for (const char* file : files) box.writeScript(file, "return 'old'");
  letFilesSettle();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(result(files[i]), "old");
    EXPECT_TRUE(cached(files[i]));
    EXPECT_EQ(result(files[i]), "old");  // from the bytecode
    cases[i].edit(box, box.root() / "scripts" / files[i]);
    EXPECT_EQ(result(files[i]), "new");
  }
}

TEST_F(ChunkCacheTest, AScriptChangedAMomentAgoIsNotKept) {
  box.writeScript("fresh.lua", "return 'one'");
  EXPECT_EQ(result("fresh.lua"), "one");
  EXPECT_FALSE(cached("fresh.lua"));
  // Within the same tick of the file clock: same size, maybe the same times.
  box.writeScript("fresh.lua", "return 'two'");
  EXPECT_EQ(result("fresh.lua"), "two");
}

TEST_F(ChunkCacheTest, RunsFromBytecodeBehaveAsRunsFromText) {
  box.writeScript("counter.lua", "counter = (counter or 0) + 1\nreturn counter");
  box.writeScript("fails.lua",
                  "local function inner()\n  error('boom')\nend\n\ninner()\nreturn 'x'");
  box.writeScript("syntax.lua", "return = 1");
  letFilesSettle();

  // Each run has a fresh state, also when its chunk comes from the cache.
  EXPECT_EQ(result("counter.lua"), "1");
  EXPECT_EQ(result("counter.lua"), "1");
  EXPECT_TRUE(cached("counter.lua"));

  testing::internal::CaptureStdout();
  LuaOutcome fromText = run("fails.lua");
  LuaOutcome fromBytecode = run("fails.lua");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cached("fails.lua"));
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(fromText));
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(fromBytecode));
  const auto& first = std::get<ScriptFailure>(fromText);
  const auto& second = std::get<ScriptFailure>(fromBytecode);
  EXPECT_EQ(second.message, first.message);
  EXPECT_EQ(second.traceback, first.traceback);
  EXPECT_NE(first.message.find("\"]:2: boom"), std::string::npos) << first.message;
  EXPECT_NE(first.traceback.find(":5: in main chunk"), std::string::npos) << first.traceback;

  // A script that does not load is not kept and fails the same way each time.
  testing::internal::CaptureStdout();
  EXPECT_EQ(result("syntax.lua").rfind("failed: error 3 loading code (scripts/syntax.lua)", 0),
            0u);
  EXPECT_FALSE(cached("syntax.lua"));
  EXPECT_EQ(result("syntax.lua").rfind("failed: error 3 loading code (scripts/syntax.lua)", 0),
            0u);
  testing::internal::GetCapturedStdout();
}

TEST_F(ChunkCacheTest, AScriptThatCannotBeReadFailsEvenAfterACachedRun) {
  box.writeScript("gone.lua", "return 'here'");
  letFilesSettle();
  EXPECT_EQ(result("gone.lua"), "here");
  ASSERT_TRUE(cached("gone.lua"));
  std::filesystem::remove(box.root() / "scripts/gone.lua");
  EXPECT_THROW(run("gone.lua"), std::system_error);
  std::filesystem::create_directory(box.root() / "scripts/gone.lua");
  EXPECT_THROW(run("gone.lua"), std::system_error);
}

// A context without the runtime's parts, or whose parts hold no cache, parses
// the text on every run and keeps nothing.
TEST_F(ChunkCacheTest, WithoutACacheEveryRunParsesTheText) {
  box.writeScript("plain.lua", "return 'plain'");
  letFilesSettle();
  RefType bare = test::scriptContext();
  ProgramParts noCache;
  RefType withoutCache = test::scriptContext();
  withoutCache.parts = &noCache;
  for (const RefType* context : {&bare, &withoutCache}) {
    for (int i = 0; i < 2; ++i) {
      LuaOutcome outcome = run_lua_code("printer", "scripts/plain.lua", *context, {{"params", "[]"}});
      EXPECT_EQ(std::get<LuaResults>(outcome), (LuaResults{Text("plain")}));
    }
  }
  EXPECT_FALSE(cached("plain.lua"));
  EXPECT_EQ(result("plain.lua"), "plain");
  EXPECT_TRUE(cached("plain.lua"));
}

}  // namespace
}  // namespace zv

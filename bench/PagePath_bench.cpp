// What each page pays on its way through the hooks, one cost per benchmark,
// each beside the way it was done before:
//   ScriptChunk     parsing a hook script's text / loading its compiled chunk
//   HookRun         a whole hook run with a large script: file just touched
//                   (parsed) / file settled (bytecode from the cache)
//   JobHandOff      a job run beside the caller: a new thread / a worker pool
//   CountCodePoints a 50 KB page: byte by byte / 16 bytes at a time
//   FromLocale      a 50 KB page back from Lua under a UTF-8 locale: ASCII /
//                   with accented letters (the validating pass-through)
//
// Run: build/PagePath_bench
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "GrV/FileStamp.h"
#include "GrV/HttpLowlevel.h"
#include "GrV/Util.h"
#include "GrV/Workers.h"
#include "LuaFixtures.h"
#include "Lua/ChunkCache.h"
#include "Lua/Hooks.h"
#include "Lua/Runner.h"
#include "Scripting/LuaModded.h"
#include "State/Model.h"

namespace {

using namespace zv;

// A script of about 40 KB: many small functions and a table, as user scripts
// that recognise pages and fill in choices are.
std::string largeScript() {
  std::string script = "local choices = {}\n";
  for (int i = 0; script.size() < 40 * 1024; ++i) {
    const std::string n = std::to_string(i);
    script += "choices[" + n + "] = {\n  name = 'choice " + n +
              "',\n  fn = function(t)\n    if t:find('marker " + n +
              "', 1, true) then\n      return (t:gsub('x" + n + "', 'y" + n +
              "'))\n    end\n    return t\n  end,\n}\n";
  }
  return script + "return text\n";
}

// A page of `bytes` bytes of markup; `accents` puts an accented letter in
// every row.
Text page(size_t bytes, bool accents) {
  Text text = "<html><body>";
  while (text.size() < bytes) {
    text += "<tr><td class=small><a href=\"inventory.php?which=2\">a hot wing</a></td></tr>\n";
    if (accents) text += "caf\xc3\xa9 ";
  }
  return text + "</body></html>";
}

void BM_ScriptChunk(benchmark::State& state) {
  const bool bytecode = state.range(0) != 0;
  const std::string source = largeScript();
  std::string compiled;
  {
    lua::LuaState L = lua::newstate();
    lua::loadstring(L, source);
    compiled = lua::dumpfunction(L);
    lua::close(L);
  }
  for (auto _ : state) {
    lua::LuaState L = lua::newstate();
    int status = bytecode ? lua::loadbytecode(L, compiled, "chunk") : lua::loadstring(L, source);
    benchmark::DoNotOptimize(status);
    lua::close(L);
  }
  state.SetLabel(bytecode ? "bytecode" : "text");
}
BENCHMARK(BM_ScriptChunk)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_HookRun(benchmark::State& state) {
  const bool settled = state.range(0) != 0;
  test::ScriptSandbox dir;
  dir.writeScript("printer.lua", largeScript());
  std::this_thread::sleep_for(kFileSettleTime + std::chrono::milliseconds(50));
  ChunkCache chunks;
  ProgramParts parts;
  parts.scriptChunks = &chunks;
  RefType ref = test::scriptContext();
  ref.parts = &parts;
  const Text text = page(5 * 1024, false);
  const Uri uri = uriFromString("/main.php");
  for (auto _ : state) {
    // Setting the file's times changes it as an edit would: parsed again.
    if (!settled) ::utimensat(AT_FDCWD, "scripts/printer.lua", nullptr, 0);
    PageHookOutcome outcome = callPrinterScript(ref, uri, uri, text, {});
    benchmark::DoNotOptimize(outcome);
    while (ref.logChannel->tryTake()) {
    }
  }
  state.SetLabel(settled ? "compiled chunk" : "script text");
}
BENCHMARK(BM_HookRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_JobHandOff(benchmark::State& state) {
  const bool pool = state.range(0) != 0;
  WorkerPool workers("bench", 4);
  for (auto _ : state) {
    std::promise<void> done;
    auto job = [&done] { done.set_value(); };
    if (pool)
      workers.post(job);
    else
      std::thread(job).detach();
    done.get_future().wait();
  }
  state.SetLabel(pool ? "worker pool" : "new thread");
}
BENCHMARK(BM_JobHandOff)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t countBytewise(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

void BM_CountCodePoints(benchmark::State& state) {
  const bool blocks = state.range(0) != 0;
  const Text text = page(50 * 1024, true);
  for (auto _ : state) {
    size_t n = blocks ? codePointLength(text) : countBytewise(text);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(blocks ? "16 bytes at a time" : "byte by byte");
}
BENCHMARK(BM_CountCodePoints)->Arg(0)->Arg(1);

void BM_FromLocale(benchmark::State& state) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const bool accents = state.range(0) != 0;
  const Text text = page(50 * 1024, accents);
  for (auto _ : state) benchmark::DoNotOptimize(fromLocale(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(accents ? "accented letters" : "ASCII");
}
BENCHMARK(BM_FromLocale)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

// One hook run end to end: a new Lua state, the libraries, the registration of
// the script functions, a 100 KB page in and out through a printer script that
// does one string.gsub. And the four hooks of one 5 KB page with scripts that
// hand the page straight back: what every page pays for the hooks alone.
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "GrV/FileStamp.h"
#include "GrV/Util.h"
#include "Lua/ChunkCache.h"
#include "Lua/Hooks.h"
#include "Lua/Runner.h"
#include "LuaFixtures.h"
#include "State/Model.h"

namespace {

// A page of about 100 KB of ordinary markup.
zv::Text makePage() {
  zv::Text page = "<html><body>";
  while (page.size() < 100 * 1024)
    page += "<tr><td class=small><a href=\"inventory.php?which=2\">a hot wing</a></td></tr>\n";
  return page + "</body></html>";
}

// Runs the printer hook over the page with `script` as scripts/printer.lua.
void runPrinterHook(benchmark::State& state, const char* script) {
  zv::test::ScriptSandbox dir;
  dir.writeScript("printer.lua", script);
  zv::RefType ref = zv::test::scriptContext();
  const zv::Text page = makePage();
  const zv::Uri uri = zv::uriFromString("/inventory.php");
  for (auto _ : state) {
    zv::PageHookOutcome outcome = zv::callPrinterScript(ref, uri, uri, page, {});
    benchmark::DoNotOptimize(outcome);
    while (ref.logChannel->tryTake()) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}
void BM_PrinterHookGsub(benchmark::State& state) {
  runPrinterHook(state, "local page = text:gsub('hot wing', 'cold wing')\nreturn page\n");
}
BENCHMARK(BM_PrinterHookGsub)->Unit(benchmark::kMicrosecond);

// The same run with a script that hands the page straight back: the cost of
// the state, the libraries, the registration and the page's way in and out.
void BM_PrinterHookPassThrough(benchmark::State& state) { runPrinterHook(state, "return text\n"); }
BENCHMARK(BM_PrinterHookPassThrough)->Unit(benchmark::kMicrosecond);

// The hooks of one logged-in page, in their order: intercept (answering with
// the page itself, so no fetch), automate, printer, and process-page as the
// intercept script's submit_page would run it; the scripts' chunks come from
// a chunk cache, as the runtime keeps one.
void BM_PageHooks(benchmark::State& state) {
  zv::test::ScriptSandbox dir;
  dir.writeScript("intercept.lua", "return page_text or '', requestpath\n");
  for (const char* name : {"automate.lua", "printer.lua", "process-page.lua"})
    dir.writeScript(name, "return text\n");
  std::this_thread::sleep_for(zv::kFileSettleTime + std::chrono::milliseconds(50));
  zv::ChunkCache chunks;
  zv::ProgramParts parts;
  parts.scriptChunks = &chunks;
  zv::RefType ref = zv::test::scriptContext();
  ref.parts = &parts;
  zv::Text page = makePage();
  page.resize(5 * 1024);
  const zv::Uri uri = zv::uriFromString("/main.php");
  const zv::FormPairs params = {{"which", "2"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(zv::callInterceptScript(ref, uri, params, "GET"));
    benchmark::DoNotOptimize(zv::callProcessScript(ref, uri, uri, page, params));
    benchmark::DoNotOptimize(zv::callAutomateScript(ref, uri, uri, page, params));
    benchmark::DoNotOptimize(zv::callPrinterScript(ref, uri, uri, page, params));
    while (ref.logChannel->tryTake()) {
    }
  }
}
BENCHMARK(BM_PageHooks)->Unit(benchmark::kMicrosecond);

// The life of one state without its run, step by step: made and closed bare
// (0), with the libraries (1), with the functions of the intercept kind (2).
void BM_StateLife(benchmark::State& state) {
  const int64_t steps = state.range(0);
  const zv::RefType ref = zv::test::scriptContext();
  for (auto _ : state) {
    zv::lua::LuaState L = zv::lua::newstate();
    if (steps >= 1) zv::lua::openlibs(L);
    if (steps >= 2) zv::registerScriptFunctions(L, ref, "intercept");
    zv::lua::close(L);
  }
}
BENCHMARK(BM_StateLife)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

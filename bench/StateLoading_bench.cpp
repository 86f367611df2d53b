// The state work on the request thread: one load of a known session (no page
// fetch: four small files read, one action queued) and one save (four files
// written through temporary files, one action queued). The queued database
// action is measured on its own, as the state database worker runs it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <future>
#include <unistd.h>

#include "GrV/Util.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "ZorvaneServer/Databases.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

// A temporary ZORVANE_DIRECTORY with a known session of typical size, and the
// runtime's state-file cache and pending saves.
struct BenchSession {
  BenchSession() {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    char pattern[] = "/tmp/zv-statebench-XXXXXX";
    base = mkdtemp(pattern);
    setenv("ZORVANE_DIRECTORY", base.c_str(), 1);
    game = test::CannedGame::create();
    ref = game->context();
    ref.connectionData.characterName = "Bob";
    ref.sessionData.withStateDatabase = [this](const RefType&, DbAction action) { last = std::move(action); };
    parts.stateFiles = &stateFiles;
    parts.stateSaves = &saves;
    ref.parts = &parts;
    StateMap session = {{"character", "Bob"}, {"pwd", "0123456789abcdef0123456789abcdef"},
                        {"ascension number", "3"}, {"day", "7"}};
    StateMap character, ascension, day;
    for (int i = 0; i < 30; ++i) character["setting " + std::to_string(i)] = "value " + std::to_string(i);
    for (int i = 0; i < 10; ++i) ascension["ascension key " + std::to_string(i)] = std::to_string(i * 7);
    for (int i = 0; i < 20; ++i) day["fight.key " + std::to_string(i)] = "some text value";
    writeStateFile("session-" + md5Hex("abc123") + ".state", session, &stateFiles);
    writeStateFile("char-Bob.state", character, &stateFiles);
    writeStateFile("ascension-Bob-3.state", ascension, &stateFiles);
    writeStateFile("day-Bob-3-7.state", day, &stateFiles);
  }
  ~BenchSession() {
    unsetenv("ZORVANE_DIRECTORY");
    std::filesystem::remove_all(base);
  }

  // Drops the queued log lines now and then (the log writer's job), off the clock.
  void dropLogLines(benchmark::State& st, long long iteration) {
    if (iteration % 1024 != 0) return;
    st.PauseTiming();
    while (ref.logChannel->tryTake()) {
    }
    st.ResumeTiming();
  }

  std::string base;
  std::shared_ptr<test::CannedGame> game;
  StateFileCache stateFiles;
  StateSaves saves;
  ProgramParts parts;
  RefType ref;
  DbAction last;
};

void BM_LoadStateNoFetch(benchmark::State& st) {
  BenchSession session;
  long long n = 0;
  for (auto _ : st) {
    std::optional<GameState> state = loadCharacterState(session.ref);
    benchmark::DoNotOptimize(state);
    session.dropLogLines(st, ++n);
  }
  if (!session.game->requests().empty()) st.SkipWithError("a page was fetched");
}
BENCHMARK(BM_LoadStateNoFetch)->Unit(benchmark::kMicrosecond);

void BM_SaveState(benchmark::State& st) {
  BenchSession session;
  session.ref.stateVar->set(loadCharacterState(session.ref));
  long long n = 0;
  for (auto _ : st) {
    saveState(session.ref);
    session.dropLogLines(st, ++n);
  }
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMicrosecond);

// The action one save queues, run on a state database (SQLite defaults); the
// save that hands it its sets is made off the clock. Argument 0: the state
// did not change since the last save; 1: one day value changed.
void BM_SaveStateDatabaseAction(benchmark::State& st) {
  BenchSession session;
  session.ref.stateVar->set(loadCharacterState(session.ref));
  sqlite3* db = nullptr;
  sqlite3_open((session.base + "/bench.sqlite3").c_str(), &db);
  ConnectionNotes notes;  // as the worker keeps them for its connection
  long long n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    if (st.range(0) == 1) setState(*session.ref.stateVar, "day", "counter", std::to_string(++n));
    saveState(session.ref);
    st.ResumeTiming();
    session.last(DbHandle(db, &notes));
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SaveStateDatabaseAction)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

long long residentBytes() {
  long long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// 100 saves of a 50,000-key day set through the real state database worker,
// as fast automation makes them: the time until every save is in the tables,
// and how much memory the waiting saves hold (resident growth right after the
// last save, and the pairs still pending then).
void BM_HundredSavesOfALargeDaySet(benchmark::State& st) {
  BenchSession session;
  auto databases = makeStateDatabases();
  session.ref.sessionData.withStateDatabase = withStateDatabase(databaseOpener(databases));
  session.ref.stateVar->set(loadCharacterState(session.ref));
  for (int k = 0; k < 50000; ++k)
    setState(*session.ref.stateVar, "day", "day key " + std::to_string(k), "a value of some length");
  double rssAddedMax = 0, pendingPairsMax = 0, savesSeconds = 0;
  long long round = 0;
  for (auto _ : st) {
    const long long before = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      setState(*session.ref.stateVar, "day", "counter", std::to_string(++round));
      saveState(session.ref);
    }
    savesSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rssAddedMax = std::max(rssAddedMax, double(residentBytes() - before) / (1024 * 1024));
    pendingPairsMax = std::max(pendingPairsMax, double(pendingStateWrites(session.ref).pairs));
    std::promise<void> drained;
    databases->queue("character-Bob.state.sqlite3", [&](sqlite3*) { drained.set_value(); });
    drained.get_future().wait();
    session.dropLogLines(st, 0);
  }
  st.counters["rss_added_MB"] = rssAddedMax;
  st.counters["pending_pairs"] = pendingPairsMax;
  // The request threads' share: the 100 saves themselves (files written, sets handed over).
  st.counters["saves_ms"] = savesSeconds * 1000 / double(st.iterations());
}
BENCHMARK(BM_HundredSavesOfALargeDaySet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();

// The state work on the request thread: one load of a known session (no page
// fetch: four small files read, one action queued) and one save (four files
// written through temporary files, one action queued). The queued database
// action is measured on its own, as the state database worker runs it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>

#include "GrV/Util.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

// A temporary ZORVANE_DIRECTORY with a known session of typical size.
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
    StateMap session = {{"character", "Bob"}, {"pwd", "0123456789abcdef0123456789abcdef"},
                        {"ascension number", "3"}, {"day", "7"}};
    StateMap character, ascension, day;
    for (int i = 0; i < 30; ++i) character["setting " + std::to_string(i)] = "value " + std::to_string(i);
    for (int i = 0; i < 10; ++i) ascension["ascension key " + std::to_string(i)] = std::to_string(i * 7);
    for (int i = 0; i < 20; ++i) day["fight.key " + std::to_string(i)] = "some text value";
    writeStateFile("session-" + md5Hex("abc123") + ".state", session);
    writeStateFile("char-Bob.state", character);
    writeStateFile("ascension-Bob-3.state", ascension);
    writeStateFile("day-Bob-3-7.state", day);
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

// The action one save queues, run on a state database (SQLite defaults: every
// statement its own transaction).
void BM_SaveStateDatabaseAction(benchmark::State& st) {
  BenchSession session;
  session.ref.stateVar->set(loadCharacterState(session.ref));
  saveState(session.ref);
  sqlite3* db = nullptr;
  sqlite3_open((session.base + "/bench.sqlite3").c_str(), &db);
  for (auto _ : st) session.last(db);
  sqlite3_close(db);
}
BENCHMARK(BM_SaveStateDatabaseAction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();

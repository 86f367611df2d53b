// The update schedule with an injected clock and fetch: when a run refreshes,
// what it prints, and what the two stamp files hold afterwards.

#include "HardcodedGameStuff/Schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "DataFixtures.h"
#include "GrV/Util.h"
#include "support/FakeGameServer.h"

namespace zv {
namespace {

using test::readWholeFile;

// A fixed whole second, so that the ages worked out from it print as exact numbers.
const UtcTime kNow{1300000000, 0};

// The fraction is subtracted as negative picoseconds, and whole seconds are then borrowed until it
// is no longer negative. For 90061 s and 250000000000 ps before kNow the first step gives
// 1299909939 s and -250000000000 ps, and one borrow gives 1299909938 s and 750000000000 ps.
UtcTime secondsBefore(const UtcTime& t, long long seconds, long long picoseconds = 0) {
  UtcTime result{t.seconds - seconds, -picoseconds};
  while (result.picoseconds < 0) {
    result.picoseconds += 1000000000000LL;
    --result.seconds;
  }
  return result;
}

// Builds the exact text of a stamp file: the printed pair of user agent and time, with no line
// feed after it.
Text stamp(const Text& userAgent, const UtcTime& time) {
  return showValue(std::pair<Text, UtcTime>(userAgent, time));
}

class ScheduleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "cache" / "data");
    run.mirrorBase = "http://mirror.test";
    run.codeHostBase = "http://code.test";
    run.userScriptBase = "http://scripts.test";
    run.faxBotBase = "http://faxbot.test";
    // The trailing slash is required, because file names are appended to this text directly.
    run.dataDirectory = dir.str() + "cache/data/";
    // Takes the place of the network. Addresses below the mirror prefix are answered from the
    // fixture files, and everything else throws.
    run.fetch = [this](const Text& url) -> Text {
      // Some tests run several checks at once, so the list of addresses needs a lock.
      std::lock_guard<std::mutex> hold(mutex);
      // The address is noted before any failure is raised, so the count includes fetches that
      // fail.
      fetched.push_back(url);
      if (failingUrlPart && url.find(*failingUrlPart) != Text::npos) {
        throw std::runtime_error("cannot reach " + url);
      }
      const Text prefix = "http://mirror.test/zorvane/files/data-mirror/";
      auto files = test::mirrorFiles();
      if (url.rfind(prefix, 0) == 0 && files.count(url.substr(prefix.size()))) {
        return files.at(url.substr(prefix.size()));
      }
      throw std::runtime_error("unexpected address " + url);
    };
  }

  // Runs one schedule check at `now` and gives what it printed.
  Text runAt(const UtcTime& now) {
    testing::internal::CaptureStdout();
    // The clock gives the same time on every call, so the age that is printed and the stamps that
    // are written agree exactly.
    checkDataFiles(run, [now] { return now; });
    return testing::internal::GetCapturedStdout();
  }
  Text file(const char* name) const { return readWholeFile(run.dataDirectory + name); }
  bool exists(const char* name) const { return std::filesystem::exists(run.dataDirectory + name); }
  void put(const char* name, const Text& contents) const {
    test::writeWholeFile(run.dataDirectory + name, contents);
  }

  test::TempDir dir;
  DataFileSettings run;
  std::mutex mutex;
  std::vector<Text> fetched;
  // While set, every address containing this text fails, whichever host it belongs to.
  std::optional<Text> failingUrlPart;
};

TEST_F(ScheduleRun, FirstStartDownloadsAndStampsBothFiles) {
  EXPECT_EQ(runAt(kNow), "Downloading data files...\nData files updated.\n");
  // With no stamps at all a run is due at once, and on success both files end up with the same
  // stamp.
  EXPECT_EQ(file(kLastAttemptFile), stamp(zorvaneUserAgent(), kNow));
  EXPECT_EQ(file(kLastUpdateFile), stamp(zorvaneUserAgent(), kNow));
  EXPECT_EQ(fetched.size(), 8u);
  EXPECT_TRUE(exists(kFaxbotMonsterlistFile));
  // Right after, nothing is due.
  EXPECT_EQ(runAt(kNow), "");
  // The second run sees an update zero seconds old and leaves the count at eight.
  EXPECT_EQ(fetched.size(), 8u);
}

TEST_F(ScheduleRun, DecisionTable) {
  const Text self = zorvaneUserAgent();
  const Text other = "zorvane/0.1-old";
  // An update by this same version becomes due at an age of exactly 86400 s. If the last update
  // failed, the last attempt must be at least 7200 s old. A stamp from another version does not
  // hold a run back, however recent it is. The first line shows the age when the update stamp can
  // be read and otherwise says "Downloading".
  struct Case {
    const char* what;
    std::optional<Text> lastUpdate;
    std::optional<Text> lastAttempt;
    Text printed;  // the first line, or "" when nothing happens
  } cases[] = {
      {"update 86399.9 s old", stamp(self, secondsBefore(kNow, 86399, 900000000000LL)),
       std::nullopt, ""},
      {"update 86400 s old", stamp(self, secondsBefore(kNow, 86400)), std::nullopt,
       "Updating data files... [86400s old]\n"},
      {"update with a fraction", stamp(self, secondsBefore(kNow, 90061, 250000000000LL)),
       std::nullopt, "Updating data files... [90061.25s old]\n"},
      {"update of another version, a minute old", stamp(other, secondsBefore(kNow, 60)),
       std::nullopt, "Updating data files... [60s old]\n"},
      {"update failed, attempt 7199 s old", Text("failed"), stamp(self, secondsBefore(kNow, 7199)),
       ""},
      {"update failed, attempt 7200 s old", Text("failed"), stamp(self, secondsBefore(kNow, 7200)),
       "Downloading data files...\n"},
      {"update due, attempt of another version just now", stamp(self, secondsBefore(kNow, 90000)),
       stamp(other, kNow), "Updating data files... [90000s old]\n"},
      {"unreadable update stamp", Text("garbage"), std::nullopt, "Downloading data files...\n"},
      {"stamp with a trailing line feed does not read", stamp(self, kNow) + "\n", std::nullopt,
       "Downloading data files...\n"},
      {"update in the future", stamp(self, UtcTime{kNow.seconds + 100, 0}), std::nullopt, ""},
      {"update far in the past but attempt in the future", stamp(self, secondsBefore(kNow, 90000)),
       stamp(self, UtcTime{kNow.seconds + 100000, 0}), ""},
  };
  for (const Case& c : cases) {
    // A case that refreshes leaves both stamps behind, and they would decide the next case if they
    // stayed.
    std::filesystem::remove(run.dataDirectory + kLastUpdateFile);
    std::filesystem::remove(run.dataDirectory + kLastAttemptFile);
    if (c.lastUpdate) put(kLastUpdateFile, *c.lastUpdate);
    if (c.lastAttempt) put(kLastAttemptFile, *c.lastAttempt);
    fetched.clear();
    Text out = runAt(kNow);
    if (c.printed.empty()) {
      EXPECT_EQ(out, "") << c.what;
      EXPECT_TRUE(fetched.empty()) << c.what;
      // A check that finds nothing due must not leave an attempt stamp, since that could delay a
      // later run.
      EXPECT_EQ(exists(kLastAttemptFile), c.lastAttempt.has_value()) << c.what;
      if (c.lastUpdate) {
        EXPECT_EQ(file(kLastUpdateFile), *c.lastUpdate) << c.what;
      }
    } else {
      EXPECT_EQ(out, c.printed + "Data files updated.\n") << c.what;
      // Whatever was there before, even an unreadable text or another version's stamp, is replaced
      // by the current stamp.
      EXPECT_EQ(file(kLastUpdateFile), stamp(self, kNow)) << c.what;
      EXPECT_EQ(file(kLastAttemptFile), stamp(self, kNow)) << c.what;
    }
  }
}

TEST_F(ScheduleRun, FutureStampIsDueOnlyADayAfterItsTime) {
  const UtcTime future{kNow.seconds + 100, 0};
  put(kLastUpdateFile, stamp(zorvaneUserAgent(), future));
  // The stamp lies 100 s ahead of kNow, so this moment is 86499 s after kNow but only 86399 s
  // after the stamp, one second too early.
  EXPECT_EQ(runAt(UtcTime{future.seconds + 86399, 0}), "");
  EXPECT_EQ(runAt(UtcTime{future.seconds + 86400, 0}),
            "Updating data files... [86400s old]\nData files updated.\n");
}

TEST_F(ScheduleRun, FailureAtTheFourthSource) {
  failingUrlPart = "concoctions.txt";  // mirror and fallback both fail
  Text out = runAt(kNow);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // beginning of the output.
  EXPECT_EQ(out.rfind("Downloading data files...\nload_data_file exception: ", 0), 0u) << out;
  // The final message names the code host, which shows that the mirror was tried first and the
  // fallback failed as well.
  EXPECT_NE(out.find("\nFailed to update data files: cannot reach "
                     "http://code.test/svnroot/ledgerwright/src/data/concoctions.txt\n"),
            Text::npos)
      << out;
  EXPECT_EQ(out.find("Data files updated."), Text::npos);
  // This word does not read as a stamp, so from here on the time of the attempt alone decides when
  // the next run is due.
  EXPECT_EQ(file(kLastUpdateFile), "failed");
  EXPECT_EQ(file(kLastAttemptFile), stamp(zorvaneUserAgent(), kNow));
  // The items file came before the failure and keeps its new content.
  EXPECT_EQ(readRecords(file(kItemsFile))->size(), 2u);
  EXPECT_FALSE(exists(kRecipesFile));
  // This file belongs to a source that was not reached, because the run stops at the first source
  // that fails for good.
  EXPECT_FALSE(exists(kSemiraresFile));

  // Two hours later, with the source back, the next attempt goes through.
  failingUrlPart.reset();
  EXPECT_EQ(runAt(UtcTime{kNow.seconds + 7199, 0}), "");
  // The attempt was stamped at kNow, so the retry becomes due at exactly 7200 s. No age is
  // printed, because the failed update left no time to count from.
  EXPECT_EQ(runAt(UtcTime{kNow.seconds + 7200, 0}),
            "Downloading data files...\nData files updated.\n");
}

TEST_F(ScheduleRun, MissingDataDirectoryReachesTheCaller) {
  run.dataDirectory = dir.str() + "no-such-dir/";
  // Output is captured by hand here because the exception would leave runAt before it could return
  // the text.
  testing::internal::CaptureStdout();
  EXPECT_THROW(checkDataFiles(run, [] { return kNow; }), std::system_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloading data files...\n");
  // The run fails on the missing directory after announcing itself but before the first fetch, so
  // nothing is downloaded that could not be stored.
  EXPECT_TRUE(fetched.empty());
}

TEST_F(ScheduleRun, ConcurrentRunsDownloadOnce) {
  auto plainFetch = run.fetch;
  run.fetch = [plainFetch](const Text& url) {
    // The delay stretches the download to at least 40 ms over its eight fetches, which gives the
    // other threads time to arrive while it is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return plainFetch(url);
  };
  testing::internal::CaptureStdout();
  std::vector<std::thread> runs;
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([this] { checkDataFiles(run, [] { return kNow; }); });
  }
  for (auto& t : runs) t.join();
  Text out = testing::internal::GetCapturedStdout();
  // The output belongs to the whole process, so a second download in any thread would add its
  // lines here.
  EXPECT_EQ(out, "Downloading data files...\nData files updated.\n");
  EXPECT_EQ(fetched.size(), 8u);
}

// A download that hangs holds up only its own run: later runs return at once.
TEST_F(ScheduleRun, RunsDuringAStalledDownloadReturnAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> first{true};
  auto plainFetch = run.fetch;
  run.fetch = [&, plainFetch](const Text& url) {
    // The exchange yields true for exactly one caller. That matters because setting the promise a
    // second time would throw.
    if (first.exchange(false)) {
      started.set_value();
      // The wait comes before the plain fetch, so the stalled run neither holds the fixture's lock
      // nor has noted an address yet.
      released.wait();
    }
    return plainFetch(url);
  };
  testing::internal::CaptureStdout();
  std::thread stalled([this] { checkDataFiles(run, [] { return kNow; }); });
  // The later runs must not start until the first is known to be inside its download, or one of
  // them could become the stalled run.
  started.get_future().wait();
  std::vector<std::future<void>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::async(std::launch::async, [this] { checkDataFiles(run, [] { return kNow; }); }));
  }
  for (auto& run : later) {
    // The limit turns a blocked run into a test failure instead of leaving this loop waiting for
    // it.
    EXPECT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a run waited";
  }
  EXPECT_EQ(fetched.size(), 0u);  // the stalled run's first fetch has not finished
  // The download must be released before the join, which would otherwise never return.
  release.set_value();
  stalled.join();
  // Getting each result rethrows an exception from that run, which being ready alone would not
  // reveal.
  for (auto& run : later) run.get();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloading data files...\nData files updated.\n");
  EXPECT_EQ(fetched.size(), 8u);
}

// With nothing listening anywhere, a start-up run ends at the first source,
// quickly and with one failure line.
TEST_F(ScheduleRun, NoServerAtAllFailsFastAndCleanly) {
  int port;
  {
    // The server exists only long enough to obtain a port that was really in use. After this block
    // nothing listens there, so connections are refused quickly.
    test::FakeGameServer gone;
    port = gone.port();
  }
  const Text nowhere = "http://127.0.0.1:" + std::to_string(port);
  run.mirrorBase = run.codeHostBase = run.userScriptBase = run.faxBotBase = nowhere;
  // With no injected fetch, the run goes through the real network code.
  run.fetch = nullptr;
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  checkDataFiles(run);
  Text out = testing::internal::GetCapturedStdout();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(out.rfind("Downloading data files...\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nload_data_file exception: "), Text::npos) << out;
  size_t failures = 0;
  // Counts the occurrences by continuing the search one character past each hit. Exactly one shows
  // that the run gave up at the first source instead of failing once for each.
  for (size_t at = out.find("Failed to update data files: "); at != Text::npos;
       at = out.find("Failed to update data files: ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << out;
  EXPECT_EQ(file(kLastUpdateFile), "failed");
}

// The same with the built-in `.example` hosts, which do not resolve. Asks the
// system's resolver, so it is not part of the regular run; start it with
// --gtest_also_run_disabled_tests to measure a start-up run without network.
TEST_F(ScheduleRun, DISABLED_DefaultHostsWithoutNetwork) {
  // Only the data directory is replaced, so the hosts and the fetch stay as built in while files
  // still go to the temporary directory.
  DataFileSettings defaults;
  defaults.dataDirectory = run.dataDirectory;
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  checkDataFiles(defaults);
  Text out = testing::internal::GetCapturedStdout();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Printed after the capture has ended, so the measurement and the run's own output reach the
  // terminal.
  std::printf("start-up run without network: %.3f s\n%s", seconds, out.c_str());
  EXPECT_EQ(file(kLastUpdateFile), "failed");
  EXPECT_NE(out.find("Failed to update data files: "), Text::npos);
}

}  // namespace
}  // namespace zv

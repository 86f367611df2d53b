// The text logs end to end: lines are queued on a channel, a log-writer thread
// runs them into files in a temporary directory, and the tests read the files.
#include "Logging/Logging.h"

#include "GrV/Printed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a caller
// that must tell the two apart has to check for existence itself.
std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The stream is a temporary, so it is flushed and closed before the function returns and the bytes
// can be read back at once. Any earlier content is dropped.
void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// "2011-03-05 10:20:30.5 UTC" as a pattern (std::regex ECMAScript).
const char* const kTimeRe = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,12})? UTC)";

// Fixture that owns the log directory, the queue and the thread that drains it. A test queues
// lines through ref_, calls stopWriter() and then reads the files; reading earlier would race with
// the writer, unless it is done from an action on the queue.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal. The resulting name is kept in dir_ because the array dies with
    // this function.
    char pattern[] = "/tmp/zv-logtest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setLogDirectory(dir_);
    channel_ = std::make_shared<Channel<LogAction>>();
    ref_ = makeLogOnlyContext(channel_);
    // The lambda takes its own copy of the channel pointer, so the thread does not reach into the
    // fixture for it.
    writer_ = std::thread([ch = channel_] { runLogWriter(ch); });
  }

  void TearDown() override {
    // The writer has to be gone before the directory is reset and deleted. Lines still queued
    // would otherwise be written while the tree is being removed.
    stopWriter();
    setLogDirectory("");
    fs::remove_all(dir_);
  }

  // Ends the writer after everything queued so far has run.
  void stopWriter() {
    // Makes a second call harmless: most tests stop the writer themselves and TearDown() calls
    // this again. It also covers a SetUp() that failed before the thread was started.
    if (!writer_.joinable()) return;
    // An empty action is the end mark. It goes through the same queue as the lines, so everything
    // put before it has run when join() returns.
    channel_->put(LogAction());
    writer_.join();
  }

  // Returns the lines without their line ends. A missing file gives an empty vector, and a last
  // line without a line end still counts as a line, so use content() where the exact bytes matter.
  std::vector<std::string> lines(const char* file) const {
    std::ifstream in(dir_ + "/" + file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string content(const char* file) const {
    std::ifstream in(dir_ + "/" + file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  // The message part of a debug line (after "[<35 chars>] ").
  static std::string debugMessage(const std::string& line) { return line.size() >= 38 ? line.substr(38) : ""; }

  // Suits single-line messages. The prefix is 1 + 35 + 1 + 1 = 38 characters, and a continuation
  // line has none, so a short one such as "lines" comes back as "" and a longer one would lose its
  // first 38 characters.
  std::vector<std::string> debugMessages() const {
    std::vector<std::string> out;
    for (const auto& line : lines(kDebugLogFile)) out.push_back(debugMessage(line));
    return out;
  }

  std::string dir_;
  LogChannel channel_;
  RefType ref_;
  std::thread writer_;
};

TEST_F(LogTest, DebugLineIsPaddedTimeThenMessageAndMayspanLines) {
  log_debug_msg(ref_, "hello");
  log_debug_msg(ref_, "two\nlines");
  stopWriter();
  auto got = lines(kDebugLogFile);
  // Two messages make three lines, because the line end inside the second one is written as it is.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], MatchesRegex(R"(\[.{35}\] hello)"));
  std::smatch m;
  // The group catches the time without its padding. "2011-03-05 10:20:30.5 UTC" has 25 characters,
  // so ten spaces follow it before the bracket closes. The match holds iterators into got[0],
  // which therefore has to outlive m.
  ASSERT_TRUE(std::regex_match(got[0], m, std::regex(std::string(R"(\[()") + kTimeRe + R"() *\] hello)")));
  EXPECT_LE(m[1].length(), 35);
  EXPECT_EQ(debugMessage(got[1]), "two");
  // The continuation line carries no time or padding of its own, so the raw line is compared here
  // and not its debugMessage().
  EXPECT_EQ(got[2], "lines");
}

TEST_F(LogTest, LogtimeUrlWritesDebugThenTimingLine) {
  logtimeUrl(ref_, "request", Uri::parse("http://game.example/main.php?x=1"));
  stopWriter();
  // One call feeds two files with different texts: the debug line has a fixed prefix, while the
  // timing line starts with the caller's label.
  EXPECT_THAT(debugMessages(), ElementsAre("logtime url: http://game.example/main.php?x=1"));
  EXPECT_THAT(lines(kTimingLogFile), ElementsAre("request: http://game.example/main.php?x=1"));
}

TEST_F(LogTest, NestedIntervalsShowTheProcessWideDepth) {
  // The depth is a counter shared by the whole process, so one left above zero by earlier code
  // would add colons to the lines matched below.
  ASSERT_EQ(intervalDepth.load(), 0);
  // The value of the callable is passed through at each level: inner gives 7, middle hands it on,
  // and the outer callable adds 1, which makes 8.
  int result = logtimeInterval(ref_, "outer", [&] {
    return logtimeInterval(ref_, "middle", [&] { return logtimeInterval(ref_, "inner", [] { return 7; }); }) + 1;
  });
  EXPECT_EQ(result, 8);
  EXPECT_EQ(intervalDepth.load(), 0);
  stopWriter();
  auto timing = lines(kTimingLogFile);
  // Three intervals give a start and an end line each. Depth is shown as colons before the arrow:
  // none for outer, one for middle, two for inner. An end line has the same number of colons as
  // its start line.
  ASSERT_EQ(timing.size(), 6u);
  const std::string t = kTimeRe;
  const std::string ms = R"(\(\s*\d+\.\dms\))";
  EXPECT_TRUE(std::regex_match(timing[0], std::regex("  \\[" + t + " >\\] outer"))) << timing[0];
  EXPECT_TRUE(std::regex_match(timing[1], std::regex("  \\[" + t + " :>\\] middle"))) << timing[1];
  EXPECT_TRUE(std::regex_match(timing[2], std::regex("  \\[" + t + " ::>\\] inner"))) << timing[2];
  EXPECT_TRUE(std::regex_match(timing[3], std::regex("  \\[" + t + " ::<\\] inner " + ms))) << timing[3];
  EXPECT_TRUE(std::regex_match(timing[4], std::regex("  \\[" + t + " :<\\] middle " + ms))) << timing[4];
  EXPECT_TRUE(std::regex_match(timing[5], std::regex("  \\[" + t + " <\\] outer " + ms))) << timing[5];
  auto debug = debugMessages();
  ASSERT_EQ(debug.size(), 6u);
  EXPECT_EQ(debug[0], "logtime interval start: outer");
  // Index 3 is the first end line, after the three starts. Debug lines show no depth and put the
  // elapsed time in square brackets, where the timing log uses round ones.
  EXPECT_TRUE(std::regex_match(debug[3], std::regex(R"(logtime interval end: inner \[\s*\d+\.\dms\])"))) << debug[3];
  // "%7.1f": at least seven characters before "ms".
  EXPECT_THAT(timing[3], MatchesRegex(R"(.*\(.{7}ms\))"));
}

TEST_F(LogTest, FailingIntervalLeavesStartLineOnlyAndPassesTheFailure) {
  // The exception has to reach the caller with its type intact, and the depth has to be taken back
  // on that path too, although no end line is written.
  EXPECT_THROW(logtimeInterval(ref_, "boom", []() -> int { throw std::runtime_error("bad"); }), std::runtime_error);
  EXPECT_EQ(intervalDepth.load(), 0);
  // Shows in the output that the depth was restored. With a depth still at 1 the arrow would be
  // printed as ":>", and the pattern below, which wants a space right before ">", would not match.
  logtimeInterval(ref_, "after", [] {});
  stopWriter();
  auto timing = lines(kTimingLogFile);
  ASSERT_EQ(timing.size(), 3u);
  EXPECT_THAT(timing[0], MatchesRegex(".* >\\] boom"));
  EXPECT_THAT(timing[1], MatchesRegex(".* >\\] after"));  // depth back to 0
  EXPECT_THAT(timing[2], MatchesRegex(".* <\\] after .*"));
}

TEST_F(LogTest, ScriptLogLinesAreTimedAndPrecededByTheirDebugLine) {
  int r = lua_log_line(ref_, "quick", [] { return 5; });
  EXPECT_EQ(r, 5);
  lua_log_line(ref_, "slow", [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  lua_log_line(ref_, "event");
  // A callable that throws leaves neither a script line nor a debug line, which is why both files
  // are expected to hold three lines after four calls.
  EXPECT_THROW(lua_log_line(ref_, "fails", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  stopWriter();
  auto script = lines(kLuaLogFile);
  ASSERT_EQ(script.size(), 3u);
  // The time is rounded to a tenth, so this text stands for a call that took less than 0.05 ms.
  // The form without a callable, used for "event", prints the same zero.
  EXPECT_EQ(script[0], "[     0.0ms] quick");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(script[1], m, std::regex(R"(\[ *(\d+\.\d)ms\] slow)"))) << script[1];
  EXPECT_GE(std::stod(m[1]), 20.0);
  // One opening bracket and eight characters of number put "ms]" at index 9. This holds while the
  // number fits its field, so up to 999999.9 ms.
  EXPECT_EQ(script[1].find("ms]"), 9u);  // "%8.1f" right-aligned in eight characters
  EXPECT_EQ(script[2], "[     0.0ms] event");
  auto debug = debugMessages();
  ASSERT_EQ(debug.size(), 3u);
  // The debug line repeats the finished script line, so both show the same elapsed time and the
  // comparison can be exact.
  EXPECT_EQ(debug[0], "lua-log: " + script[0]);
  EXPECT_EQ(debug[2], "lua-log: " + script[2]);
}

// Elapsed times print exactly as printf's "%8.1f" and "%7.1f" print them,
// ties and wide values included.
TEST_F(LogTest, ElapsedTimesPrintAsPrintfPrintsThem) {
  const LogTime t0 = LogClock::now();
  // The values sit around rounding edges: 49999 ns prints as 0.0, 250000 ns is 0.25 ms, a tie that
  // goes to the even digit and prints as 0.2, and -40000 ns prints as -0.0. 12345678900000 ns is
  // 12345678.9 ms, ten characters, wider than both fields.
  const long long nanoseconds[] = {0,         49999,      50000,        150000,          250000,
                                   350000,    999949999,  1234567890,   12345678900000,  -1500000,
                                   -40000};
  std::vector<std::string> expectedLua, expectedEnd;
  for (long long ns : nanoseconds) {
    // The clock may tick more coarsely than a nanosecond. The expected text is made from the t1
    // that results from the cast, so both sides work from the same rounded time.
    const LogTime t1 = t0 + std::chrono::duration_cast<LogClock::duration>(std::chrono::nanoseconds(ns));
    const double ms = millisBetween(t0, t1);
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "[%8.1fms] x", ms);
    expectedLua.push_back(buffer);
    std::snprintf(buffer, sizeof buffer, "(%7.1fms)", ms);
    expectedEnd.push_back(buffer);
    logdetail::luaLine(ref_, "x", t0, t1);
    // The last argument is the depth. Zero means no colons, so the expected ending can start with
    // "<] y ".
    logdetail::intervalEnd(ref_, "y", t0, t1, 0);
  }
  stopWriter();
  EXPECT_EQ(lines(kLuaLogFile), expectedLua);
  auto timing = lines(kTimingLogFile);
  ASSERT_EQ(timing.size(), expectedEnd.size());
  for (size_t i = 0; i < timing.size(); ++i)
    EXPECT_THAT(timing[i], testing::EndsWith("<] y " + expectedEnd[i])) << nanoseconds[i];
}

// Lines the writer gathers still reach each file whole and in queue order; an
// action that is not a line sees every earlier line written; a file that
// cannot be written loses only its own lines, each reported once.
TEST_F(LogTest, GatheredLinesKeepOrderAndFailEachOnItsOwn) {
  std::promise<void> release;
  // A shared future can be copied, which lets the queued callable hold its own copy and stay
  // copyable itself.
  std::shared_future<void> released = release.get_future().share();
  queueLog(ref_, [released] { released.wait(); });  // everything below queues up
  for (int i = 0; i < 50; ++i) timingLog(ref_, "d" + std::to_string(i), "t" + std::to_string(i));
  std::vector<std::string> seenByAction;
  // Runs on the writer thread and fills a local by reference. That is sound because the local is
  // read after stopWriter() has joined the thread. It sees t0 to t49 but not t50, which is queued
  // later.
  queueLog(ref_, [&] { seenByAction = lines(kTimingLogFile); });
  // The directory "missing" does not exist, so opening this file fails. One such line stands
  // before t50 and one after it, which shows that a failure does not take its neighbours along.
  queueLog(ref_, appendLineAction("missing/x.txt", "lost 1"));
  timingLog(ref_, "d50", "t50");
  queueLog(ref_, appendLineAction("missing/x.txt", "lost 2"));
  // Capturing starts before the writer is let go and ends after it has been joined, since the
  // errors are printed from the writer's side and could otherwise miss the capture.
  testing::internal::CaptureStdout();
  release.set_value();
  stopWriter();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(seenByAction.size(), 50u);
  auto timing = lines(kTimingLogFile);
  ASSERT_EQ(timing.size(), 51u);
  auto debug = debugMessages();
  ASSERT_EQ(debug.size(), 51u);
  for (int i = 0; i <= 50; ++i) {
    EXPECT_EQ(timing[i], "t" + std::to_string(i));
    EXPECT_EQ(debug[i], "d" + std::to_string(i));
  }
  size_t errors = 0;
  for (size_t at = out.find("writelog error: "); at != std::string::npos; at = out.find("writelog error: ", at + 1))
    ++errors;
  EXPECT_EQ(errors, 2u) << out;
}

// A line of a MB or more is written by itself, from its own text, in its
// place among the gathered lines; a failure is reported as for any line.
TEST_F(LogTest, LongLinesGoOutAloneInTheirPlace) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queueLog(ref_, [released] { released.wait(); });
  // 3 << 20 is 3145728 characters, well past the limit of one MB. The accented ending shows that
  // the path for long lines also writes non-ASCII text correctly.
  const Text longLine = Text(3 << 20, 'x') + "caf\xC3\xA9";
  queueLog(ref_, appendLineAction(kTimingLogFile, "before"));
  queueLog(ref_, appendLineAction(kTimingLogFile, longLine));
  queueLog(ref_, appendLineAction("missing/x.txt", longLine));
  queueLog(ref_, appendLineAction(kTimingLogFile, "after"));
  log_debug_msg(ref_, longLine);
  testing::internal::CaptureStdout();
  release.set_value();
  stopWriter();
  const std::string out = testing::internal::GetCapturedStdout();
  auto timing = lines(kTimingLogFile);
  ASSERT_EQ(timing.size(), 3u);
  EXPECT_EQ(timing[0], "before");
  // Compared inside EXPECT_TRUE, so that a failure prints a size and not two strings of 3 MB.
  EXPECT_TRUE(timing[1] == longLine) << timing[1].size() << " bytes";
  EXPECT_EQ(timing[2], "after");
  auto debug = debugMessages();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0] == longLine) << debug[0].size() << " bytes";
  // The first and the last match being the same place means there is at most one error. Both would
  // also be equal if nothing was found, which the next check rules out.
  EXPECT_EQ(out.find("writelog error: "), out.rfind("writelog error: ")) << out.substr(0, 200);
  EXPECT_NE(out.find("writelog error: "), std::string::npos);
}

TEST_F(LogTest, RetrievalLineSitsBetweenStartAndDoneDebugLines) {
  Text page = logRetrieval(ref_, "/main.php[(\"a\",\"1\")]", [] { return Text("page"); });
  EXPECT_EQ(page, "page");
  // A retrieval that throws leaves its start line in the debug log but no done line and no line in
  // the HTTP log, hence the single HTTP line and three debug lines below.
  EXPECT_THROW(logRetrieval(ref_, "/bad.php", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  stopWriter();
  auto http = lines(kHttpLogFile);
  ASSERT_EQ(http.size(), 1u);
  EXPECT_TRUE(std::regex_match(http[0], std::regex(R"(\[ *\d+\.\dms load\] /main\.php\[\("a","1"\)\])")))
      << http[0];
  EXPECT_THAT(debugMessages(), ElementsAre("log-retrieval/start: /main.php[(\"a\",\"1\")]",
                                           "log-retrieval/done: " + http[0], "log-retrieval/start: /bad.php"));
}

TEST_F(LogTest, RequestLogPrintsKeyAndValueAndHidesPasswords) {
  // The three calls cover the printed forms: a Text address is quoted and a Uri is not, no
  // parameters print as Nothing, and an empty form prints as Just []. The debug lines name the
  // address but not the parameters.
  logRetrieveFile(ref_, Text("proxy:http://game.example/main.php"), std::nullopt);
  logRetrieveFile(ref_, Uri::parse("http://game.example/login.php"),
                  FormPairs{{"loginname", "Bob"}, {"password", "secret"}, {"x", "a\"b"}});
  logRetrieveFile(ref_, Uri::parse("/api.php"), FormPairs{});
  stopWriter();
  EXPECT_THAT(lines(kRequestLogFile),
              ElementsAre("\"proxy:http://game.example/main.php\"  Nothing",
                          R"(http://game.example/login.php  Just [("loginname","Bob"),("password",""),("x","a\"b")])",
                          "/api.php  Just []"));
  EXPECT_THAT(debugMessages(), ElementsAre("retrieve file: \"proxy:http://game.example/main.php\"",
                                           "retrieve file: http://game.example/login.php",
                                           "retrieve file: /api.php"));
  // Searches the raw file as well, so a password printed in some other place or shape would also
  // be found.
  EXPECT_EQ(content(kRequestLogFile).find("secret"), std::string::npos);
}

TEST_F(LogTest, TextIsWrittenInTheLocaleCharacterSet) {
  log_debug_msg(ref_, "caf\xC3\xA9");
  stopWriter();
  EXPECT_THAT(content(kDebugLogFile), HasSubstr("] caf\xC3\xA9\n"));
}

TEST_F(LogTest, UnwritableLogsReportEachLostLine) {
  // Has to come before the first line is queued, because the writer is already running and could
  // open a file in the good directory.
  setLogDirectory(dir_ + "/missing");
  testing::internal::CaptureStdout();
  log_debug_msg(ref_, "a");                  // its own handler
  lua_log_line(ref_, "b");                   // debug line + its own handler
  timingLog(ref_, "c", "timing");            // debug line + writelog error
  logRetrieval(ref_, "d", [] {});            // debug, http (writelog), debug
  logRetrieveFile(ref_, Text("e"), std::nullopt);  // debug + writelog error
  stopWriter();
  std::string out = testing::internal::GetCapturedStdout();
  // Counts the console lines that begin with the prefix; the comparison adds 0 or 1 for each line.
  auto count = [&](const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  // The debug lines add up to 1 for a, 1 for b, 1 for c, 2 for d and 1 for e, so 6. The three
  // writelog errors are the timing line of c, the HTTP line of d and the request line of e.
  EXPECT_EQ(count("log_debug_msg error:"), 6u) << out;
  EXPECT_EQ(count("lua_log_line error:"), 1u) << out;
  EXPECT_EQ(count("writelog error: "), 3u) << out;
  EXPECT_THAT(out, HasSubstr("log_debug_msg error:" + dir_));  // no space after the colon
}

TEST_F(LogTest, WritesAreAppendedNeverTruncated) {
  { std::ofstream(dir_ + "/" + kTimingLogFile) << "old line\n"; }
  timingLog(ref_, "d", "new line");
  stopWriter();
  EXPECT_THAT(lines(kTimingLogFile), ElementsAre("old line", "new line"));
}

TEST_F(LogTest, WritersNeverWaitAndQueuedLinesRunInOrderOnceUnblocked) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the writer until release is set. A log call that waited for the writer would therefore
  // never come back from the loop below.
  queueLog(ref_, [released] { released.wait(); });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    log_debug_msg(ref_, "line " + std::to_string(i));
    timingLog(ref_, "t", "timing " + std::to_string(i));
    lua_log_line(ref_, "lua " + std::to_string(i));
  }
  auto queuedIn = std::chrono::steady_clock::now() - start;
  EXPECT_LT(queuedIn, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(dir_ + "/" + kDebugLogFile));  // the writer is still blocked
  release.set_value();
  stopWriter();
  auto timing = lines(kTimingLogFile);
  ASSERT_EQ(timing.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(timing[i], "timing " + std::to_string(i));
  auto debug = debugMessages();
  // Each round queues three debug lines: its own message, the one from timingLog and the one from
  // lua_log_line. Round 2 thus fills indexes 6, 7 and 8, and 200 rounds give 600.
  ASSERT_EQ(debug.size(), 600u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(debug[3 * i], "line " + std::to_string(i));
    EXPECT_EQ(debug[3 * i + 1], "t");
    EXPECT_THAT(debug[3 * i + 2], StartsWith("lua-log: ["));
    EXPECT_THAT(debug[3 * i + 2], testing::EndsWith("ms] lua " + std::to_string(i)));
  }
}

TEST_F(LogTest, ManyThreadsLoseNoLineAndMixNone) {
  const int threads = 8, perThread = 2500;
  const std::string filler(200, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other names
    // are captured by reference and outlive the threads, which are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        std::string id = std::to_string(t) + "/" + std::to_string(i);
        log_debug_msg(ref_, "msg " + id + " " + filler);
        timingLog(ref_, "d " + id, "tl " + id);
      }
    });
  }
  // The producers have to finish before the end mark is queued; lines put after it would not be
  // written.
  for (auto& w : writers) w.join();
  stopWriter();
  std::set<std::string> seen;
  size_t debugCount = 0;
  for (const auto& line : lines(kDebugLogFile)) {
    std::string m = debugMessage(line);
    // Skips the "d ..." lines that timingLog also puts in the debug log.
    if (m.rfind("msg ", 0) != 0) continue;
    ++debugCount;
    // For "msg 3/17 " plus the filler, the space after the id is at index 8, so the length has to
    // be 8 + 1 + 200 = 209. A line cut short or joined with another has a different length.
    ASSERT_EQ(m.size(), m.find(' ', 4) + 1 + filler.size()) << "torn line: " << line;
    seen.insert(m.substr(4, m.find(' ', 4) - 4));
  }
  EXPECT_EQ(debugCount, size_t(threads * perThread));
  // As many distinct ids as lines means that no line was written twice in place of a lost one.
  EXPECT_EQ(seen.size(), size_t(threads * perThread));
  auto timing = lines(kTimingLogFile);
  EXPECT_EQ(timing.size(), size_t(threads * perThread));
  EXPECT_EQ(std::set<std::string>(timing.begin(), timing.end()).size(), size_t(threads * perThread));
  // Each thread's own lines keep their order.
  std::vector<int> next(threads, 0);
  for (const auto& line : timing) {
    // "tl 3/17" without its first three characters is "3/17", and stoi stops at the slash, which
    // gives thread 3. The number after the slash is that thread's own counter.
    int t = std::stoi(line.substr(3));
    int i = std::stoi(line.substr(line.find('/') + 1));
    ASSERT_EQ(i, next[t]++) << line;
  }
}

// A log that ends in a piece of a line (a crash or a full disk cut its last
// write) is cut back to its last whole line before anything is appended, and
// the console says how many bytes went.
TEST_F(LogTest, AppendingToALogEndingInACutLineCutsThePieceFirst) {
  stopWriter();
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // once "new\n" is appended
    std::string console;
  } cases[] = {
      {"whole lines", "a\nb\n", "a\nb\nnew\n", ""},
      {"empty", "", "new\n", ""},
      {"a piece after lines", "a\nb\n(\"cut", "a\nb\nnew\n", "ended in a cut line: 5 bytes removed"},
      {"only a piece", "no line end", "new\n", "ended in a cut line: 11 bytes removed"},
      {"a long piece", "a\n" + std::string(10000, 'x'), "a\nnew\n", "ended in a cut line: 10000 bytes removed"},
  };
  for (const Case& c : cases) {
    // The same path serves all cases, because writeTextFile() replaces whatever the case before
    // left there.
    const std::string path = dir_ + "/cut.txt";
    writeTextFile(path, c.before);
    testing::internal::CaptureStdout();
    appendWholeLine(path, "new\n");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(readTextFile(path), c.after) << c.name;
    if (c.console.empty())
      EXPECT_EQ(console, "") << c.name;
    else
      EXPECT_THAT(console, HasSubstr(c.console)) << c.name;
  }
}

// A write the disk does not take whole is taken back: the log keeps only
// whole lines, and the failure is reported. (A file size limit stands in for a
// full disk; it is set in a child process.)
TEST_F(LogTest, AWriteCutShortIsTakenBack) {
  // fork() copies just the calling thread, so the writer is ended first and cannot leave the child
  // with a lock that nobody will release.
  stopWriter();
  const std::string path = dir_ + "/full.txt";
  writeTextFile(path, "kept\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process. When it is ignored, the write past the limit fails
    // with an error that appendWholeLine can turn into an exception.
    signal(SIGXFSZ, SIG_IGN);
    // The file already holds 5 bytes, so 95 of the 301 new ones fit under the limit. Those 95 are
    // the piece that has to be removed again.
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    try {
      appendWholeLine(path, std::string(300, 'y') + "\n");
      code = 2;  // no failure: wrong
    } catch (const std::system_error&) {
      code = 0;
    }
    // _exit skips destructors, exit handlers and buffered output. A child that returned normally
    // would go on into the fixture's TearDown() and delete the directory the parent still uses.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readTextFile(path), "kept\n");
}

// Two processes append large records to one log at once, through either way
// a line is written: every record reads back whole, none torn or lost.
TEST_F(LogTest, TwoProcessesAppendingToOneLogTearNoLine) {
  stopWriter();  // no writer thread while the children are forked
  const int perProcess = 150;
  // Records grow from 70000 to 75513 fill characters and use one letter per process, so their
  // lengths differ within a process and a mix of two records matches no expected line.
  auto record = [](int process, int i) {
    return "record " + std::to_string(process) + "/" + std::to_string(i) + " " +
           std::string(70000 + 37 * i, static_cast<char>('a' + process)) + " end";
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& line)> append;
  } cases[] = {
      {"a whole-line append", [](const std::string& path, const std::string& line) {
         appendWholeLine(path, line + "\n");
       }},
      {"a text-log action", [](const std::string& path, const std::string& line) {
         // The action takes a name relative to the log directory, so the path is reduced to its
         // file name. The final pair of parentheses runs it right here in the child, without the
         // channel.
         appendLineAction(fs::path(path).filename().string(), line)();
       }},
  };
  for (const Case& c : cases) {
    // The position in the array gives each case a file of its own, shared-0.txt and shared-1.txt.
    const std::string path = dir_ + "/shared-" + std::to_string(&c - cases) + ".txt";
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        try {
          // Nothing may be thrown out of the child's branch, or the copy of the test program would
          // carry on with the parent's work. A failure becomes exit code 1, which the parent
          // checks.
          for (int i = 0; i < perProcess; ++i) c.append(path, record(process, i));
        } catch (...) {
          _exit(1);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    }
    std::ifstream in(path, std::ios::binary);
    std::set<std::string> expected;
    for (int process = 0; process < 2; ++process)
      for (int i = 0; i < perProcess; ++i) expected.insert(record(process, i));
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
      ASSERT_EQ(expected.count(line), 1u) << c.name << ": torn line " << count << " of size " << line.size();
      // Taking the record out of the set makes a second copy of it fail the check above, and
      // whatever remains at the end was lost.
      expected.erase(line);
    }
    EXPECT_EQ(count, size_t(2 * perProcess)) << c.name;
    EXPECT_TRUE(expected.empty()) << c.name;
  }
}

// Logs are private: a new log is readable by its owner only, whatever the umask.
TEST_F(LogTest, NewLogsAreReadableByTheirOwnerOnly) {
  // With a mask of zero nothing is filtered, so the 0600 found below has to come from the code
  // that creates the files. The mask belongs to the whole process and so covers the writer thread;
  // it is put back once the files exist.
  const mode_t saved = ::umask(0);
  log_debug_msg(ref_, "a");
  logRetrieval(ref_, "b", [] {});
  stopWriter();
  appendWholeLine(dir_ + "/detailed.txt", "line\n");
  ::umask(saved);
  for (const char* file : {kDebugLogFile, kHttpLogFile, "detailed.txt"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_ + "/" + file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

// The text logs stay open between lines, yet a log the player removes is
// written anew within about a second.
TEST_F(LogTest, ARemovedTextLogIsCreatedAgain) {
  log_debug_msg(ref_, "before");
  // Queued as an action, so the file is removed on the writer thread after "before" is written,
  // not while that line is still waiting.
  queueLog(ref_, [this] { fs::remove(dir_ + "/" + kDebugLogFile); });
  // Sleeps on the writer thread for a little more than the second within which a removed log is
  // noticed. Without the pause, "after" could still go to the deleted file.
  queueLog(ref_, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); });
  log_debug_msg(ref_, "after");
  stopWriter();
  EXPECT_THAT(debugMessages(), ElementsAre("after"));
}

TEST(MillisBetween, IsExactToTheClockResolution) {
  struct Case {
    long long nanos;
    double ms;
  } cases[] = {{0, 0.0}, {1500000, 1.5}, {1, 0.000001}, {-2500000, -2.5}, {86400000000000LL, 86400000.0}};
  // A base this large shows up lost precision: near 1300000000 seconds a double has steps of about
  // 238 ns, so turning each time into seconds before subtracting would lose the 1 ns case.
  LogTime base = LogTime(std::chrono::seconds(1300000000));
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(millisBetween(base, base + std::chrono::nanoseconds(c.nanos)), c.ms) << c.nanos;
  }
  // The second member counts in units of a millionth of a millionth of a second: 250000000000 of
  // them are 250 ms, which with the whole second makes 1250. One unit is 1e-9 ms.
  EXPECT_DOUBLE_EQ(millisBetween(UtcTime{10, 0}, UtcTime{11, 250000000000}), 1250.0);
  EXPECT_DOUBLE_EQ(millisBetween(UtcTime{10, 1}, UtcTime{10, 2}), 1e-9);
}

// Any name holding "password" in any letter case is a password field; a
// value holding the word is not.
TEST(MaskPasswords, EmptiesTheValuesOfEveryPasswordField) {
  struct Case {
    const char* name;
    bool password;
  } cases[] = {
      {"password", true},         {"Password", true},   {"PASSWORD", true},
      {"newpassword", true},      {"oldpassword", true}, {"confirm_Password", true},
      {"passwordhint", true},     {"pass", false},      {"passwd", false},
      {"pwd", false},             {"", false},          {"pass word", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPasswordField(c.name), c.password) << c.name;
    // The second pair has the word as its value and has to survive, since the name alone decides.
    Params masked = maskPasswords(FormPairs{{c.name, "s3cret"}, {"a", "password"}});
    EXPECT_EQ(masked, Params(FormPairs{{c.name, c.password ? "" : "s3cret"}, {"a", "password"}}))
        << c.name;
    Text printed;
    printMaskedPairs(printed, FormPairs{{c.name, "s3cret"}});
    // Printing with masking has to give the same text as masking a copy and printing that, so the
    // two routes cannot drift apart.
    EXPECT_EQ(printed, showValue(*maskPasswords(FormPairs{{c.name, "s3cret"}}))) << c.name;
  }
  // No form stays no form and does not become an empty one; the request log prints the two
  // differently.
  EXPECT_EQ(maskPasswords(std::nullopt), std::nullopt);
}

// Log lines show a few KB of a form at most and say how much they left out;
// a form under the limit prints exactly as a printed value.
TEST(PrintedPairsForLog, CutsLongFormsWithANoteOfWhatWasLeftOut) {
  const FormPairs small{{"a", "1"}, {"newPassword", "hunter2"}, {"q", "x\"y"}};
  EXPECT_EQ(printedPairsForLog(small), showValue(*maskPasswords(small)));
  EXPECT_EQ(printedParamsForLog(small), "Just " + showValue(*maskPasswords(small)));
  EXPECT_EQ(printedParamsForLog(std::nullopt), "Nothing");
  EXPECT_EQ(printedPairsForLog({}), "[]");

  const Text huge(32 * 1024 * 1024, 'v');
  const Text accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // four two-byte characters
  struct Case {
    const char* name;
    FormPairs pairs;
    // Counts characters of names and values, without quotes or brackets: the pair tail and 12345
    // adds 4 + 5 = 9, and a password field adds the 8 of its name and nothing for its value. Zero
    // means that the exact number is not checked.
    size_t leftOut;
  } cases[] = {
      {"one huge value", {{"body", huge}}, huge.size() - (kLogPairsLimit - 9)},
      {"huge value then more pairs", {{"body", huge}, {"tail", "12345"}},
       huge.size() - (kLogPairsLimit - 9) + 9},
      {"many small pairs", FormPairs(2000, {"k", "v"}), 0},  // left out counted below
      {"password after the cut is not counted", {{"body", huge}, {"password", "secret"}},
       huge.size() - (kLogPairsLimit - 9) + 8},
  };
  for (const Case& c : cases) {
    const Text printed = printedPairsForLog(c.pairs);
    // The extra 100 characters leave room for the closing note, which comes on top of the limit.
    EXPECT_LT(printed.size(), kLogPairsLimit + 100) << c.name;
    EXPECT_THAT(printed, testing::EndsWith(" more characters left out)")) << c.name;
    EXPECT_THAT(printed, testing::Not(HasSubstr("secret"))) << c.name;
    if (c.leftOut > 0) {
      EXPECT_THAT(printed, HasSubstr("... (" + std::to_string(c.leftOut) + " more")) << c.name;
    }
  }
  // The cut never splits a character: it falls inside the first accent here,
  // so all four are left out, counted as characters.
  const Text cutInAccents = printedPairsForLog({{"body", Text(kLogPairsLimit - 10, 'v') + accents}});
  // A value gets kLogPairsLimit - 9 bytes here, as in the cases above. The v characters take all
  // but one of them, and an accent needs two.
  EXPECT_THAT(cutInAccents, testing::EndsWith("v... (4 more characters left out)"));
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// A password in a query is left out wherever the URI is logged or shown, by
// the same rule as form pairs; the rest of the URI stays as it was.
TEST(UriForLog, PasswordQueryValuesAreLeftOut) {
  // Names are decoded for the comparison but printed as they came: pass%77ord counts as password
  // and keeps its escape. The equals sign, the fragment and a bare name such as x stay in place.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/main.php", "/main.php"},
      {"/main.php?a=1&b=2", "/main.php?a=1&b=2"},
      {"/account.php?password=hunter2", "/account.php?password="},
      {"/account.php?name=x&newPassword=s3cret&z=1", "/account.php?name=x&newPassword=&z=1"},
      {"/account.php?pass%77ord=s3cret", "/account.php?pass%77ord="},
      {"/account.php?confirm_PASSWORD=a&password=&x", "/account.php?confirm_PASSWORD=&password=&x"},
      {"/a.php?password=p#frag", "/a.php?password=#frag"},
      {"/a.php?passwd=p", "/a.php?passwd=p"},
      {"http://game.example/login.php?loginname=Z&password=pw", "http://game.example/login.php?loginname=Z&password="},
  };
  for (const auto& [uri, logged] : cases) EXPECT_EQ(uriForLog(Uri::parse(uri)), logged) << uri;
}

}  // namespace
}  // namespace zv

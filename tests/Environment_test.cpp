// Version texts, start-up environment, message boxes and file replacement.

#include "HardcodedGameStuff/Environment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "DataFixtures.h"
#include "GrV/Util.h"
#include "support/FakeGameServer.h"

namespace zv {
namespace {

using test::readWholeFile;
using test::TempDir;

// The build's own version has to satisfy the rule applied to fetched texts: nothing in it is
// stripped and it does not turn into "?".
TEST(VersionText, CurrentVersionIsVAndTheBuildVersion) {
  EXPECT_EQ(currentVersion(), "v" + zorvaneVersion());
  EXPECT_EQ(checkVersionText(currentVersion()), currentVersion());
}

// White space is dropped first, wherever it stands, and the rest is then judged: a small v, at
// least one more permitted character, at most 100 characters in total. Text that breaks the rule
// gives "?" instead of an exception.
TEST(VersionText, CheckTable) {
  const Text hundred = "v" + Text(99, '1');
  struct Case {
    Text input;
    Text expected;
  } cases[] = {
      {"v1.2-release\n", "v1.2-release"},
      {"  v1.2-release \r\n", "v1.2-release"},
      {"v1.2 -release", "v1.2-release"},           // a space inside joins the halves
      {"\tv1.\v2\f", "v1.2"},
      {"v1\u00A02", "v12"},                           // no-break space
      {"v1\u20092\u30003", "v123"},                   // Unicode space separators
      {"V1.2", "?"},                                  // capital V
      {"v", "?"},                                     // nothing after the v
      {"", "?"},
      {"v1_2", "?"},
      {"v1.2é", "?"},
      {"<html><body>404 Not Found</body></html>", "?"},
      {hundred, hundred},                             // exactly 100 characters
      {hundred + "2", "?"},                           // 101
      {hundred + " \n", hundred},                     // white space does not count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkVersionText(c.input), c.expected) << showValue(c.input);
  }
}

// Two calls must produce two requests, so an answer kept from the first call would fail here.
TEST(VersionText, LatestVersionFetchesTheFileEveryTime) {
  test::FakeGameServer server;
  server.serve("/zorvane/latest-version", test::FakeAnswer::page("v9.9-beta\n"));
  EXPECT_EQ(latestVersion(server.baseUrl()), "v9.9-beta");
  EXPECT_EQ(latestVersion(server.baseUrl()), "v9.9-beta");
  auto requests = server.requestsFor("/zorvane/latest-version");
  // Stops the test when the count is wrong, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("User-Agent"), zorvaneUserAgent());
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

// A server that answers with an error gives "?", whereas a server that cannot be reached makes the
// call throw, as the next test shows.
TEST(VersionText, LatestVersionOfAnErrorPageIsQuestionMark) {
  test::FakeGameServer server;  // answers 404 with a page
  EXPECT_EQ(latestVersion(server.baseUrl()), "?");
}

TEST(VersionText, LatestVersionWithoutAServerThrows) {
  // Declared outside the block so that the number outlives the server; by the time it is used the
  // server has been destroyed.
  int port;
  {
    test::FakeGameServer gone;
    port = gone.port();
  }
  EXPECT_ANY_THROW(latestVersion("http://127.0.0.1:" + std::to_string(port)));
}

TEST(PlatformName, IsMacosx) { EXPECT_EQ(platformName(), "macosx"); }

// The working directory and the SIGPIPE action belong to the whole process, so both are saved
// first and put back at the end. The checks between are EXPECTs, which let the restoring lines run
// even after a mismatch.
TEST(StartupEnv, IgnoresSigpipeAndMovesToResources) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_directories(dir.path() / "Resources");
  const auto before = std::filesystem::current_path();
  struct sigaction old {};
  // With a null new action, sigaction just reports the current one.
  sigaction(SIGPIPE, nullptr, &old);

  // The argument is the executable's directory, and the directory entered is its sibling: from bin
  // to Resources beside it.
  enterStartupEnv((dir.path() / "bin").string());
  // The system reports the working directory with links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(std::filesystem::current_path(),
            std::filesystem::canonical(dir.path() / "Resources"));
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  std::filesystem::current_path(before);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(StartupEnv, MissingResourcesFailsAndStaysPut) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  const auto before = std::filesystem::current_path();
  EXPECT_THROW(enterStartupEnv((dir.path() / "bin").string()), std::system_error);
  EXPECT_EQ(std::filesystem::current_path(), before);
}

// The comparison is on text, so the directory must come back exactly as the parent of the link's
// target, without a trailing slash.
TEST(StartupEnv, ExecutableDirectoryHoldsThisTest) {
  Text dir = executableDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::read_symlink("/proc/self/exe")));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").parent_path().string(), dir);
}

// --- message boxes ---

const Text kMarker = "<div style='overflow: auto'><center><table";
const Text kEnd = "</body></html>";

// The expected form when the page has a place for the message. The message is pasted in as it is,
// so a case with special characters must pass it already escaped.
Text box(const Text& colour, const Text& message) {
  return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
         "</pre></td></tr></table></center>";
}
// The expected form when no place is found: no table around it and, in the cases below, put in
// front of the whole page.
Text plain(const Text& colour, const Text& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

// The box goes before the last marker that has text before it and at least one character between
// it and a later end. In "<a>", marker, "1", marker, end, the second marker touches the end, so
// the first is used: the text after it is "1" plus the second marker.
TEST(PageMessage, PlacementTable) {
  struct Case {
    const char* what;
    Text page;
    Text expected;
  } cases[] = {
      {"one marker", "<html>" + kMarker + "x" + kEnd,
       "<html>" + box("red", "oops") + "<br>" + kMarker + "x" + kEnd},
      {"two markers: before the second", "<a>" + kMarker + "1" + kMarker + "2" + kEnd + "\n",
       "<a>" + kMarker + "1" + box("red", "oops") + "<br>" + kMarker + "2" + kEnd + "\n"},
      {"line feeds anywhere", "a\nb" + kMarker + "\nc\n" + kEnd + "\ntail",
       "a\nb" + box("red", "oops") + "<br>" + kMarker + "\nc\n" + kEnd + "\ntail"},
      {"second marker right before the end: the first one",
       "<a>" + kMarker + "1" + kMarker + kEnd,
       "<a>" + box("red", "oops") + "<br>" + kMarker + "1" + kMarker + kEnd},
      {"no marker", "<html><body>hi" + kEnd, plain("red", "oops") + "<html><body>hi" + kEnd},
      {"marker at the very start", kMarker + "x" + kEnd, plain("red", "oops") + kMarker + "x" + kEnd},
      {"end only before the marker", "<a>" + kEnd + kMarker + "x",
       plain("red", "oops") + "<a>" + kEnd + kMarker + "x"},
      {"nothing between marker and end", "<a>" + kMarker + kEnd,
       plain("red", "oops") + "<a>" + kMarker + kEnd},
      {"empty page", "", plain("red", "oops")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addErrorMessage("oops", c.page), c.expected) << c.what;
  }
}

TEST(PageMessage, AgreesWithThePatternItStandsFor) {
  // Marker and end hold no characters special to a pattern, so they can be joined in unquoted. The
  // greedy first group is what selects the last usable marker. In the third page the last marker
  // touches the end, so group one is just "x" and group three is "y", an end and a marker.
  const Text pattern = "^(.+)(" + kMarker + ")(.+)(" + kEnd + ")(.*)$";
  const Text pages[] = {
      "<a>" + kMarker + "1" + kMarker + "2" + kEnd + "\n" + kEnd + "z",
      "x\n" + kMarker + "\n\n" + kEnd + "\n" + kMarker + "q" + kEnd,
      "x" + kMarker + "y" + kEnd + kMarker + kEnd,
  };
  for (const Text& page : pages) {
    auto matches = matchGroups(pattern, page);
    ASSERT_EQ(matches.size(), 1u);
    ASSERT_EQ(matches[0].size(), 5u);
    const auto& g = matches[0];
    // The five groups joined must give back the entire page, line feeds included, with the box and
    // "<br>" slipped in between the first and second.
    EXPECT_EQ(addPageMessage("blue", "m", page), g[0] + box("blue", "m") + "<br>" + g[1] + g[2] + g[3] + g[4]);
  }
}

// Escaping is the caller's task with addPageMessage; addErrorMessage does it itself, as the next
// test checks.
TEST(PageMessage, ColourAndMessageGoInUnescaped) {
  EXPECT_EQ(addPageMessage("#00ff00", "<b>bold</b> & \"q\"", "page"),
            "<pre style=\"color: #00ff00\"><b>bold</b> & \"q\"</pre>page");
}

// An error box shows its text as it reads: a Lua message naming '<eof>', or a
// whole page an intercept handed back, is text in the box, not markup.
TEST(PageMessage, ErrorBoxTextIsEscaped) {
  // Angle brackets, ampersands and double quotes are replaced, single quotes stay. Each character
  // is escaped once: "<" becomes "&lt;", and its ampersand must not be escaped again into
  // "&amp;lt;".
  const std::vector<std::pair<Text, Text>> cases = {
      {"plain message", "plain message"},
      {"[string \"x\"]:1: unexpected symbol near '<eof>'",
       "[string &quot;x&quot;]:1: unexpected symbol near '&lt;eof&gt;'"},
      {"<html><body>a & b</body></html>", "&lt;html&gt;&lt;body&gt;a &amp; b&lt;/body&gt;&lt;/html&gt;"},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(addErrorMessage(message, "p"), "<pre style=\"color: red\">" + shown + "</pre>p") << message;
  }
}

// --- file replacement ---

bool hasTempFiles(const TempDir& dir) {
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test. Targets in these tests must therefore not have names beginning with "temp-file".
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("temp-file", 0) == 0) return true;
  }
  return false;
}

TEST(WriteFileViaTemp, WritesContentsAndOneLineFeed) {
  TempDir dir;
  const Text target = dir.str() + "state-file";
  // Empty contents still give a file of one byte, the line feed. The second write replaces that
  // file and does not append to it.
  writeFileViaTemp(target, dir.str(), "");
  EXPECT_EQ(readWholeFile(target), "\n");
  writeFileViaTemp(target, dir.str(), "fromList [(\"a\",\"b\")]");
  EXPECT_EQ(readWholeFile(target), "fromList [(\"a\",\"b\")]\n");
  EXPECT_FALSE(hasTempFiles(dir));
}

// The old file has mode 0644, and an ordinary creation with mode 0666 under umask 022 would give
// 0644 as well. Finding 0600 shows that neither the old file nor the umask decides the mode.
TEST(WriteFileViaTemp, TargetIsOwnerOnly) {
  TempDir dir;
  const Text target = dir.str() + "f";
  test::writeWholeFile(target, "old");
  chmod(target.c_str(), 0644);
  mode_t old = umask(022);
  writeFileViaTemp(target, dir.str(), "new");
  // The umask is process-wide, so it is restored before the ASSERT that could leave the test
  // early.
  umask(old);
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WriteFileViaTemp, WholeFileVariantAddsNothing) {
  TempDir dir;
  writeWholeFileViaTemp(dir.str() + "c", dir.str(), "[]");
  EXPECT_EQ(readWholeFile(dir.str() + "c"), "[]");
}

TEST(WriteFileViaTemp, FailureLeavesTargetUntouched) {
  TempDir dir;
  const Text target = dir.str() + "f";
  test::writeWholeFile(target, "old");
  // The second argument is where the temporary file is made. That directory does not exist, so the
  // call fails before the target is touched.
  EXPECT_THROW(writeFileViaTemp(target, dir.str() + "missing/", "new"), std::system_error);
  EXPECT_EQ(readWholeFile(target), "old");
  // The rename fails (the target is a non-empty directory): the temporary file goes.
  std::filesystem::create_directories(dir.path() / "busy" / "inner");
  EXPECT_THROW(writeFileViaTemp(dir.str() + "busy", dir.str(), "x"), std::system_error);
  EXPECT_FALSE(hasTempFiles(dir));
}

TEST(WriteFileViaTemp, ReaderNeverSeesAPartialFile) {
  TempDir dir;
  const Text target = dir.str() + "state";
  const Text small(3000, 'a');
  const Text large(200000, 'b');
  // The target must exist before the reader starts, since every read is expected to find one of
  // the two full texts.
  writeFileViaTemp(target, dir.str(), small);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      Text seen = readWholeFile(target);
      if (seen != small + "\n" && seen != large + "\n") ++bad;
      ++reads;
    }
  });
  std::thread writer([&] {
    // Even rounds write the large text and odd rounds the small one, so the size changes with
    // every replacement.
    for (int i = 0; i < 300; ++i) writeFileViaTemp(target, dir.str(), i % 2 ? small : large);
  });
  writer.join();
  // Set after the writer has finished, so that the reader goes on reading for as long as files are
  // being replaced.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single read, the count of bad ones would be zero and prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(hasTempFiles(dir));
}

TEST(WriteFileViaTemp, TwoWritersEachWriteTheirOwnTemporaryFile) {
  TempDir dir;
  const Text target = dir.str() + "state";
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The letter number is captured by value because the loop goes on changing it while the
    // threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) writeFileViaTemp(target, dir.str(), Text(1000, char('a' + w)));
    });
  }
  for (auto& t : writers) t.join();
  Text last = readWholeFile(target);
  // 1000 letters and the line feed. Any of the four writers may come last, but its one letter must
  // fill the whole file.
  ASSERT_EQ(last.size(), 1001u);
  EXPECT_EQ(last, Text(1000, last[0]) + "\n");
  EXPECT_FALSE(hasTempFiles(dir));
}

// What an interrupted writer leaves behind goes at start-up; nothing else does.
TEST(LeftoverTempFiles, OnlyTheWritersOwnFilesAreRemoved) {
  TempDir dir;
  namespace fs = std::filesystem;
  // A name must both begin with "temp-file" and end in ".tmp"; nothing is needed in between.
  // "temp-file9.tmp.bak" fails on the ending, "my-temp-file1.tmp" on the beginning.
  const struct {
    const char* name;
    bool removed;
  } files[] = {
      {"temp-file123456.tmp", true},   {"temp-file.tmp", true},
      {"temp-file9.tmp.bak", false},   {"my-temp-file1.tmp", false},
      {"temp-file7.txt", false},       {"char-Bob.state", false},
      {"temp-file42.tmp.state", false},
  };
  for (const auto& f : files) test::writeWholeFile(dir.str() + f.name, "x");
  // This directory and the link below have matching names but are not regular files, so they must
  // stay and are not counted.
  fs::create_directories(dir.path() / "temp-file5.tmp" / "inner");
  fs::create_symlink(dir.path() / "char-Bob.state", dir.path() / "temp-file8.tmp");

  EXPECT_EQ(removeLeftoverTempFiles(dir.str()), 2);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::exists(dir.path() / "temp-file5.tmp" / "inner"));
  // Asks about the link itself, whereas exists would follow it to the state file.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "temp-file8.tmp"));
  EXPECT_EQ(readWholeFile(dir.str() + "char-Bob.state"), "x");

  // Without a trailing slash, and for a directory that is not there.
  test::writeWholeFile(dir.str() + "temp-file1.tmp", "x");
  // The first call has already removed the other two, so the count is 1. A missing directory
  // counts as empty and does not throw.
  EXPECT_EQ(removeLeftoverTempFiles(dir.path().string()), 1);
  EXPECT_EQ(removeLeftoverTempFiles(dir.str() + "missing/"), 0);
}

}  // namespace
}  // namespace zv

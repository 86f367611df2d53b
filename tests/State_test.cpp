// The state model: stateset dispatch, cell operations, state files.
#include "State/Model.h"

#include <chrono>
#include <clocale>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GrV/Printed.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// The day map holds two keys that start with "fight." (fight.hp and the bare prefix itself) and
// three near misses: Fight.x differs in case, fight has no dot, turn is unrelated. The reset test
// depends on this split, so keep both kinds when changing the sample.
GameState sampleState() {
  GameState s;
  s.request = {{"r", "1"}};
  s.session = {{"character", "Zorvak"}, {"pwd", "abc"}};
  s.character = {{"run automation scripts", "yes"}};
  s.ascension = {{"path", "none"}};
  s.day = {{"fight.hp", "10"}, {"Fight.x", "1"}, {"fight", "2"}, {"turn", "3"}, {"fight.", "4"}};
  return s;
}

TEST(StateCellTest, GetSetUnsetByStatesetName) {
  StateCell cell(sampleState());
  // A copy by value, not a view into the cell, so it still shows the starting state after the cell
  // has been changed.
  const GameState before = *cell.get();
  for (std::string_view name : kStatesetNames) {
    Text set(name);
    SCOPED_TRACE(set);
    // The value carries the set's name, so "v-day" turning up under another name would show that
    // two names lead to one map.
    setState(cell, set, "k", "v-" + set);
    EXPECT_EQ(getState(cell, set, "k"), "v-" + set);
    GameState expected = before;
    // The assignment goes through the result of statesetByName into `expected` itself, which makes
    // the whole-state comparison below cover the untouched sets too.
    statesetByName(expected, set)["k"] = "v-" + set;
    EXPECT_EQ(*cell.get(), expected);  // only the named set changed
    unsetState(cell, set, "k");
    EXPECT_EQ(*cell.get(), before);
    unsetState(cell, set, "k");  // not there: no change, no error
    EXPECT_EQ(*cell.get(), before);
    EXPECT_EQ(getState(cell, set, "k"), std::nullopt);
  }
  // An empty text is a value like another: it must come back as "" and not as the nullopt that
  // stands for a missing key.
  setState(cell, "session", "pwd", "");
  EXPECT_EQ(getState(cell, "session", "pwd"), "");
}

TEST(StateCellTest, Failures) {
  // A cell built without a state holds nothing. Reading, writing, unsetting and resetting must
  // then raise UserError, and the last check makes sure that a refused write did not create a
  // state on the way.
  StateCell empty;
  EXPECT_THROW(getState(empty, "day", "k"), UserError);
  EXPECT_THROW(setState(empty, "day", "k", "v"), UserError);
  EXPECT_THROW(unsetState(empty, "day", "k"), UserError);
  EXPECT_THROW(resetFightState(empty), UserError);
  EXPECT_FALSE(empty.get().has_value());

  StateCell cell(sampleState());
  // Set names match exactly: no other case, no plural, no surrounding space, no empty name.
  // "fight" is a key of the sample's day map, but that does not make it a stateset.
  for (const char* bad : {"Day", "fight", "", "days", " day"}) {
    EXPECT_THROW(getState(cell, bad, "turn"), UserError) << bad;
    EXPECT_THROW(setState(cell, bad, "turn", "9"), UserError) << bad;
    EXPECT_THROW(unsetState(cell, bad, "turn"), UserError) << bad;
  }
  // The refused writes used the existing key turn with "9", so a write that reached the day map
  // before the name was rejected would show here.
  EXPECT_EQ(*cell.get(), sampleState());
}

TEST(StateCellTest, ResetFightStateKeepsAllButFightKeys) {
  StateCell cell(sampleState());
  resetFightState(cell);
  GameState expected = sampleState();
  // Of the five day keys, fight.hp and "fight." go and three stay. A key made of the prefix alone
  // counts as a fight key; the comparison is case-sensitive and needs the dot.
  expected.day = {{"Fight.x", "1"}, {"fight", "2"}, {"turn", "3"}};
  EXPECT_EQ(*cell.get(), expected);
}

// The parser is lenient before the map and strict after it: leading blanks and line feeds are
// skipped, but after the closing bracket it takes nothing or exactly one line feed. A space, a
// carriage return or a second map there makes the whole text unreadable.
TEST(StateFileTextTest, OneTrailingLineFeedAtMost) {
  const Text map = R"(fromList [("a","1")])";
  struct Case {
    const char* name;
    Text text;
    bool reads;
  } cases[] = {
      {"no line feed", map, true},
      {"one line feed", map + "\n", true},
      {"two line feeds", map + "\n\n", false},
      {"trailing space", map + " ", false},
      {"space then line feed", map + " \n", false},
      {"carriage return and line feed", map + "\r\n", false},
      {"leading whitespace", "  \n" + map + "\n", true},
      {"a second map", map + map, false},
      {"empty text", "", false},
      {"only a line feed", "\n", false},
      {"no map", "\"a\"\n", false},
      {"truncated", R"x(fromList [("a","1")")x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unreadable text gives an empty result here rather than an exception; readStateFile, tested
    // below, turns the same condition into a UserError.
    auto result = parseStateFileText(c.text);
    EXPECT_EQ(result.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*result, (StateMap{{"a", "1"}}));
    }
  }
}

// Whether a kept entry may answer for a file goes by the file's stamp alone:
// an entry counts while the stamp is the one it was made with, and one is
// made only where a stamp vouches for the content: after the program's own
// write, or after a read of a settled file. A read of a file changed moments
// ago is never kept: another writer may change it again within the same clock
// tick, leaving the very same stamp.
TEST(StateFileCacheTest, AnEntryCountsOnlyWhereItsStampVouchesForIt) {
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  const Text path = "/state/char-Bob.state";
  const StateMap map = {{"a", "1"}};
  const Text printed = "fromList [(\"a\",\"1\")]\n";
  struct Case {
    const char* what;
    bool ownWrite;         // else a read of `content`
    int secondsOld;        // since the file's last change
    Text content;
    bool changedSince;     // the stamp when asked is another one
    bool answers;
  } cases[] = {
      {"own write just now", true, 0, printed, false, true},
      {"own write, changed since", true, 0, printed, true, false},
      {"own write over 1 MiB", true, 0, Text(2 << 20, 'x'), false, false},
      {"read of a settled file", false, 60, printed, false, true},
      {"read of a settled file, changed since", false, 60, printed, true, false},
      {"read of a file changed just now, same stamp", false, 0, printed, false, false},
      {"read of a file changed two seconds ago, same stamp", false, 2, printed, false, false},
      {"read of a settled file with a character above 127", false, 60, "fromList [(\"a\",\"\xc3\xa9\")]\n", false,
       false},
      {"read of a settled file over 1 MiB", false, 60, Text(2 << 20, 'x'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateFileCache cache;
    FileStamp made;
    made.device = 1;
    made.inode = 7;
    made.size = static_cast<long long>(c.content.size());
    made.modifiedNs = made.changedNs = now - c.secondsOld * 1000000000LL;
    if (c.ownWrite) {
      cache.wrote(path, made, map);
    } else {
      cache.read(path, made, c.content, map);
    }
    FileStamp asked = made;
    if (c.changedSince) asked.changedNs += 1;
    EXPECT_EQ(cache.holds(path, asked, map), c.answers ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(cache.mapFor(path, asked), c.answers ? std::optional<StateMap>(map) : std::nullopt);
    EXPECT_EQ(cache.size(), c.answers ? 1u : 0u);
  }
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-state-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    setenv("ZORVANE_DIRECTORY", base.c_str(), 1);
  }
  void TearDown() override {
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(base);
    unsetenv("ZORVANE_DIRECTORY");
  }
  fs::path statePath(const Text& name) const { return fs::path(base) / "state" / name; }
  void writeRaw(const Text& name, const Text& content) {
    fs::create_directories(fs::path(base) / "state");
    std::ofstream(statePath(name), std::ios::binary) << content;
  }
  Text readRaw(const Text& name) const {
    std::ifstream in(statePath(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Text base;
  StateFileCache cache;  // what the program's runtime would keep
};

TEST_F(StateFileTest, MissingFileGivesEmptyMapAndCreatesNothing) {
  // The notice on the console is part of the behaviour, so it is captured and compared word for
  // word.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(readStateFile("char-Nobody.state").empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "State file char-Nobody.state does not already exist.\n");
  EXPECT_FALSE(fs::exists(statePath("char-Nobody.state")));
}

TEST_F(StateFileTest, WritesThePrintedMapAndOneLineFeed) {
  writeStateFile("empty.state", {});
  EXPECT_EQ(readRaw("empty.state"), "fromList []\n");
  // The keys go in as b, a and come out as a, b: the printed map is in key order, so equal maps
  // give equal bytes.
  writeStateFile("day-Bob-3-7.state", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(readRaw("day-Bob-3-7.state"), "fromList [(\"a\",\"1\"),(\"b\",\"2\")]\n");
  // A write replaces the whole map. Were it merged with the file, a and b would still be there
  // beside c.
  writeStateFile("day-Bob-3-7.state", {{"c", "3"}});
  EXPECT_EQ(readStateFile("day-Bob-3-7.state"), (StateMap{{"c", "3"}}));
  // Nothing but the target is left in the state directory.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(base) / "state")) {
    (void)entry;
    ++entries;
  }
  // Three writes went to two names, so two entries are right; a temporary file left over from a
  // write would make a third.
  EXPECT_EQ(entries, 2u);
}

TEST_F(StateFileTest, AwkwardKeysAndValuesSurviveAWriteAndARead) {
  const StateMap map = {
      {"quote\"d", "back\\slash"},
      {"line\nfeed", "tab\there\r\n"},
      {"caf\u00e9", "\u00fcber \u20ac \U0001F600"},
      {"\u00e91", "digit after a decimal escape"},
      {"", "empty key"},
      {"empty value", ""},
      {Text("nul\0byte", 8), "\x01\x7f"},
      {"fromList [(\"x\",\"y\")]", "looks like a map"},
  };
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(setlocale(LC_CTYPE, locale), nullptr);
    writeStateFile("awkward.state", map);
    Text raw = readRaw("awkward.state");
    // Looped as unsigned char: where plain char is signed, a byte above 127 would be negative and
    // pass the comparison.
    for (unsigned char c : raw) EXPECT_LT(c, 128) << "state files are plain ASCII";
    EXPECT_EQ(readStateFile("awkward.state"), map);
  }
  // The locale belongs to the whole process, so it is put back to "C", the one a C++ program
  // starts in, for the tests that follow.
  setlocale(LC_CTYPE, "C");
}

TEST_F(StateFileTest, RereadTableOfFileEndings) {
  const Text map = R"(fromList [("a","1")])";
  struct Case {
    const char* name;
    Text content;
    bool reads;
  } cases[] = {
      {"no line feed", map, true},
      {"one line feed", map + "\n", true},
      {"two line feeds", map + "\n\n", false},
      {"trailing space", map + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four cases share one file name, so each read must also notice that the content was
    // replaced. The lengths are 20, 21, 22 and 21 bytes, different from one case to the next.
    writeRaw("ending.state", c.content);
    if (c.reads) {
      EXPECT_EQ(readStateFile("ending.state"), (StateMap{{"a", "1"}}));
    } else {
      EXPECT_THROW(readStateFile("ending.state"), UserError);
    }
    EXPECT_EQ(readRaw("ending.state"), c.content);  // the read never changes the file
  }
}

TEST_F(StateFileTest, DamagedFileFailsLoudlyAndIsKept) {
  const Text damaged[] = {
      "fromList [(\"a\",\"1\"),(\"b\"",            // cut off mid-write
      "",                                           // emptied
      "fromList [(\"a\",1)]\n",                    // a number where a text belongs
      Text("fromList [(\"a\",\"\xff\")]\n"),        // a byte no locale text has
      "fromList [(\"a\",\"1\")]\nfromList []\n",   // two maps
  };
  // Under a UTF-8 locale and under the C locale alike.
  for (const char* locale : {"C.UTF-8", "C"}) {
  ASSERT_NE(setlocale(LC_CTYPE, locale), nullptr);
  for (const Text& content : damaged) {
    SCOPED_TRACE(Text(locale) + ": " + content);
    writeRaw("char-Zorvak.state", content);
    try {
      readStateFile("char-Zorvak.state", &cache);
      ADD_FAILURE() << "expected a failure";
    } catch (const UserError& e) {
      EXPECT_NE(Text(e.what()).find("char-Zorvak.state"), Text::npos) << e.what();
    }
    EXPECT_EQ(readRaw("char-Zorvak.state"), content);
  }
  }
  setlocale(LC_CTYPE, "C");
}

TEST_F(StateFileTest, NamesThatLeaveTheStateDirectoryAreRefused) {
  // The last name is 8 characters with a NUL after "char-a". Handed to the system as a C string it
  // would end there and lead to another file, which the check for "char-a" below looks for.
  const Text names[] = {"char-../../escape.state", "char-a/b.state", "..", "", Text("char-a\0b", 8)};
  for (const Text& name : names) {
    SCOPED_TRACE(name);
    EXPECT_THROW(writeStateFile(name, {{"a", "1"}}), UserError);
    EXPECT_THROW(readStateFile(name), UserError);
  }
  EXPECT_FALSE(fs::exists(fs::path(base) / "escape.state"));
  EXPECT_FALSE(fs::exists(fs::path(base) / "state" / "char-a"));
  // Spaces and characters above 127 in a character name are fine.
  writeStateFile("char-Some B\u00f6dy.state", {{"a", "1"}});
  EXPECT_EQ(readStateFile("char-Some B\u00f6dy.state"), (StateMap{{"a", "1"}}));
}

TEST_F(StateFileTest, OtherInputFailuresAreRaised) {
  // A directory under the file's name exists but cannot be read as a file. Such input failures
  // come as std::system_error, apart from the UserError for content that does not parse.
  fs::create_directories(statePath("dir.state"));
  EXPECT_THROW(readStateFile("dir.state"), std::system_error);
  // Root can read a file whatever its permission bits say, so the locked case would not fail
  // there.
  if (geteuid() != 0) {
    writeRaw("locked.state", "fromList []\n");
    fs::permissions(statePath("locked.state"), fs::perms::none);
    EXPECT_THROW(readStateFile("locked.state"), std::system_error);
  }
}

// Lowers the process's file-size limit while it lives, so that writing past
// `bytes` into any file fails (EFBIG; SIGXFSZ ignored). Binds root too.
// Files are remembered between reads, but a file changed behind the
// program's back (by the player, another program, a script's own writer)
// must read as it now is, and a save must not take it for unchanged.
TEST_F(StateFileTest, ChangesByOtherWritersAreSeenThroughTheCache) {
  const StateMap mine = {{"turn", "1"}};
  const Text minePrinted = "fromList [(\"turn\",\"1\")]\n";
  const Text other = "fromList [(\"turn\",\"2\")]\n";  // same length
  auto setTimes = [&](const Text& name, time_t secondsAgo) {
    struct timespec times[2] = {{time(nullptr) - secondsAgo, 0}, {time(nullptr) - secondsAgo, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, statePath(name).c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void(const Text& name)> arrange;  // the file exists, read or written by the program
    std::function<void(const Text& name)> change;
    std::optional<StateMap> expected;               // absent: the file is gone
  } cases[] = {
      {"rewritten in place later, same length",
       [&](const Text& name) { writeStateFile(name, mine, &cache); },
       [&](const Text& name) {
         writeRaw(name, other);
         setTimes(name, -5);
       },
       StateMap{{"turn", "2"}}},
      {"replaced by another file through a rename",
       [&](const Text& name) { writeStateFile(name, mine, &cache); },
       [&](const Text& name) {
         writeRaw(name + ".new", other);
         fs::rename(statePath(name + ".new"), statePath(name));
       },
       StateMap{{"turn", "2"}}},
      {"grown in place",
       [&](const Text& name) { writeStateFile(name, mine, &cache); },
       [&](const Text& name) { writeRaw(name, "fromList [(\"turn\",\"22\")]\n"); },
       StateMap{{"turn", "22"}}},
      // Writes through another directory are not reported for the state directory.
      {"rewritten through a second name in another directory",
       [&](const Text& name) {
         writeRaw(name, minePrinted);
         fs::create_hard_link(statePath(name), fs::path(base) / ("second-" + name));
       },
       [&](const Text& name) { std::ofstream(fs::path(base) / ("second-" + name), std::ios::binary) << other; },
       StateMap{{"turn", "2"}}},
      {"a link whose target is rewritten",
       [&](const Text& name) {
         std::ofstream(fs::path(base) / ("target-" + name), std::ios::binary) << minePrinted;
         fs::create_directories(fs::path(base) / "state");
         fs::create_symlink(fs::path(base) / ("target-" + name), statePath(name));
       },
       [&](const Text& name) { std::ofstream(fs::path(base) / ("target-" + name), std::ios::binary) << other; },
       StateMap{{"turn", "2"}}},
      {"removed",
       [&](const Text& name) { writeStateFile(name, mine, &cache); },
       [&](const Text& name) { fs::remove(statePath(name)); },
       std::nullopt},
      {"a file the player just wrote, rewritten at once, same length",
       [&](const Text& name) {
         writeRaw(name, minePrinted);
         EXPECT_EQ(readStateFile(name, &cache), mine);
       },
       [&](const Text& name) { writeRaw(name, other); },
       StateMap{{"turn", "2"}}},
      {"an old file, read, then rewritten in place",
       [&](const Text& name) {
         writeRaw(name, minePrinted);
         setTimes(name, 60);
         EXPECT_EQ(readStateFile(name, &cache), mine);
       },
       [&](const Text& name) { writeRaw(name, other); },
       StateMap{{"turn", "2"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Text name = "day-Bob-3-" + std::to_string(++n) + ".state";
    c.arrange(name);
    EXPECT_EQ(readStateFile(name, &cache), mine);
    EXPECT_TRUE(stateFileHolds(name, mine, &cache));
    c.change(name);
    testing::internal::CaptureStdout();
    StateMap now = readStateFile(name, &cache);
    Text console = testing::internal::GetCapturedStdout();
    if (c.expected) {
      EXPECT_EQ(now, *c.expected);
      EXPECT_FALSE(stateFileHolds(name, mine, &cache));
      // A save of the program's own map puts it back.
      EXPECT_TRUE(writeStateFileUnlessHeld(name, mine, &cache));
      EXPECT_EQ(readRaw(name), minePrinted);
    } else {
      EXPECT_TRUE(now.empty());
      EXPECT_EQ(console, "State file " + name + " does not already exist.\n");
      EXPECT_FALSE(stateFileHolds(name, mine, &cache));
    }
  }
}

// A file that reads as the map but is not written the way the program writes
// it (extra spaces, no line feed) is rewritten by a save, cached or not.
TEST_F(StateFileTest, ASaveRewritesAFileThatOnlyReadsAsItsMap) {
  for (const Text& content : {Text("fromList  [(\"a\",\"1\")]\n"), Text("fromList [(\"a\",\"1\")]")}) {
    SCOPED_TRACE(content);
    writeRaw("char-Bob.state", content);
    struct timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, statePath("char-Bob.state").c_str(), old, 0), 0);
    EXPECT_EQ(readStateFile("char-Bob.state", &cache), (StateMap{{"a", "1"}}));
    EXPECT_FALSE(stateFileHolds("char-Bob.state", {{"a", "1"}}, &cache));
    EXPECT_TRUE(writeStateFileUnlessHeld("char-Bob.state", {{"a", "1"}}, &cache));
    EXPECT_EQ(readRaw("char-Bob.state"), "fromList [(\"a\",\"1\")]\n");
    EXPECT_FALSE(writeStateFileUnlessHeld("char-Bob.state", {{"a", "1"}}, &cache));
  }
}

// The program keeps the state directory it made; one removed while it runs
// reads as holding no files and is made again by the next write.
TEST_F(StateFileTest, AStateDirectoryRemovedMeanwhileIsMadeAgain) {
  writeStateFile("char-Bob.state", {{"a", "1"}}, &cache);
  fs::remove_all(fs::path(base) / "state");
  writeStateFile("char-Bob.state", {{"a", "2"}}, &cache);
  EXPECT_EQ(readRaw("char-Bob.state"), "fromList [(\"a\",\"2\")]\n");

  fs::remove_all(fs::path(base) / "state");
  EXPECT_TRUE(readStateFile("char-Bob.state", &cache).empty());
  EXPECT_FALSE(stateFileHolds("char-Bob.state", {{"a", "2"}}, &cache));
  EXPECT_TRUE(writeStateFileUnlessHeld("char-Bob.state", {{"a", "3"}}, &cache));
  EXPECT_EQ(readRaw("char-Bob.state"), "fromList [(\"a\",\"3\")]\n");
}

// The limit holds for the whole process and not just for the state writer, so keep the object's
// life to the one write that should fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // Has to come before the limit is lowered: by default SIGXFSZ ends the process, while an
    // ignored one lets the write return an error.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    // Only the soft limit goes down. A lowered hard limit could not be raised again by an ordinary
    // user, and the destructor would fail to restore it.
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the steps in reverse: the limit first, then the signal handler, so the low limit is
  // never in force with the default handler.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t previousHandler_;
};

TEST_F(StateFileTest, FailedWriteLeavesTheOldFile) {
  const fs::path target = statePath("char-Zorvak.state");
  struct Case {
    const char* name;
    bool targetIsADirectory;  // else the write is cut short by the file-size limit
  } cases[] = {
      {"the temporary file cannot be written whole", false},
      {"the rename fails: a directory holds the target's name", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeStateFile("char-Zorvak.state", {{"a", "1"}}, &cache);
    if (c.targetIsADirectory) {
      fs::remove(target);
      fs::create_directories(target / "inner");
    }
    {
      std::optional<FileSizeLimit> limit;
      if (!c.targetIsADirectory) limit.emplace(4);
      EXPECT_THROW(writeStateFile("char-Zorvak.state", {{"a", "2"}}, &cache), std::system_error);
    }
    if (c.targetIsADirectory) {
      EXPECT_TRUE(fs::is_directory(target / "inner"));
      fs::remove_all(target);
    } else {
      EXPECT_EQ(readStateFile("char-Zorvak.state", &cache), (StateMap{{"a", "1"}}));
    }
    for (const auto& entry : fs::directory_iterator(fs::path(base) / "state")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("temp-file"))
          << "left behind: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace zv

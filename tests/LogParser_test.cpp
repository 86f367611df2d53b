// The detailed-log reader, the turn summary and the log viewer page, over
// lines built by the page-load record's own writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "LogParser/LogParser.h"
#include "Logging/Compression.h"
#include "Logging/PageLoad.h"
#include "proxy/OwnPages.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const char* const kForest = "The Spooky Forest";
const char* const kPantry = "The Haunted Pantry";

// One page load, the unit the test logs are built from. The defaults describe a request for
// adventure 15 whose last place matches it, so a case sets only the fields it is about. turns is a
// JSON value and not an integer, because one case stores it as a string.
struct Load {
  nlohmann::ordered_json turns = 0;
  Text requested = "/adventure.php?snarfblat=15";
  Params params;
  Text placeName = kForest;
  Text placeLink = "adventure.php?snarfblat=15";
  Text page = "<html>page</html>";
};

// Builds the nesting the parser looks into: turnsthisrun and lastadv both sit inside the "status"
// object, with an empty inventory beside it. A test that needs a broken or partial status writes
// the JSON by hand instead.
Text statusText(const Load& load) {
  nlohmann::ordered_json status = {
      {"status", {{"turnsthisrun", load.turns},
                  {"lastadv", {{"name", load.placeName}, {"link", load.placeLink}}}}},
      {"inventory", nlohmann::ordered_json::object()}};
  return status.dump();
}

Text lineOf(const Load& load) {
  LogItem item;
  // 1299320430 seconds is 2011-03-05 10:20:30 UTC, the text the progress line test expects.
  item.time = ZonedTime{1299320430, 0, 0, "UTC"};
  item.statusBefore = statusText(load);
  item.sessionId = "0123456789abcdef0123456789abcdef";
  item.requestedUrl = Uri::parse(load.requested);
  item.parameters = load.params;
  // Requested and retrieved address are the same, as for a load without a redirect.
  item.retrievedUrl = Uri::parse(load.requested);
  item.pageText = load.page;
  return detailedLogLine(item);
}

// Puts a line feed after every line, the last one included, so the parser must not take the end of
// the text for one more, empty line; an empty line is a parse failure.
Text logOf(const std::vector<Load>& loads) {
  Text text;
  for (const Load& load : loads) text += lineOf(load) + "\n";
  return text;
}

// parseLog with its console lines swallowed.
std::vector<Text> summary(const Text& log) {
  ::testing::internal::CaptureStdout();
  std::vector<Text> lines = parseLog(log);
  ::testing::internal::GetCapturedStdout();
  return lines;
}

// Builds a load from the values that decide the summary. turns is the counter stored with the
// page, before the turn is spent, so a place visited at counter 4 is reported as turn 5. The
// default name and link belong together; a case for another place has to pass both.
Load at(long long turns, Text requested, Text name = kForest,
        Text link = "adventure.php?snarfblat=15") {
  Load load;
  load.turns = turns;
  load.requested = std::move(requested);
  load.placeName = std::move(name);
  load.placeLink = std::move(link);
  return load;
}

TEST(LogParserTest, AnEmptyLogPrintsOnlyTheHiddenCityRow) {
  ::testing::internal::CaptureStdout();
  std::vector<Text> lines = parseLog("");
  // The Hidden City row is in the places table before any entry adds one, which is why it is
  // printed even when zero lines were parsed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "parsed length OK: 0\nlastadvstuff:\n  (/hiddencity.php,\"The Hidden City\")\n");
  EXPECT_THAT(lines, IsEmpty());
}

TEST(LogParserTest, PrintsAProgressLinePerLogLine) {
  ::testing::internal::CaptureStdout();
  parseLog(lineOf(at(5, "/adventure.php?snarfblat=15")));
  // The line number counts from 1 and the other values are printed as optional ones, hence "Just"
  // before the turn counter, the address and the time.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("(1,Just 5,Just /adventure.php?snarfblat=15,Just 2011-03-05 10:20:30 UTC)\n"
                        "parsed length OK: 1\n"));
}

// Loads with the same turn counter form a run, and a run is credited to one place once a later
// counter shows that its turn is over. That is why the cases end with a load at a higher counter,
// whose own run is dropped. With counters 0, 1, 2 and 3, the first two at the forest and the third
// at the pantry, turns 1 and 2 merge into "[1-2]" and the pantry gets "[3]".
TEST(LogParserTest, SummarisesRunsOfTurnsByPlace) {
  struct Case {
    const char* name;
    std::vector<Load> loads;
    std::vector<Text> lines;
  } cases[] = {
      {"one value of turns only: the run still going on is dropped",
       {at(0, "/adventure.php?snarfblat=15"), at(0, "/fight.php")}, {}},
      {"two turns at one place, one at another",
       {at(0, "/adventure.php?snarfblat=15"), at(1, "/adventure.php?snarfblat=15"),
        at(2, "/adventure.php?snarfblat=16", kPantry, "adventure.php?snarfblat=16"),
        at(3, "/main.php")},
       {"[1-2] The Spooky Forest", "[3] The Haunted Pantry"}},
      {"fight and choice pages are skipped when walking back through a run",
       {at(4, "/adventure.php?snarfblat=15"), at(4, "/fight.php"), at(4, "/choice.php"),
        at(5, "/main.php")},
       {"[5] The Spooky Forest"}},
      {"a run of non-turn pages only yields nothing",
       {at(1, "/charpane.php"), at(1, "/api.php"), at(2, "/adventure.php?snarfblat=15"),
        at(3, "/main.php")},
       {"[3] The Spooky Forest"}},
      {"the number is read from the start of the value; snarfblat wins over adv",
       {at(0, "/adventure.php?snarfblat=15abc&adv=16"), at(1, "/main.php")},
       {"[1] The Spooky Forest"}},
      {"adv is used without snarfblat",
       {at(0, "/adventure.php?adv=16", kPantry, "adventure.php?snarfblat=16"), at(1, "/main.php")},
       {"[1] The Haunted Pantry"}},
      {"an adventure without a number and main.php are unnamed places",
       {at(0, "/adventure.php"), at(1, "/adventure.php"), at(2, "/main.php"), at(3, "/main.php")},
       {"[1-2] /adventure.php ???    Nothing -- ???", "[3] /main.php ???    Nothing -- ???"}},
      {"the hidden city is known without a place of its own",
       {at(0, "/hiddencity.php"), at(1, "/main.php")}, {"[1] The Hidden City"}},
      {"an earlier row of the same path wins over the hidden city",
       {at(0, "/hiddencity.php", "Lost City", "hiddencity.php?which=3"), at(1, "/main.php")},
       {"[1] Lost City"}},
      {"other paths match on the path alone",
       {at(0, "/shore.php", "The Shore", "shore.php?x=1"), at(1, "/main.php")}, {"[1] The Shore"}},
      {"turns given as a string of digits",
       {at(0, "/adventure.php?snarfblat=15"), Load(at(1, "/main.php"))}, {"[1] The Spooky Forest"}},
  };
  // Case 10 is the last one in the table, the one about strings of digits. at() takes only
  // integers, so the counters are replaced here; inserting a case before it means changing this
  // index.
  cases[10].loads[0].turns = "0";
  cases[10].loads[1].turns = "1";
  for (const Case& c : cases) {
    EXPECT_EQ(summary(logOf(c.loads)), c.lines) << c.name;
  }
}

// The address alone has no adventure number, so the pantry can only be found if snarfblat is taken
// from the posted form. The place's link carries the same 16 in its query, which makes the two
// match.
TEST(LogParserTest, FormPairsTakePartInTheAdventureNumber) {
  Load posted = at(0, "/adventure.php");
  posted.params = FormPairs{{"snarfblat", "16"}};
  posted.placeName = kPantry;
  posted.placeLink = "adventure.php?snarfblat=16";
  EXPECT_THAT(summary(logOf({posted, at(1, "/main.php")})), ElementsAre("[1] The Haunted Pantry"));
}

// A line that can be read but is no use for the summary gives nullopt and not an exception, so one
// such line doesn't end the whole parse. Damaged status JSON is treated differently: it throws, as
// the next test shows.
TEST(LogParserTest, EntriesWithMissingValuesOrAFightInProgressAreDropped) {
  Load fight = at(0, "/adventure.php?snarfblat=15");
  // The page text alone makes this entry unusable; the status, addresses and parameters are those
  // of a complete line.
  fight.page = "no|in a fight";
  // A line without "retrieved url" (and without a place at all) is dropped too.
  const Text status = showValue(R"({"status":{"turnsthisrun":0}})");
  const Text noRetrieved = showValue(std::vector<std::pair<Text, Text>>{
      {"time", "2011-03-05 10:20:30 UTC"}, {"status", status},
      {"requested url", "/adventure.php?snarfblat=15"}, {"parameters", "Nothing"},
      {"page text", showValue("x")}});
  // All the fields are there, but the parameters are not a printed form. That drops the entry and
  // raises no LogParseError.
  const Text badParameters = showValue(std::vector<std::pair<Text, Text>>{
      {"status", status}, {"requested url", "/a.php"}, {"parameters", "[oops"},
      {"retrieved url", "/a.php"}, {"page text", showValue("x")}});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parseLogEntry(1, lineOf(fight)), std::nullopt);
  EXPECT_EQ(parseLogEntry(2, noRetrieved), std::nullopt);
  EXPECT_EQ(parseLogEntry(3, badParameters), std::nullopt);
  // A list of pairs without any of the expected keys is well-formed, so it is dropped too.
  EXPECT_EQ(parseLogEntry(4, showValue(std::vector<std::pair<Text, Text>>{{"type", "x"}})),
            std::nullopt);
  ::testing::internal::GetCapturedStdout();
}

TEST(LogParserTest, ALogThatIsNotWhatTheWriterWritesFailsWithTheLineNumber) {
  Load noPlace = at(0, "/adventure.php?snarfblat=15");
  const Text good = lineOf(noPlace);
  // Writes a line with only a status and a requested address. The fields that are left out would
  // merely drop the entry, so a failure here shows that the status is checked before the entry is
  // found incomplete.
  auto withStatus = [](const Text& status) {
    return showValue(std::vector<std::pair<Text, Text>>{{"status", showValue(status)},
                                                        {"requested url", "/a.php"}});
  };
  struct Case {
    const char* name;
    Text line;
  } cases[] = {
      {"not a list of pairs", "garbage"},
      {"an empty line", ""},
      {"a cut line", good.substr(0, good.size() / 2)},
      {"status no JSON", withStatus("not json")},
      {"status without its object", withStatus(R"({"inventory":{}})")},
      {"no turnsthisrun", withStatus(R"({"status":{}})")},
      {"turnsthisrun a word", withStatus(R"({"status":{"turnsthisrun":"many"}})")},
      {"turnsthisrun a list", withStatus(R"({"status":{"turnsthisrun":[1]}})")},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    try {
      // The bad line stands between two good ones, so the message must hold the position of the
      // failing line and not the first line or the total. The middle position also shows that an
      // empty line inside the log is an error, although a line feed at the very end is not.
      parseLog(good + "\n" + c.line + "\n" + good + "\n");
      // Reached only when parseLog returns normally. Without it a case that stopped throwing would
      // pass unnoticed.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const LogParseError& e) {
      EXPECT_THAT(e.what(), HasSubstr("line 2")) << c.name;
    }
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(LogParserTest, AMalformedPlaceFailsOnlyAnOtherwiseCompleteEntry) {
  Load badPlace = at(0, "/adventure.php?snarfblat=15");
  const Text statusWithoutPlace = R"({"status":{"turnsthisrun":0}})";
  Text complete = lineOf(badPlace);
  // A status is printed twice on its way into a line: once as a text value and once more as part
  // of the list of pairs. The search text and the replacement therefore both go through showValue
  // twice, or the quotes would not be escaped as they are in the line.
  const Text original = showValue(statusText(badPlace));
  // If the status were not found, find would return npos and replace would throw
  // std::out_of_range, so the test can't go on with an unchanged line.
  complete.replace(complete.find(showValue(original)), showValue(original).size(),
                   showValue(showValue(statusWithoutPlace)));
  ::testing::internal::CaptureStdout();
  // The same status without lastadv did no harm in the dropped entry of the earlier test. Here
  // every other field is present, so the place is needed and its absence is an error.
  EXPECT_THROW(parseLogEntry(1, complete), LogParseError);
  // Here a place is present but its link can't be parsed, because the bracket that opens an
  // address literal is never closed.
  Load unparsableLink = at(0, "/adventure.php?snarfblat=15", "X", "http://[broken");
  EXPECT_THROW(parseLog(lineOf(unparsableLink)), LogParseError);
  ::testing::internal::GetCapturedStdout();
}

// snarfblat is looked up before adv whatever their order in the query, and the first of several
// equal names counts. The number may follow a space, carry a sign and be followed by other text,
// so " -7x" gives -7. A snarfblat without a number ends the search: "snarfblat=abc&adv=3" gives
// nothing and not 3.
TEST(LogParserTest, AdventureIdReadsTheFirstUsableNumber) {
  struct Case {
    const char* uri;
    FormPairs pairs;
    std::optional<long long> id;
  } cases[] = {
      {"/adventure.php?snarfblat=15", {}, 15},
      {"/adventure.php?adv=16&snarfblat=15", {}, 15},
      {"/adventure.php?adv=16", {}, 16},
      {"/adventure.php", {{"snarfblat", " -7x"}}, -7},
      {"/adventure.php?snarfblat=abc&adv=3", {}, std::nullopt},
      {"/adventure.php?other=1", {}, std::nullopt},
      {"/adventure.php", {}, std::nullopt},
      {"/adventure.php?snarfblat=1&snarfblat=2", {}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adventureId(Uri::parse(c.uri), c.pairs), c.id) << c.uri;
  }
}

// A relative link is placed under "/" and its dot segments are removed; a ".." that would climb
// above the root is dropped, so "../x/./y.php" becomes "/x/y.php". A link with its own scheme
// comes back unchanged, dots included, while one that starts with "//" keeps its host and has its
// path cleaned.
TEST(LogParserTest, PlaceLinksAreResolvedAgainstTheRoot) {
  struct Case {
    const char* link;
    const char* resolved;
  } cases[] = {
      {"adventure.php?snarfblat=15", "/adventure.php?snarfblat=15"},
      {"../x/./y.php", "/x/y.php"},
      {"/a/b/../c.php", "/a/c.php"},
      {"http://other.example/a/../b", "http://other.example/a/../b"},
      {"//host.example/a/../b", "//host.example/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveAgainstRoot(Uri::parse(c.link)).str(), c.resolved) << c.link;
  }
}

TEST(LogParserTest, RepeatedPlacesAreListedOnce) {
  PlacesTable table = placesTable({*[] {
    ::testing::internal::CaptureStdout();
    auto e = parseLogEntry(1, lineOf(at(0, "/adventure.php?snarfblat=15")));
    ::testing::internal::GetCapturedStdout();
    return e;
  }()});
  // One row comes from the entry and one is the Hidden City. The entry's row is first, and its
  // relative link is stored in resolved form, so it compares equal to the address of a request.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], std::make_pair(Uri::parse("/adventure.php?snarfblat=15"), Text(kForest)));
}

TEST(LogViewerTest, ListsDetailedLogsByCharacterNewestFirst) {
  auto listed = [](std::vector<const char*> names) {
    std::vector<ListedLog> logs;
    for (const char* name : names) {
      // Names that don't fit the pattern yield nullopt and are skipped, as the page must do for
      // stray files in the log directory.
      if (auto log = listedLogOf(name)) logs.push_back(*log);
    }
    return logListPage(logs);
  };
  EXPECT_EQ(listed({}), "<html><table>\n</table></html>");
  // The number is compared as a number: 10 comes before 2, where a comparison as text would put 2
  // first. The four other names fail on the suffix, on trailing text or on a number that isn't
  // made of digits.
  EXPECT_EQ(listed({"Zorvak-2-detailed.txt", "Zorvak-10-detailed.txt", "notes.txt", ".",
                    "Zorvak-3-detailed.txtx", "Zorvak-x-detailed.txt"}),
            "<html><table>\n<tr><td>Zorvak</td><td><a href=\"custom-logs?which=Zorvak-10\">10</a>, "
            "<a href=\"custom-logs?which=Zorvak-2\">2</a></td></tr>\n</table></html>");
  // A compressed log is set in small type, and both forms of one log get the same link, because
  // the viewer itself chooses which file to read.
  EXPECT_EQ(listed({"b-1-detailed.txt.bz2", "a-1-detailed.txt", "b-1-detailed.txt"}),
            "<html><table>\n<tr><td>a</td><td><a href=\"custom-logs?which=a-1\">1</a></td></tr>\n"
            "<tr><td>b</td><td><small><a href=\"custom-logs?which=b-1\">1</a></small>, "
            "<a href=\"custom-logs?which=b-1\">1</a></td></tr>\n</table></html>");
  // The name takes the longest text the pattern allows.
  std::optional<ListedLog> hyphen = listedLogOf("Ab-12-3-detailed.txt");
  ASSERT_TRUE(hyphen);
  EXPECT_EQ(hyphen->character, "Ab-12");
  EXPECT_EQ(hyphen->ascension, "3");
  EXPECT_EQ(listedLogOf("Ab-007-detailed.txt")->ascension, "7");
}

// Names and summary lines are shown as text: markup from a file name, a place
// name of the game or a logged form pair never becomes part of the page.
TEST(LogViewerTest, NamesFromFilesAreEscapedInTheListPage) {
  // The name shows up twice in a row, as cell text and inside the quoted href. The quote in the
  // third name matters for the second place, since an unescaped one would end the attribute.
  struct Case {
    const char* file;
    const char* row;
  } cases[] = {
      {"Zorvak-1-detailed.txt",
       "<tr><td>Zorvak</td><td><a href=\"custom-logs?which=Zorvak-1\">1</a></td></tr>\n"},
      {"<img src=x onerror=alert(1)>-1-detailed.txt",
       "<tr><td>&lt;img src=x onerror=alert(1)&gt;</td><td><a href=\"custom-logs?which=&lt;img "
       "src=x onerror=alert(1)&gt;-1\">1</a></td></tr>\n"},
      {"a\"onclick=\"x&y-2-detailed.txt.bz2",
       "<tr><td>a&quot;onclick=&quot;x&amp;y</td><td><small><a href=\"custom-logs?which=a&quot;"
       "onclick=&quot;x&amp;y-2\">2</a></small></td></tr>\n"},
  };
  for (const Case& c : cases) {
    std::optional<ListedLog> log = listedLogOf(c.file);
    ASSERT_TRUE(log) << c.file;
    EXPECT_EQ(logListPage({*log}), "<html><table>\n" + Text(c.row) + "</table></html>") << c.file;
  }
}

// The name is all the text after "which=", so a following "&x=1" stays part of it, and the key is
// also found at the end of a longer one such as "nowhich". Escapes are decoded only if the result
// is valid text: %2D becomes a hyphen, while a lone %E9 is not UTF-8 and the name keeps its
// escaped form.
TEST(LogViewerTest, LogNameOfTheQuery) {
  struct Case {
    const char* uri;
    std::optional<Text> name;
  } cases[] = {
      {"/custom-logs?which=Name-3", "Name-3"},
      {"/custom-logs?which=Name-3&x=1", "Name-3&x=1"},
      {"/custom-logs?which=a.b&which=c", std::nullopt},
      {"/custom-logs", std::nullopt},
      {"/custom-logs?nowhich=Zorvak-3", "Zorvak-3"},
      // The browser's escapes of the program's own links: names with spaces open their log.
      {"/custom-logs?which=Some%20Body-3", "Some Body-3"},
      {"/custom-logs?which=Zorvak%2D3", "Zorvak-3"},
      {"/custom-logs?which=Zorvak%E9-3", "Zorvak%E9-3"},
  };
  for (const Case& c : cases) EXPECT_EQ(logNameOfQuery(Uri::parse(c.uri)), c.name) << c.uri;
}

// Gives each test an empty program directory of its own through the environment variable, so the
// viewer reads only files the test wrote. The log directory inside it is not created here, because
// one test checks that the viewer does that.
class LogViewerPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zv-logview-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("ZORVANE_DIRECTORY", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZORVANE_DIRECTORY");
    fs::remove_all(home_);
  }
  fs::path logDir() const { return fs::path(home_) / "logs" / "detailed"; }
  // Replaces a file of the same name, which the loops over several states rely on. The stream is a
  // temporary, so the file is closed, and its bytes written out, when the statement ends and
  // before a page is requested.
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(logDir());
    std::ofstream(logDir() / name, std::ios::binary) << bytes;
  }
  // Ends the output capture on both ways out. GoogleTest allows one stdout capture at a time, so
  // leaving it open after an expected exception would abort the next call.
  Text page(const std::optional<Text>& name) const {
    ::testing::internal::CaptureStdout();
    try {
      Text html = customLogs(name);
      ::testing::internal::GetCapturedStdout();
      return html;
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  std::string home_;
};

TEST_F(LogViewerPageTest, AMissingDirectoryIsCreatedAndListsNothing) {
  EXPECT_EQ(page(std::nullopt), "<html><table>\n</table></html>");
  EXPECT_TRUE(fs::is_directory(logDir()));
}

TEST_F(LogViewerPageTest, TheSummaryPrefersTheCompressedLog) {
  const Text plain = logOf({at(0, "/adventure.php?snarfblat=15"), at(1, "/main.php")});
  const Text other = logOf({at(0, "/shore.php", "The Shore", "shore.php"), at(1, "/main.php")});
  write("Zorvak-2-detailed.txt", plain);
  EXPECT_EQ(page(Text("Zorvak-2")), "<html><pre>[1] The Spooky Forest</pre></html>");
  write("Zorvak-9-detailed.txt", other);
  // The compressed file holds a different log from the plain one of the same name, so the place in
  // the page tells which of the two was read. Zorvak-9 exists only as the source for the
  // compression.
  write("Zorvak-2-detailed.txt.bz2",
        bzip2File((logDir() / "Zorvak-9-detailed.txt").string(), [](CompressionPhase) {}));
  EXPECT_EQ(page(Text("Zorvak-2")), "<html><pre>[1] The Shore</pre></html>");
}

TEST_F(LogViewerPageTest, TheSummaryShowsPlaceNamesAndFormPairsAsText) {
  // An adventure without a number has no place name, so its summary line prints the form instead.
  // That brings the form's text into the page, next to the place name of the first load.
  Load posted = at(1, "/adventure.php");
  posted.params = FormPairs{{"x", "<script>alert(1)</script>"}};
  write("Zorvak-2-detailed.txt",
        logOf({at(0, "/shore.php", "<b>Shore</b> & sea", "shore.php"), posted, at(2, "/main.php")}));
  EXPECT_EQ(page(Text("Zorvak-2")),
            "<html><pre>[1] &lt;b&gt;Shore&lt;/b&gt; &amp; sea\n"
            "[2] /adventure.php ???    Just [(&quot;x&quot;,&quot;&lt;script&gt;alert(1)&lt;/script&gt;"
            "&quot;)] -- ???"
            "</pre></html>");
}

TEST_F(LogViewerPageTest, MissingDamagedOrUnusableLogsFailThePage) {
  write("Zorvak-4-detailed.txt.bz2", "not a bzip2 stream");
  // The first line is good and the second is not, so the page must fail as a whole and not show
  // the part that could be read.
  write("Zorvak-5-detailed.txt", lineOf(at(0, "/main.php")) + "\nbroken line\n");
  EXPECT_THROW(page(Text("Zorvak-3")), std::exception);
  EXPECT_THROW(page(Text("Zorvak-4")), std::runtime_error);
  EXPECT_THROW(page(Text("Zorvak-5")), LogParseError);
  // A name with a slash is refused with UserError, a different type from the failures of reading
  // or parsing a log.
  EXPECT_THROW(page(Text("../Zorvak-5")), UserError);
  EXPECT_THROW(page(Text("x/y")), UserError);
}

// The viewer reads a log in every state a compression run can be cut short
// in, and a ".bz2" that an old run cut short no longer hides the log.
TEST_F(LogViewerPageTest, TheSummaryReadsALogInEveryStateOfAnInterruptedCompression) {
  const Text log = logOf({at(0, "/adventure.php?snarfblat=15"), at(1, "/main.php")});
  const Text expected = "<html><pre>[1] The Spooky Forest</pre></html>";
  const fs::path txt = logDir() / "Zorvak-2-detailed.txt";
  const std::string bz2 = txt.string() + ".bz2";
  const CompressionPause noPause = [](CompressionPhase) {};
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"cut short before the rename", [&] {
         // The last argument is called after each step, and throwing from it stops the run there,
         // as a crash would. At Written the log is still in place and the finished name doesn't
         // exist yet; at Renamed both the log and its .bz2 are there.
         EXPECT_ANY_THROW(compressLogFile(txt.string(), bz2, noPause, [](CompressionStep at) {
           if (at == CompressionStep::Written) throw std::runtime_error("cut");
         }));
       }},
      {"cut short after the rename", [&] {
         EXPECT_ANY_THROW(compressLogFile(txt.string(), bz2, noPause, [](CompressionStep at) {
           if (at == CompressionStep::Renamed) throw std::runtime_error("cut");
         }));
       }},
      {"a cut-short .bz2 beside the log", [&] {
         // Without its last 10 bytes the compressed stream has no proper end, so the viewer has to
         // fall back to the plain log beside it.
         const std::string whole = bzip2File(txt.string(), noPause);
         write("Zorvak-2-detailed.txt.bz2", whole.substr(0, whole.size() - 10));
       }},
      {"compressed and removed", [&] { EXPECT_TRUE(compressLogFile(txt.string(), bz2, noPause)); }},
  };
  for (const Case& c : cases) {
    // Each case starts from the plain log alone; leave() then turns the directory into the state
    // under test.
    write("Zorvak-2-detailed.txt", log);
    ::testing::internal::CaptureStdout();
    c.leave();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(page(Text("Zorvak-2")), expected) << c.name;
    // The list shows the log once or twice, never the temporary file.
    EXPECT_THAT(page(std::nullopt), testing::Not(HasSubstr("tmp"))) << c.name;
    // Clears the directory so that a .bz2 from one case can't answer for the next; write() creates
    // it again.
    fs::remove_all(logDir());
  }
}

// Lines are read one at a time from the file: a log whose lines are larger
// than the read chunks, with or without a last line feed, reads the same.
TEST_F(LogViewerPageTest, TheSummaryOfAFileEqualsTheSummaryOfItsText) {
  Load big = at(0, "/adventure.php?snarfblat=15");
  big.page = Text(3 << 20, 'p');  // a line longer than one read of the file
  // Shore and forest share counter 0. The later load decides, so turn 1 goes to the forest and the
  // huge line has to be read correctly for the first summary line to be right.
  const Text log = logOf({at(0, "/shore.php", "The Shore", "shore.php"), big, at(1, "/main.php"),
                          at(2, "/adventure.php?snarfblat=15"), at(3, "/main.php")});
  ::testing::internal::CaptureStdout();
  const std::vector<Text> fromText = parseLog(log);
  ::testing::internal::GetCapturedStdout();
  ASSERT_THAT(fromText, ElementsAre("[1] The Spooky Forest", "[2] /main.php ???    Nothing -- ???",
                                    "[3] The Spooky Forest"));
  // The second version lacks the final line feed. Both passes reuse the two file names, and the
  // compressed copy has a name of its own, so no plain log can stand in for it.
  for (const Text& bytes : {log, log.substr(0, log.size() - 1)}) {
    write("Zorvak-7-detailed.txt", bytes);
    Text expected = "<html><pre>" + fromText[0] + "\n" + fromText[1] + "\n" + fromText[2] + "</pre></html>";
    EXPECT_EQ(page(Text("Zorvak-7")), expected);
    write("Zorvak-8-detailed.txt.bz2",
          bzip2File((logDir() / "Zorvak-7-detailed.txt").string(), [](CompressionPhase) {}));
    EXPECT_EQ(page(Text("Zorvak-8")), expected);
  }
}

// Password fields of logs written before they were emptied are not shown.
TEST_F(LogViewerPageTest, TheSummaryNeverShowsAPassword) {
  Load posted = at(1, "/account.php");
  posted.params = FormPairs{{"newPassword", "hunter2"}, {"a", "b"}};
  Text line = lineOf(posted);
  // What an older writer put in the line: the value itself.
  const Text masked = showValue(showValue(Params(FormPairs{{"newPassword", ""}, {"a", "b"}})));
  const Text clear = showValue(showValue(Params(FormPairs{{"newPassword", "hunter2"}, {"a", "b"}})));
  // Doubles as a check that the writer empties the value: the masked form must be in the line
  // before the clear one can be put in its place.
  ASSERT_NE(line.find(masked), Text::npos);
  line.replace(line.find(masked), masked.size(), clear);
  // The posted load sits at counter 1 between 0 and 2, so its run is finished and is printed with
  // its form.
  write("Zorvak-2-detailed.txt", lineOf(at(0, "/main.php")) + "\n" + line + "\n" + lineOf(at(2, "/main.php")) + "\n");
  const Text html = page(Text("Zorvak-2"));
  // Shows that the form's line did reach the page; without this the next check could pass on an
  // empty summary.
  EXPECT_THAT(html, HasSubstr("account.php"));
  EXPECT_THAT(html, testing::Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace zv

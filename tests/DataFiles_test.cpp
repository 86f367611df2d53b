// Whole download runs against a fake server on 127.0.0.1: a mirror that
// answers, a mirror that is down with the fallback answering, a mirror that
// answers every file with a 404 page, and runs that fail part-way.

#include "HardcodedGameStuff/DataFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "DataFixtures.h"
#include "GrV/Util.h"
#include "support/FakeGameServer.h"

namespace zv {
namespace {

using test::FakeAnswer;
using test::FakeGameServer;
using test::readWholeFile;

// File names are appended directly, so this has to end in a slash.
const Text kMirrorPath = settings::kMirrorPath;

// The fallback path of each mirror name.
std::map<Text, Text> fallbackPaths() {
  // Most files are a directory plus their mirror name. The semirare source and the fax bot list
  // have complete paths of their own, which need not resemble the mirror name.
  const Text data = settings::kCodeHostDataPath;
  const Text scripts = settings::kUserScriptPath;
  return {
      {"itemdescs.txt", data + "itemdescs.txt"},
      {"fullness.txt", data + "fullness.txt"},
      {"spleenhit.txt", data + "spleenhit.txt"},
      {"concoctions.txt", data + "concoctions.txt"},
      {settings::kSemirareMirrorName, settings::kSemirareSourcePath},
      {settings::kChoiceSpoilerScript, scripts + settings::kChoiceSpoilerScript},
      {settings::kPulverizeScript, scripts + settings::kPulverizeScript},
      {settings::kFaxBotMirrorName, settings::kFaxBotPath},
  };
}

// The mirror names in the order a run fetches them.
const std::vector<Text> kFetchOrder = {
    "itemdescs.txt", "fullness.txt", "spleenhit.txt", "concoctions.txt",
    settings::kSemirareMirrorName, settings::kChoiceSpoilerScript, settings::kPulverizeScript,
    settings::kFaxBotMirrorName};

// The cache files the fixtures give.
const std::map<Text, Text> kExpectedCache = {
    {kItemsFile,
     "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],"
     "[(\"name\",\"Monkey PUNCH\"),(\"id\",\"12\"),(\"fullness\",\"3\")]]"},
    {kRecipesFile,
     "[(\"Monkey PUNCH\",[(\"type\",\"cocktailcrafting\"),"
     "(\"ingredients\",\"[(1,\\\"lime\\\"),(2,\\\"rum\\\")]\")])]"},
    {kSemiraresFile, "[\"All The Rave\"]"},
    {kChoiceSpoilersFile,
     "[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"fight\\\",\\\"flee\\\"]\")]]"},
    {kPulverizeGroupsFile, "[(\"Twinkly\",[10]),(\"Worthless\",[11,30])]"},
    {kFaxbotMonsterlistFile,
     "[[(\"name\",\"Knob Goblin\"),(\"command\",\"goblin\"),(\"category\",\"Goblins\"),"
     "(\"description\",\"A knob goblin\")]]"},
};

// The server is destroyed on return, which leaves a port number on which it no longer listens. A
// connection there fails instead of getting an answer.
int closedPort() {
  FakeGameServer gone;
  return gone.port();
}

// All four hosts are the same fake server, so its request log shows the order of a whole run.
// Mirror and fallback are told apart by path alone.
class DownloadRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "cache" / "data");
    run.mirrorBase = server.baseUrl();
    run.codeHostBase = server.baseUrl();
    run.userScriptBase = server.baseUrl();
    run.faxBotBase = server.baseUrl();
    // The trailing slash matters: cache() and seedCache() append the file name directly.
    run.dataDirectory = dir.str() + "cache/data/";
  }
  void serveMirror() {
    for (const auto& [name, text] : test::mirrorFiles()) {
      server.serve(kMirrorPath + name, FakeAnswer::page(text));
    }
  }
  void serveFallback() {
    auto paths = fallbackPaths();
    for (const auto& [name, text] : test::mirrorFiles()) {
      // at() throws for a name without a fallback path, so a file added to the fixtures needs an
      // entry in fallbackPaths() too.
      server.serve(paths.at(name), FakeAnswer::page(text));
    }
  }
  Text cache(const Text& name) const { return readWholeFile(run.dataDirectory + name); }
  void seedCache(const Text& name, const Text& contents) const {
    test::writeWholeFile(run.dataDirectory + name, contents);
  }
  // In order of arrival and with repeats, so comparing the list checks order and number of
  // requests at once.
  std::vector<Text> requestedPaths() const {
    std::vector<Text> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    return paths;
  }

  test::TempDir dir;
  FakeGameServer server;
  DataFileSettings run;
};

TEST_F(DownloadRun, MirrorAnswersEverything) {
  serveMirror();
  testing::internal::CaptureStdout();
  downloadDataFiles(run);
  // A run in which no file falls back or fails to parse prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const auto& [name, expected] : kExpectedCache) EXPECT_EQ(cache(name), expected) << name;

  std::vector<Text> expectedPaths;
  for (const Text& name : kFetchOrder) expectedPaths.push_back(kMirrorPath + name);
  // The fallback paths are not served here, and equality of the lists also proves that none was
  // asked for.
  EXPECT_EQ(requestedPaths(), expectedPaths);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), zorvaneUserAgent());

  // The readers give back what the run wrote.
  EXPECT_EQ(readRecords(readCacheFile(kItemsFile, run.dataDirectory))->size(), 2u);
  EXPECT_EQ(readStrings(readCacheFile(kSemiraresFile, run.dataDirectory)),
            std::vector<Text>{"All The Rave"});
  EXPECT_EQ(readPulverizeGroups(readCacheFile(kPulverizeGroupsFile, run.dataDirectory))->size(), 2u);
  EXPECT_TRUE(readRecipes(readCacheFile(kRecipesFile, run.dataDirectory)).has_value());
  // A cache file that does not exist is an exception for the caller, not an empty result.
  EXPECT_THROW(readCacheFile("no-such-file", run.dataDirectory), std::runtime_error);
}

TEST_F(DownloadRun, MirrorDownFallbackAnswers) {
  serveFallback();
  // Only the mirror moves to the dead port. Its failed attempts never reach the server, so the
  // request log holds the fallback requests alone.
  run.mirrorBase = "http://127.0.0.1:" + std::to_string(closedPort());
  testing::internal::CaptureStdout();
  downloadDataFiles(run);
  Text out = testing::internal::GetCapturedStdout();
  for (const auto& [name, expected] : kExpectedCache) EXPECT_EQ(cache(name), expected) << name;

  auto paths = fallbackPaths();
  std::vector<Text> expectedPaths;
  for (const Text& name : kFetchOrder) expectedPaths.push_back(paths.at(name));
  EXPECT_EQ(requestedPaths(), expectedPaths);
  size_t lines = 0;
  // Each search starts one past the last hit, so every occurrence counts once. All eight files
  // must report their own mirror failure: the run tries the mirror again for each file instead of
  // giving up on it after the first.
  for (size_t at = out.find("load_data_file exception: "); at != Text::npos;
       at = out.find("load_data_file exception: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kFetchOrder.size()) << out;
}

TEST_F(DownloadRun, MirrorDroppingOneFileFallsBackForThatFileOnly) {
  serveMirror();
  serveFallback();
  // Has to come after serveMirror(), which serves a good page for this path. A dropped connection
  // counts as a failure, unlike an error page.
  server.serve(kMirrorPath + "concoctions.txt", FakeAnswer::drop());
  testing::internal::CaptureStdout();
  downloadDataFiles(run);
  Text out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("load_data_file exception: "), Text::npos) << out;
  EXPECT_EQ(cache(kRecipesFile), kExpectedCache.at(kRecipesFile));
  EXPECT_EQ(server.requestsFor(fallbackPaths().at("concoctions.txt")).size(), 1u);
  // A file the mirror did deliver is not asked for a second time elsewhere.
  EXPECT_EQ(server.requestsFor(fallbackPaths().at("itemdescs.txt")).size(), 0u);
}

TEST_F(DownloadRun, MirrorAnswers404PagesWithoutFallback) {
  serveFallback();  // must not be asked
  // A 404 page is still an answer, so load_data_file returns its text and the parsers get to see
  // it as if it were data.
  server.setDefault([](const test::FakeRequest&) { return FakeAnswer::notFound(); });
  for (const Text& name : kFetchOrder) server.serve(kMirrorPath + name, FakeAnswer::notFound());
  // Old contents make it possible to tell a file left alone from one written anew. Recipes and
  // choice spoilers are not seeded, because this run does write them.
  seedCache(kItemsFile, "old items");
  seedCache(kSemiraresFile, "old semirares");
  seedCache(kPulverizeGroupsFile, "old groups");
  seedCache(kFaxbotMonsterlistFile, "old faxbot");

  testing::internal::CaptureStdout();
  EXPECT_THROW(downloadDataFiles(run), std::runtime_error);  // no "var groupNames" line
  Text out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out,
            "  ---   \nError parsing item names!\n  ---   \n  0 items, data:\n      []\n"
            "  ---   \nError parsing item names!\n  ---   \n"
            "Error parsing semirares!\n");
  // Items and semirares keep their old contents because parsing found nothing, pulverize groups
  // because parsing threw, and the fax bot list because the run never got that far. The other two
  // files become empty lists.
  EXPECT_EQ(cache(kItemsFile), "old items");
  EXPECT_EQ(cache(kRecipesFile), "[]");
  EXPECT_EQ(cache(kSemiraresFile), "old semirares");
  EXPECT_EQ(cache(kChoiceSpoilersFile), "[]");
  EXPECT_EQ(cache(kPulverizeGroupsFile), "old groups");
  EXPECT_EQ(cache(kFaxbotMonsterlistFile), "old faxbot");
  // Seven mirror files asked for, the fax bot list never; no fallback at all.
  std::vector<Text> expectedPaths;
  // The bound leaves out the last of the eight names, the fax bot list, which comes after the
  // failure.
  for (size_t i = 0; i + 1 < kFetchOrder.size(); ++i) expectedPaths.push_back(kMirrorPath + kFetchOrder[i]);
  EXPECT_EQ(requestedPaths(), expectedPaths);
}

TEST_F(DownloadRun, FailureWhileParsingLeavesThatFileWhole) {
  serveMirror();
  // The second chunk lacks its category: the run fails inside the fax bot parse.
  server.serve(kMirrorPath + settings::kFaxBotMirrorName,
               FakeAnswer::page(test::kFaxbotXml +
                                "<monsterdata>\n<name>x</name><actual_name>y</actual_name>"
                                "<command>z</command>\n</monsterdata>\n"));
  // Valid old contents, so that a partly written or emptied file would show.
  seedCache(kFaxbotMonsterlistFile, "[[(\"name\",\"old\")]]");
  EXPECT_THROW(downloadDataFiles(run), UserError);
  EXPECT_EQ(cache(kFaxbotMonsterlistFile), "[[(\"name\",\"old\")]]");
  // The files finished before the failure stay written; a failed run is not rolled back as a
  // whole.
  EXPECT_EQ(cache(kPulverizeGroupsFile), kExpectedCache.at(kPulverizeGroupsFile));
  // A run that fails must not leave temporary files beside the cache files either.
  for (const auto& entry : std::filesystem::directory_iterator(run.dataDirectory)) {
    EXPECT_EQ(entry.path().filename().string().find("temp-file"), Text::npos);
  }
}

TEST_F(DownloadRun, EmptyItemFileFailsAfterTheThreeTabFiles) {
  serveMirror();
  server.serve(kMirrorPath + "itemdescs.txt", FakeAnswer::page(""));
  EXPECT_THROW(downloadDataFiles(run), std::runtime_error);
  // Item descriptions, fullness and spleen data are all fetched before the empty first file makes
  // the run fail, and the recipes are then never requested.
  EXPECT_EQ(requestedPaths(), (std::vector<Text>{kMirrorPath + "itemdescs.txt",
                                                 kMirrorPath + "fullness.txt",
                                                 kMirrorPath + "spleenhit.txt"}));
}

TEST(LoadDataFile, MirrorFirstThenFallback) {
  std::vector<Text> asked;
  DataFetch fetch = [&](const Text& url) -> Text {
    // Recorded before the throw, so the failed attempt is in the list as well.
    asked.push_back(url);
    if (url == "http://mirror/x") throw std::runtime_error("mirror is down");
    return "from " + url;
  };
  testing::internal::CaptureStdout();
  // The fallback is the first argument although it is asked last; swapping the two would reverse
  // the order checked below.
  EXPECT_EQ(load_data_file("http://fallback/x", "http://mirror/x", fetch), "from http://fallback/x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "load_data_file exception: mirror is down\n");
  EXPECT_EQ(asked, (std::vector<Text>{"http://mirror/x", "http://fallback/x"}));

  asked.clear();
  // Once the mirror has answered, the fallback is not contacted.
  EXPECT_EQ(load_data_file("http://fallback/y", "http://mirror/y", fetch), "from http://mirror/y");
  EXPECT_EQ(asked, std::vector<Text>{"http://mirror/y"});

  DataFetch allDown = [](const Text& url) -> Text { throw std::runtime_error("down: " + url); };
  testing::internal::CaptureStdout();
  // When both addresses fail, the failure reaches the caller instead of turning into empty text.
  // The capture only keeps the console line out of the test output.
  EXPECT_THROW(load_data_file("http://f/", "http://m/", allDown), std::runtime_error);
  testing::internal::GetCapturedStdout();
}

TEST(LoadDataFile, JoinUrl) {
  // Exactly one slash joins the parts, whether both, one or neither of them brings it.
  EXPECT_EQ(joinUrl("http://127.0.0.1:5/", "/a/b"), "http://127.0.0.1:5/a/b");
  EXPECT_EQ(joinUrl("http://h.example", "/a"), "http://h.example/a");
  EXPECT_EQ(joinUrl("http://h.example", "a"), "http://h.example/a");
}

TEST(LoadTabFile, FetchesAndAppliesTheRowFunction) {
  DataFileSettings run;
  run.mirrorBase = "http://m.example";
  run.fetch = [](const Text& url) -> Text {
    EXPECT_EQ(url, "http://m.example/zorvane/files/data-mirror/fullness.txt");
    return "h\nA\t1\nB\tx\nC\t2\n";
  };
  EXPECT_EQ(loadTabFile<AmountRow>("fullness.txt", amountRow, run),
            (std::vector<AmountRow>{{"a", BigInt(1)}, {"c", BigInt(2)}}));
  EXPECT_EQ(tabFileUrls("x.txt", run).first,
            Text(settings::kCodeHostUrl) + "/svnroot/ledgerwright/src/data/x.txt");
}

}  // namespace
}  // namespace zv

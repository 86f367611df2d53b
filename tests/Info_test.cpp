// Reading the character sheet, the character pane and whois answers.
#include "GrV/Info.h"

#include <gtest/gtest.h>

#include "GrV/Api.h"
#include "GrV/Http.h"
#include "GrV/Util.h"
#include "State/Model.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

using test::CannedGame;
using test::FakeAnswer;

// Each row builds a sheet from line fixtures and states what the two readers must give. The
// readers are judged separately, since a sheet can be good for one and unusable for the other.
TEST(CharsheetTest, AscensionsAndDayCombinations) {
  struct Case {
    const char* name;
    Text lines;
    // The number of the current run, one more than the count on the sheet: 2 gives 3 and "1234"
    // gives 1235. A sheet without the line means the first run, so 1, while two such lines are
    // ambiguous and fail.
    std::optional<long long> ascensionNumber;  // absent: an error
    // Readable in just two layouts: one single-day line alone, or one total line together with one
    // this-run line, in either order. From a total of 50 and a this-run value of 3 the answer is
    // 3. Any other mix is an error, even where the numbers agree.
    std::optional<long long> dayThisRun;
  } cases[] = {
      {"no ascensions line, single day line", test::sheetDaysSingleLine(10), 1, 10},
      {"total and this run", test::sheetAscensionsLine(2) + test::sheetDaysTotalLine(50) +
                                 test::sheetDaysThisRunLine(3), 3, 3},
      {"comma numbers", test::sheetAscensionsLine(1234) + test::sheetDaysTotalLine(1500) +
                            test::sheetDaysThisRunLine(1001), 1235, 1001},
      {"this run before total", test::sheetDaysThisRunLine(4) + test::sheetDaysTotalLine(9), 1, 4},
      {"total without this run", test::sheetAscensionsLine(2) + test::sheetDaysTotalLine(50), 3,
       std::nullopt},
      {"this run without total", test::sheetDaysThisRunLine(3), 1, std::nullopt},
      {"all three day lines", test::sheetDaysTotalLine(50) + test::sheetDaysThisRunLine(3) +
                                  test::sheetDaysSingleLine(3), 1, std::nullopt},
      {"two single lines", test::sheetDaysSingleLine(3) + test::sheetDaysSingleLine(3), 1,
       std::nullopt},
      {"no day lines", test::sheetAscensionsLine(0), 1, std::nullopt},
      {"two ascensions lines", test::sheetAscensionsLine(2) + test::sheetAscensionsLine(2) +
                                   test::sheetDaysSingleLine(5), std::nullopt, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the object must not throw for a bad sheet; the error belongs to the accessor of the
    // field that could not be read.
    ChrsInf info = ChrsInf::fromPage("<table>" + c.lines + "</table>");
    if (c.ascensionNumber) {
      EXPECT_EQ(info.ascensionNumber(), *c.ascensionNumber);
    } else {
      EXPECT_THROW(info.ascensionNumber(), UserError);
    }
    if (c.dayThisRun) {
      EXPECT_EQ(info.dayThisRun(), *c.dayThisRun);
    } else {
      EXPECT_THROW(info.dayThisRun(), UserError);
    }
  }
}

TEST(CharsheetTest, FixtureLayouts) {
  // Three ascensions on the sheet make this the fourth run. Of the two day values, 50 is the total
  // and 3 the one for this run, which is what dayThisRun gives.
  ChrsInf both = ChrsInf::fromPage(test::charsheetPage({3, test::DayLines::TotalAndThisRun, 50, 3}));
  EXPECT_EQ(both.ascensionNumber(), 4);
  EXPECT_EQ(both.dayThisRun(), 3);
  // Without an ascensions line the number falls back to 1, and the single day line supplies 10.
  ChrsInf single = ChrsInf::fromPage(test::charsheetPage({std::nullopt, test::DayLines::Single, 0, 10}));
  EXPECT_EQ(single.ascensionNumber(), 1);
  EXPECT_EQ(single.dayThisRun(), 10);
}

TEST(CharpaneTest, NameFromThePlainOrTheBoldLink) {
  const Text plain = R"(<a target=mainpane href="charsheet.php">Plain Name</a>)";
  const Text bold = R"(<a class=nounder target=mainpane href="charsheet.php"><b>Bold Name</b></a>)";
  // Links to the same address but holds an image and no text, so it must count neither as a plain
  // nor as a bold name.
  const Text avatar = R"(<a target=mainpane href="charsheet.php"><img src="a.gif"></a>)";
  struct Case {
    const char* name;
    Text page;
    // The plain pattern wins if it matches exactly once. With no match or several, the bold
    // pattern decides and must itself match exactly once, so two plain links and one bold give
    // "Bold Name", but two bold links give an error.
    std::optional<Text> expected;  // absent: the getMatchStr error of the bold pattern
  } cases[] = {
      {"plain link", avatar + plain, "Plain Name"},
      {"bold link", avatar + bold, "Bold Name"},
      {"plain link once beside a bold one", plain + bold, "Plain Name"},
      {"plain link twice: the bold one counts", plain + plain + bold, "Bold Name"},
      {"plain twice and no bold", plain + plain, std::nullopt},
      {"bold twice", bold + bold, std::nullopt},
      {"no link", avatar, std::nullopt},
      {"link without a space after <a", R"(<ahref="charsheet.php">X</a>)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CharpaneInfo info = CharpaneInfo::fromPage(c.page);
    if (c.expected) {
      EXPECT_EQ(info.charName(), *c.expected);
    } else {
      // Written out as a try block because the text of the error matters: it has to name the bold
      // pattern, the last one tried, whatever was wrong with the plain one.
      try {
        info.charName();
        ADD_FAILURE() << "expected an error";
      } catch (const UserError& e) {
        EXPECT_EQ(Text(e.what()),
                  R"(getMatchStr error: <a [^>]*href="charsheet.php"><b>([^<]+)</b></a>)");
      }
    }
  }
}

TEST(CharpaneTest, NumbersWithCommas) {
  test::CharpaneFixture pane;
  // Values of five and seven digits, which must come back whole and not cut at a thousands
  // separator.
  pane.turnsplayed = 12345;
  pane.turnsthisrun = 1000000;
  pane.rollover = 7;
  CharpaneInfo info = CharpaneInfo::fromPage(test::charpanePage(pane));
  EXPECT_EQ(info.charName(), "Zorvak");
  EXPECT_EQ(info.turnsplayed(), 12345);
  EXPECT_EQ(info.turnsthisrun(), 1000000);
  EXPECT_EQ(info.rollover(), 7);
  // The hash is read from the same page text by a separate function, not through CharpaneInfo.
  EXPECT_EQ(pwdHashOf(test::charpanePage(pane)), pane.pwdhash);
}

TEST(CharpaneTest, EachFieldFailsOnItsOwn) {
  // No rollover line, the turn count twice, a bold name: the other fields still read.
  Text page = R"(<a href="charsheet.php"><b>Solo</b></a>)"
              "var turnsplayed = 10;var turnsplayed = 11;var turnsthisrun = 3;";
  // Must succeed although turnsplayed occurs twice and rollover not at all. A repeated value is
  // refused, not settled by taking the first (10) or the last (11).
  CharpaneInfo info = CharpaneInfo::fromPage(page);
  EXPECT_EQ(info.charName(), "Solo");
  EXPECT_EQ(info.turnsthisrun(), 3);
  EXPECT_THROW(info.turnsplayed(), UserError);
  EXPECT_THROW(info.rollover(), UserError);
  // This page has no password hash, which is an error here and not an empty result.
  EXPECT_THROW(pwdHashOf(page), UserError);
  // A number that does not read fails only its own field.
  CharpaneInfo commas = CharpaneInfo::fromPage("var turnsplayed = ,;var rollover = 5;");
  // The lone comma is accepted by the page pattern but holds no digits. The kind of exception is
  // left open; what matters is that rollover still reads 5.
  EXPECT_ANY_THROW(commas.turnsplayed());
  EXPECT_EQ(commas.rollover(), 5);
}

TEST(CharpaneTest, KnownValues) {
  // Built from values without a page, in the order name, turns played, turns this run, rollover.
  // The difference 100 - 40 = 60 would come out as -60 if the two turn counts were swapped.
  ChrpInf info("Zorvak", 100, 40, 12);
  EXPECT_EQ(info.charName(), "Zorvak");
  EXPECT_EQ(info.turnsplayed() - info.turnsthisrun(), 60);
  EXPECT_EQ(info.rollover(), 12);
  // Ascension number first, then the day; 3 is given back as it is, without the one that is added
  // when a sheet is read.
  ChrsInf sheet(3, 9);
  EXPECT_EQ(sheet.ascensionNumber(), 3);
  EXPECT_EQ(sheet.dayThisRun(), 9);
}

TEST(WhoisTest, PlayerIdFromTheSingleLink) {
  EXPECT_EQ(playerIdOf(test::whoisAnswer("Bob", 1234)), 1234);
  EXPECT_EQ(playerIdOf(test::whoisAnswer("Bob", std::nullopt)), std::nullopt);
  // Two player links leave the id undecided, so the answer is nullopt and not the first id. Unlike
  // the pane readers, playerIdOf reports every such case without throwing.
  EXPECT_EQ(playerIdOf(test::whoisAnswer("Bob", 1) + test::whoisAnswer("Bob", 2)), std::nullopt);
  // The link lacks target=mainpane and does not count, although its id is well formed.
  EXPECT_EQ(playerIdOf(R"(<a href="showplayer.php?who=5">)"), std::nullopt);
  // Here the target is right but no digits follow "who=", so there is no id to give.
  EXPECT_EQ(playerIdOf(R"(<a target=mainpane href="showplayer.php?who=">)"), std::nullopt);
}

class InfoFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the fixture is installed, so that the canned whois answer knows this player.
    fixture.players = {{"Some Body", 4242}};
    test::installGameFixture(game->sink(), fixture);
  }
  test::GameFixture fixture;
  std::shared_ptr<CannedGame> game = CannedGame::create();
  // Its initializer uses game, so it has to stay declared after it: members are initialized in
  // order of declaration.
  RefType ref = game->context();
};

TEST_F(InfoFetchTest, FetchesThePagesWithRawGet) {
  CharpaneInfo pane = getCharpaneInfo(ref);
  EXPECT_EQ(pane.charName(), "Zorvak");
  ChrsInf sheet = getCharsheetInfo(ref);
  EXPECT_EQ(sheet.dayThisRun(), 3);
  EXPECT_EQ(getPwdHash(ref), fixture.pane.pwdhash);
  auto calls = game->calls();
  // Three reads make three fetches. The hash is read from a newly fetched pane, not from the one
  // fetched first.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call.callback, "retrievePage");
  EXPECT_EQ(calls[0].uri, "/charpane.php");
  EXPECT_EQ(calls[1].uri, "/charsheet.php");
  EXPECT_EQ(calls[2].uri, "/charpane.php");
}

TEST_F(InfoFetchTest, LoggedOutPaneIsNotLoggedIn) {
  // Replaces the pages that SetUp installed for these two paths.
  test::installLoggedOut(game->sink(), {"/charpane.php", "/charsheet.php"});
  EXPECT_THROW(getCharpaneInfo(ref), NotLoggedInException);
  EXPECT_THROW(getCharsheetInfo(ref), NotLoggedInException);
}

TEST_F(InfoFetchTest, PwdFromTheLoadedStateWithoutFetching) {
  // An empty but loaded state. From here on getPwd must answer from the state alone.
  ref.stateVar->set(GameState{});
  setState(*ref.stateVar, "session", "pwd", "feedface");
  EXPECT_EQ(getPwd(ref), "feedface");
  unsetState(*ref.stateVar, "session", "pwd");
  // A loaded state without the entry is an error. It does not fall back to fetching the pane, as
  // the empty call list below confirms.
  EXPECT_THROW(getPwd(ref), UserError);
  EXPECT_TRUE(game->calls().empty());
  // With no state loaded at all, getPwd takes the hash from the character pane, at the cost of one
  // request.
  ref.stateVar->set(std::nullopt);
  EXPECT_EQ(getPwd(ref), fixture.pane.pwdhash);
  EXPECT_EQ(game->requestCount("/charpane.php"), 1u);
}

TEST_F(InfoFetchTest, PlayerIdThroughWhois) {
  EXPECT_EQ(getPlayerId("Some Body", ref), 4242);
  // Uses the last call, so that a fetch made beforehand to obtain the hash does not disturb the
  // check.
  EXPECT_EQ(game->calls().back().uri,
            "/submitnewchat.php?" +
                formEncode({{"pwd", fixture.pane.pwdhash}, {"graf", "/whois Some Body"}}));
  auto request = game->requests().back();
  // Spaces travel as "+" in the query; the next check decodes it and must find the original pairs
  // again.
  EXPECT_NE(request.target.find("whois+Some+Body"), Text::npos) << request.target;
  EXPECT_EQ(request.queryPairs(),
            (FormPairs{{"pwd", fixture.pane.pwdhash}, {"graf", "/whois Some Body"}}));
  // An unknown name is an ordinary outcome, reported as nullopt.
  EXPECT_EQ(getPlayerId("Nobody", ref), std::nullopt);
}

// The same readers against the fake game server over real sockets, with page
// callbacks that fetch on a fresh connection each.
class FakeServerInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ref = CannedGame::create(server.baseUrl())->context();
    // The channel stays null because both callbacks go through requestSingle.
    UpstreamIdentity identity{ref.connectionData.cookie, "zorvane-test", server.baseUri(), nullptr};
    // The identity is captured by value, since the callback outlives this function's local
    // variable.
    ref.retrievePage = [identity](const RefType& r, const Uri& uri, const Params& params) {
      // Puts a new empty slot in the status cache at each page fetch, so a status read before it
      // is not reused afterwards.
      r.sessionData.apiStatusCache->set(std::make_shared<StatusSlot>());
      return requestSingle(uri, params, identity);
    };
    ref.retrievePageQueued = [identity](const RefType&, const Uri& uri, const Params& params) {
      // The fetch runs only when the action is called. [=] copies the address, the parameters and
      // the identity, because the references may no longer be valid by then.
      return WaitAction([=] { return requestSingle(uri, params, identity); });
    };
  }
  test::FakeGameServer server;
  RefType ref;
};

TEST_F(FakeServerInfoTest, PaneSheetAndStatus) {
  test::GameFixture fixture;
  // The pane now shows the name as a bold link, so the fallback pattern is also exercised over a
  // real connection.
  fixture.pane.boldName = true;
  fixture.players = {{"Bob", 77}};
  test::installGameFixture(server, fixture);
  CharpaneInfo pane = getCharpaneInfo(ref);
  EXPECT_EQ(pane.charName(), "Zorvak");
  EXPECT_EQ(pane.turnsplayed(), 12345);
  EXPECT_EQ(getCharsheetInfo(ref).ascensionNumber(), 4);
  EXPECT_EQ(getAscensionInfo(ref), (AscensionInfo{"Zorvak", 3, 4321}));
  EXPECT_EQ(getPlayerId("Bob", ref), 77);
  auto apiRequests = server.requestsFor("/api.php");
  // Of all the reads above, only one asked for the status.
  ASSERT_EQ(apiRequests.size(), 1u);
  EXPECT_EQ(apiRequests[0].target, apiStatusUrl());
  // The cookie comes from the context's connection data by way of the identity built in SetUp.
  EXPECT_EQ(apiRequests[0].header("Cookie"), "PHPSESSID=abc123");
}

TEST_F(FakeServerInfoTest, RedirectToLoginIsNotLoggedIn) {
  test::installLoggedOut(
      [this](const Text& path, test::FakeHandler h) { server.handle(path, std::move(h)); },
      {"/charpane.php"});
  EXPECT_THROW(getCharpaneInfo(ref), NotLoggedInException);
}

}  // namespace
}  // namespace zv

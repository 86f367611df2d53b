// The JSON API: query URLs, the status and item queries, the status readers.
#include "GrV/Api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GrV/Util.h"
#include "Settings.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

using test::ApiStatusFixture;
using test::CannedGame;
using test::FakeAnswer;

// The expected tag is built from the settings constants, so a new version or author name needs no
// change here. The comma between status and inventory stands unescaped in the URL.
TEST(ApiUrlTest, CarriesTheCallerTag) {
  Text tag = Text("for=zorvane+") + settings::kVersion + "+by+" + settings::kAuthorName;
  EXPECT_EQ(apiStatusUrl(), "/api.php?what=status,inventory&" + tag + "&format=json");
  EXPECT_EQ(apiItemUrl(42), "/api.php?what=item&" + tag + "&format=json&id=42");
}

// The rule holds at every level: the outer "a" keeps 1 although its later duplicate is an
// array-bearing object, and the inner "y" keeps 2. The survivor also keeps its original position
// ahead of "b".
TEST(ParseJsonTest, FirstOfTwoSameNamedMembersCounts) {
  auto v = parseJson(R"({"a":1,"b":{"x":[1,{"y":2,"y":3}]},"a":{"deep":[1,2]},"c":"z"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"a":1,"b":{"x":[1,{"y":2}]},"c":"z"})");
}

// Refused are empty text, markup, text after a complete value, a truncated object and
// single-quoted names. Surrounding white space is fine, and the top-level value need not be an
// object.
TEST(ParseJsonTest, KeepsMemberOrderAndRejectsNonJson) {
  auto v = parseJson(" {\"z\":1,\"a\":2,\"m\":3}\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"z":1,"a":2,"m":3})");
  for (const char* bad : {"", "<html>error</html>", "{\"a\":1} x", "{\"a\":1", "{'a':1}"}) {
    EXPECT_FALSE(parseJson(bad).has_value()) << bad;
  }
  ASSERT_TRUE(parseJson("[]").has_value());
  EXPECT_TRUE(parseJson("42")->is_number());
}

// Nesting is bounded: a deep answer is refused like any non-JSON answer,
// never a stack overflow, wherever the deep value stands.
TEST(ParseJsonTest, NestingDeeperThanTheLimitIsRefused) {
  // `depth` arrays or objects around `inner`.
  auto nested = [](int depth, const Text& open, const Text& inner, const Text& close) {
    // For example, depth 2 with "[", "1" and "]" gives "[[1]]".
    Text text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    const char* name;
    Text text;
    bool accepted;
  };
  // The limit is 100 open containers, with arrays and objects counted alike. In the member rows
  // the enclosing object takes one level, so 99 arrays inside it reach exactly 100 and 100 arrays
  // make 101. The rows with 300000 levels would exhaust the stack of a parser that recursed
  // without a bound.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(100, "[", "1", "]"), true},
      {"arrays over the limit", nested(101, "[", "1", "]"), false},
      {"objects at the limit", nested(100, "{\"k\":", "1", "}"), true},
      {"objects over the limit", nested(101, "{\"k\":", "1", "}"), false},
      {"member at the limit", "{\"a\":" + nested(99, "[", "", "]") + "}", true},
      {"member over the limit", "{\"a\":" + nested(100, "[", "", "]") + "}", false},
      {"very deep member",
       "{\"status\":{},\"inventory\":" + nested(300000, "[", "", "]") + "}", false},
      // The value of a dropped duplicate member counts as well.
      {"very deep duplicate",
       "{\"a\":1,\"a\":" + nested(300000, "{\"b\":", "0", "}") + "}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.accepted) << c.name;
  }
}

// Exact halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4, and the sign makes no
// difference. 2.4999 and 2.5001 are no ties and go to the nearest number. The largest 64-bit value
// must come back exactly, which a detour through double would not allow.
TEST(JsonWholeNumberTest, RoundsHalvesToEven) {
  struct Case {
    const char* json;
    long long expected;
  } cases[] = {{"3", 3},       {"-7", -7},   {"2.5", 2},  {"3.5", 4},   {"-2.5", -2},
               {"-3.5", -4},   {"2.4999", 2}, {"2.5001", 3}, {"0.5", 0}, {"1e3", 1000},
               {"9223372036854775807", 9223372036854775807LL}};
  for (const Case& c : cases) {
    EXPECT_EQ(jsonWholeNumber(*parseJson(c.json)), c.expected) << c.json;
  }
  // The first value is one above the largest long long, so it must raise an error instead of
  // wrapping. Numeric strings are refused here too, unlike in the ascension and inventory readers.
  for (const char* bad : {"9223372036854775808", "1e19", "\"5\"", "true", "null"}) {
    EXPECT_THROW(jsonWholeNumber(*parseJson(bad)), UserError) << bad;
  }
}

// The expected middle number is the reported ascensions plus one: 5 gives 6, and 0 gives 1.
// Rounding comes before the addition, so 4.5 becomes 4 and then 5. A string has to be a number up
// to its last character, so even a trailing space is an error.
TEST(AscensionInfoTest, AscensionsAndRolloverAsNumbersOrStrings) {
  struct Case {
    const char* name;
    Json ascensions;
    Json rollover;
    std::optional<AscensionInfo> expected;  // absent: an error
  } cases[] = {
      {"numbers", 5, 100, AscensionInfo{"Zorvak", 6, 100}},
      {"strings", "5", "100", AscensionInfo{"Zorvak", 6, 100}},
      {"never ascended", 0, 7, AscensionInfo{"Zorvak", 1, 7}},
      {"fraction rounds to even", 4.5, 1.5, AscensionInfo{"Zorvak", 5, 2}},
      {"string with junk", "5x", 100, std::nullopt},
      {"string with trailing space", "5 ", 100, std::nullopt},
      {"empty string", "", 100, std::nullopt},
      {"boolean", true, 100, std::nullopt},
      {"rollover null", 5, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiStatusFixture api;
    api.ascensions = c.ascensions;
    api.rollover = c.rollover;
    Text status = test::apiStatusJson(api);
    if (c.expected) {
      EXPECT_EQ(ascensionInfoOf(status), *c.expected);
    } else {
      EXPECT_THROW(ascensionInfoOf(status), UserError);
    }
  }
}

// Each text breaks one requirement: the status member is absent or no object, the name is absent
// or no string, ascensions is absent, the top level is an array, or the text is not JSON at all.
TEST(AscensionInfoTest, MissingOrMistypedMembersAreErrors) {
  const char* bad[] = {
      R"({"inventory":{}})",
      R"({"status":[1,2]})",
      R"({"status":{"ascensions":1,"rollover":2}})",
      R"({"status":{"name":7,"ascensions":1,"rollover":2}})",
      R"({"status":{"name":"a","rollover":2}})",
      R"([{"status":{"name":"a","ascensions":1,"rollover":2}}])",
      "not json",
  };
  for (const char* text : bad) EXPECT_THROW(ascensionInfoOf(text), UserError) << text;
  // The first "status" counts.
  EXPECT_EQ(ascensionInfoOf(R"({"status":{"name":"a","ascensions":1,"rollover":2},"status":{}})"),
            (AscensionInfo{"a", 2, 2}));
}

// The ids are deliberately unsorted, so a result ordered by id would fail. Counts may be numbers
// or strings: 2.5 rounds to the even 2, and the leading space in " 4" is accepted.
TEST(InventoryTest, CountsInMemberOrder) {
  ApiStatusFixture api;
  api.inventory = {{"25", "12"}, {"1", 3}, {"7", 2.5}, {"900", " 4"}};
  EXPECT_EQ(inventoryCountsOf(test::apiStatusJson(api)),
            (InventoryCounts{{25, 12}, {1, 3}, {7, 2}, {900, 4}}));
  // An empty inventory is a valid answer with no counts, in contrast to the empty array refused in
  // the next test.
  api.inventory = {};
  EXPECT_TRUE(inventoryCountsOf(test::apiStatusJson(api)).empty());
}

TEST(InventoryTest, BadInventoriesFail) {
  struct Case {
    const char* name;
    const char* inventory;
  } cases[] = {
      {"empty array", "[]"},
      {"array of pairs", "[[1,2]]"},
      {"string", "\"none\""},
      {"id that is no number", R"({"abc":1})"},
      {"count that is no number", R"({"1":"many"})"},
      {"count of another kind", R"({"1":[3]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiStatusFixture api;
    api.inventoryRaw = c.inventory;
    EXPECT_THROW(inventoryCountsOf(test::apiStatusJson(api)), UserError);
  }
  // The object reader checks the kind of the inventory itself, without any count being converted.
  ApiStatusFixture api;
  api.inventoryRaw = "[]";
  EXPECT_THROW(inventoryObjectOf(test::apiStatusJson(api)), UserError);
}

TEST(InventoryTest, ReadErrorsNameTheText) {
  ApiStatusFixture api;
  api.inventoryRaw = R"({"1":"many"})";
  try {
    inventoryCountsOf(test::apiStatusJson(api));
    ADD_FAILURE();
  } catch (const UserError& e) {
    // Finding the text at position 0 makes this a prefix check, so the type name and the rest of
    // the message are left open.
    EXPECT_EQ(Text(e.what()).rfind("read_e error: for type ", 0), 0u) << e.what();
  }
}

// Each test gets its own game and context, so requests and status slots never carry over. The game
// has to be declared before the context, since members are initialised in declaration order.
class ApiQueryTest : public ::testing::Test {
 protected:
  std::shared_ptr<CannedGame> game = CannedGame::create();
  RefType ref = game->context();
};

// The single recorded call shows that the query used the queued retrieval callback and caused no
// other page request.
TEST_F(ApiQueryTest, StatusQueryGoesDirectAndGivesTheText) {
  test::installGameFixture(game->sink());
  Text status = getApiStatus(ref);
  EXPECT_EQ(status, test::apiStatusJson());
  auto calls = game->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].callback, "retrievePageQueued");
  EXPECT_EQ(calls[0].uri, apiStatusUrl());
}

// Four different readers are served from one answer, so the request count stays at 1. Fetching a
// page replaces the slot, and the reader after it may bring the count to 2 but no further.
TEST_F(ApiQueryTest, ReadersShareOneQueryPerSlot) {
  test::installGameFixture(game->sink());
  EXPECT_EQ(getAscensionInfo(ref), (AscensionInfo{"Zorvak", 3, 4321}));
  EXPECT_EQ(getInventoryCounts(ref), (InventoryCounts{{1, 3}, {25, 12}}));
  EXPECT_EQ(getStatusObject(ref)["name"], "Zorvak");
  EXPECT_TRUE(getInventoryObject(ref).is_object());
  EXPECT_EQ(game->requestCount("/api.php"), 1u);
  ref.retrievePage(ref, uriFromString("/charpane.php"), std::nullopt);  // a new slot
  getAscensionInfo(ref);
  EXPECT_EQ(game->requestCount("/api.php"), 2u);
}

// The exception carries the page both as a member and within its message, while the console gets
// it between frame lines. Standard output must be captured before the call and collected after it.
TEST_F(ApiQueryTest, NonJsonStatusIsPrintedFramedAndNotCached) {
  game->serve("/api.php", FakeAnswer::page("<html>oops</html>"));
  testing::internal::CaptureStdout();
  try {
    ref.getApiStatusText(ref);
    ADD_FAILURE() << "expected ApiPageException";
  } catch (const ApiPageException& e) {
    EXPECT_EQ(e.page, "<html>oops</html>");
    EXPECT_STREQ(e.what(), "Error loading API, page returned: <html>oops</html>");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "API status,inventory returned:\n  ===\n\n<html>oops</html>\n\n  ===\n\n\n");
  // The slot stayed empty: the next demand asks again.
  game->serve("/api.php", FakeAnswer::page(test::apiStatusJson()));
  // A failed answer left in the slot would make this demand fail again. The count of 2 proves that
  // a second query was really sent.
  EXPECT_EQ(ref.getApiStatusText(ref), test::apiStatusJson());
  EXPECT_EQ(game->requestCount("/api.php"), 2u);
}

// An array is valid JSON, so parsing alone would let it through; the status query additionally
// demands an object.
TEST_F(ApiQueryTest, StatusMustBeAnObject) {
  game->serve("/api.php", FakeAnswer::page("[1,2]"));
  testing::internal::CaptureStdout();
  EXPECT_THROW(getApiStatus(ref), ApiPageException);
  // The text is dropped, but the call is needed to end the capture: Google Test allows just one
  // standard output capture at a time.
  testing::internal::GetCapturedStdout();
}

// The brackets are never closed, so the text is invalid as well as too deep. What matters is that
// it ends in the usual exception and not in a crash. Only the start of the printed report is
// compared, as the page itself is huge.
TEST_F(ApiQueryTest, TooDeepStatusIsAnOrdinaryApiFailure) {
  Text deep = "{\"status\":";
  for (int i = 0; i < 300000; ++i) deep += "[";
  game->serve("/api.php", FakeAnswer::page(deep));
  testing::internal::CaptureStdout();
  EXPECT_THROW(getApiStatus(ref), ApiPageException);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              ::testing::StartsWith("API status,inventory returned:\n"));
}

// A lost session has its own exception type, so callers can tell it from an unreadable API page.
TEST_F(ApiQueryTest, LoggedOutStatusQueryIsNotLoggedIn) {
  test::installLoggedOut(game->sink(), {"/api.php"});
  EXPECT_THROW(getApiStatus(ref), NotLoggedInException);
}

// Unlike the status query, an item query takes an object, an array or a bare number as it comes.
// Only text that is not JSON is refused, with a report that names the item query.
TEST_F(ApiQueryTest, ItemQueryAcceptsAnyJsonValue) {
  test::GameFixture fixture;
  fixture.items = {{42, R"({"id":"42","name":"seal tooth"})"}, {7, "[1,2]"}, {8, "17"}};
  test::installGameFixture(game->sink(), fixture);
  EXPECT_EQ(getApiItem(42, ref)["name"], "seal tooth");
  EXPECT_TRUE(getApiItem(7, ref).is_array());
  EXPECT_EQ(getApiItem(8, ref), 17);
  // The last recorded call belongs to item 8, the most recent query.
  EXPECT_EQ(game->calls().back().uri, apiItemUrl(8));

  game->serve("/api.php", FakeAnswer::page("Bad item"));
  testing::internal::CaptureStdout();
  EXPECT_THROW(getApiItem(9, ref), ApiPageException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "API item returned:\n  ===\n\nBad item\n\n  ===\n\n\n");
}

}  // namespace
}  // namespace zv

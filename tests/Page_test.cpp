// Game page requests over a context whose callbacks answer from canned pages.
#include "GrV/Page.h"

#include <gtest/gtest.h>

#include "GrV/Util.h"
#include "support/GameFixtures.h"

namespace zv {
namespace {

using test::CannedGame;
using test::FakeAnswer;

// Each test gets its own fixture, so pages, recorded calls and callbacks changed by one test never
// reach the next. A test lets getPage, postPage, rawGet or rawPost run over ref, then reads from
// game which callback was used and with what arguments.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { serveBasics(); }
  // Also called inside the loop of RawGetChecksTheFinalPath, where it puts back the plain pages
  // that the redirect handler of an earlier case replaced.
  void serveBasics() {
    game->serve("/charpane.php", FakeAnswer::page("pane"));
    game->serve("/main.php", FakeAnswer::page("main"));
    game->serve("/login.php", FakeAnswer::page(test::loginPage()));
    game->serve("/maint.php", FakeAnswer::page(test::maintPage()));
    // Differs from /login.php only in letter case, so a path comparison that ignored case would
    // take this page for the login page.
    game->serve("/Login.php", FakeAnswer::page("not the login page"));
  }
  // Must stay declared above ref, whose initializer already calls game->context().
  std::shared_ptr<CannedGame> game = CannedGame::create("http://game.example/");
  RefType ref = game->context();
};

TEST_F(PageTest, GetAndPostGoThroughProcessing) {
  game->serve("/go.php", FakeAnswer::redirect("/main.php"));
  // The address that comes back is the one the page was finally served from, not the one asked
  // for.
  auto [text, uri] = getPage("/go.php", ref);
  EXPECT_EQ(text, "main");
  EXPECT_EQ(uri.str(), "http://game.example/main.php");

  auto [posted, postUri] = postPage("/main.php", FormPairs{{"a", "1"}, {"b", "x y"}}, ref);
  EXPECT_EQ(posted, "main");
  auto calls = game->calls();
  // Calls are counted per callback and not per HTTP request: the redirect from /go.php to
  // /main.php adds no call of its own.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].callback, "processPage");
  // Absent parameters stand for a GET and present ones for a POST; the pairs arrive unencoded, so
  // "x y" keeps its blank.
  EXPECT_FALSE(calls[0].params.has_value());
  EXPECT_EQ(calls[1].callback, "processPage");
  ASSERT_TRUE(calls[1].params.has_value());
  EXPECT_EQ(*calls[1].params, (FormPairs{{"a", "1"}, {"b", "x y"}}));
}

TEST_F(PageTest, ProcessingFailureComesBackAsPreformattedText) {
  game->failProcessing("hook broke\nbadly");
  auto [text, uri] = getPage("/charpane.php", ref);
  // A failed hook is not thrown to the caller. Its message becomes the page text inside pre, and
  // the address is still the full form of the one asked for.
  EXPECT_EQ(text, "<pre>hook broke\nbadly</pre>");
  EXPECT_EQ(uri.str(), "http://game.example/charpane.php");
  auto [posted, postUri] = postPage("/charpane.php", FormPairs{{"x", "1"}}, ref);
  EXPECT_EQ(posted, "<pre>hook broke\nbadly</pre>");
}

// Body means the fetch returned a text; the other two stand for the exceptions
// NotLoggedInException and UrlMismatchException.
enum class Outcome { Body, NotLoggedIn, Mismatch };

struct RawGetCase {
  const char* name;
  const char* url;
  const char* redirectTo;  // where the asked path sends the browser, or null
  Outcome outcome;
  const char* body;        // Outcome::Body
  const char* printed;     // the console output
};

// The final path decides: the login and maintenance pages count as not logged in, unless that page
// was itself asked for, and any other change of path is a mismatch. Queries are left out of the
// comparison, so ?a=1 ending at ?b=2 is accepted. A null body together with Outcome::Body means
// the login page text is expected.
const RawGetCase kRawGetCases[] = {
    {"same path", "/charpane.php", nullptr, Outcome::Body, "pane", ""},
    {"login page", "/charpane.php", "/login.php", Outcome::NotLoggedIn, nullptr, ""},
    {"maintenance page", "/charpane.php", "/maint.php", Outcome::NotLoggedIn, nullptr, ""},
    {"login page asked for", "/login.php", nullptr, Outcome::Body, nullptr, ""},
    {"query differs, path same", "/charpane.php?a=1", "/charpane.php?b=2", Outcome::Body, "pane", ""},
    {"other page", "/charpane.php?a=1", "/main.php", Outcome::Mismatch, nullptr,
     "got uri: http://game.example/main.php when raw-getting /charpane.php?a=1\n"},
    {"letter case counts", "/Charpane.php", "/charpane.php", Outcome::Mismatch, nullptr,
     "got uri: http://game.example/charpane.php when raw-getting /Charpane.php\n"},
    {"login path in capitals is no login page", "/charpane.php", "/Login.php", Outcome::Mismatch,
     nullptr, "got uri: http://game.example/Login.php when raw-getting /charpane.php\n"},
};

// rawGet and rawGetDirect check the answer the same way; they differ in the
// callback they fetch through.
struct RawFetcher {
  const char* name;
  Text (*fetch)(const Text&, const RefType&);
  const char* callback;
};
const RawFetcher kFetchers[] = {{"rawGet", rawGet, "retrievePage"},
                                {"rawGetDirect", rawGetDirect, "retrievePageQueued"}};

TEST_F(PageTest, RawGetChecksTheFinalPath) {
  for (const RawFetcher& fetcher : kFetchers) {
    for (const RawGetCase& c : kRawGetCases) {
      SCOPED_TRACE(std::string(fetcher.name) + ": " + c.name);
      serveBasics();
      // The handler is registered for the path alone and tells requests apart by the whole target.
      // For the query case /charpane.php?a=1 is redirected, while /charpane.php?b=2 reaches the
      // same handler and gets "pane".
      if (c.redirectTo) {
        // Only the asked target is sent on, so a redirect to the same path ends.
        game->handle(uriFromString(c.url).path(), [c](const test::FakeRequest& request) {
          return request.target == c.url ? FakeAnswer::redirect(c.redirectTo)
                                          : FakeAnswer::page("pane");
        });
      }
      // Drops the calls of the previous case; without it the check for exactly one call below
      // would fail from the second case on.
      game->clear();
      testing::internal::CaptureStdout();
      try {
        Text body = fetcher.fetch(c.url, ref);
        EXPECT_EQ(c.outcome, Outcome::Body);
        EXPECT_EQ(body, c.body ? Text(c.body) : test::loginPage());
      } catch (const NotLoggedInException& e) {
        EXPECT_EQ(c.outcome, Outcome::NotLoggedIn);
        EXPECT_STREQ(e.what(), "Not logged in");
      } catch (const UrlMismatchException& e) {
        EXPECT_EQ(c.outcome, Outcome::Mismatch);
        // The exception keeps the address exactly as asked, query included, while the received one
        // is reported in full with the server's address.
        EXPECT_EQ(e.wanted, c.url);
        EXPECT_EQ(Text(e.what()), "Error loading URL: " + Text(c.url) + ", received: " +
                                      game->serverUri().resolve(uriFromString(c.redirectTo)).str());
      }
      // Read after the try block so that the capture ends whether the fetch returned or threw.
      // Only a mismatch prints a line.
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
      auto calls = game->calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].callback, fetcher.callback);
      EXPECT_EQ(calls[0].uri, c.url);
      EXPECT_FALSE(calls[0].params.has_value());
    }
  }
}

// Ending at /login.php gives a UrlMismatchException here, where rawGet would throw
// NotLoggedInException. The exception names the asked address with its query, but the console line
// shows bare paths.
TEST_F(PageTest, RawPostChecksThePathWithoutTheLoginTest) {
  game->serve("/charpane.php", FakeAnswer::redirect("/login.php"));
  testing::internal::CaptureStdout();
  try {
    rawPost("/charpane.php?x=1", {{"pwd", "abc"}}, ref);
    ADD_FAILURE() << "expected UrlMismatchException";
  } catch (const UrlMismatchException& e) {
    EXPECT_EQ(Text(e.what()),
              "Error loading URL: /charpane.php?x=1, received: http://game.example/login.php");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "got uri: /login.php when posting /charpane.php\n");
  auto calls = game->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].callback, "processPage");
  EXPECT_EQ(*calls[0].params, (FormPairs{{"pwd", "abc"}}));
}

// The query of the posted address does not count as a mismatch, and a processing failure is
// returned as text in pre, just as with postPage.
TEST_F(PageTest, RawPostGivesTheProcessedText) {
  game->serve("/actionbar.php", FakeAnswer::page("stored"));
  EXPECT_EQ(rawPost("/actionbar.php?action=set", {{"a", "1"}}, ref), "stored");
  game->failProcessing("printer failed");
  EXPECT_EQ(rawPost("/actionbar.php", {{"a", "1"}}, ref), "<pre>printer failed</pre>");
}

TEST_F(PageTest, CallbackFailuresAndBadUrlsPassThrough) {
  // Replaces only the callback that rawGet fetches through, to show that its exception reaches the
  // caller with its type unchanged.
  ref.retrievePage = [](const RefType&, const Uri&, const Params&) -> PageResult {
    throw ConnectionException("connection reset");
  };
  EXPECT_THROW(rawGet("/charpane.php", ref), ConnectionException);
  EXPECT_ANY_THROW(rawGet("http://[bad", ref));
}

}  // namespace
}  // namespace zv

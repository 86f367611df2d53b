// Page fetching against the fake game server: the cookie taken from redirect
// answers, the follow-up GETs, the headers of a redirected result, Location
// repair, the redirect bound, and that the session cookie never leaves the
// game server nor appears on the console.
#include "GrV/Http.h"

#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FakeGameServer.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeGameServer;
using test::FakeRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// requestSingle and requestPipe run the same cases; `pipe` picks one.
struct Fetcher {
  // Becomes the suffix of the instance name through the lambda at the instantiation, so it must be
  // unique among the fetchers and made of letters and digits only.
  const char* name;
  bool pipe;
  // What the fetcher prints ahead of "<hidden>" for each cookie it takes; the only difference in
  // console output between the two that these tests rely on.
  const char* cookieLine;
};
const Fetcher kFetchers[] = {{"single", false, "set-cookie_single: "},
                             {"pipe", true, "set-cookie_pipe: "}};

// Each TEST_P below runs once per entry of kFetchers, every time with a fresh server and no
// channel yet. Expectations that differ between the fetchers ask GetParam() in the test body.
class FetchTest : public ::testing::TestWithParam<Fetcher> {
 protected:
  // The channel is opened on the first call and shared by every later identity of the same test.
  // Without an argument the identity has no cookie, so a Cookie header seen later must come from a
  // redirect answer.
  UpstreamIdentity identity(std::optional<Text> cookie = std::nullopt) {
    if (!channel_) channel_ = connchan(server_.baseUrl());
    return UpstreamIdentity{std::move(cookie), "test-agent", server_.baseUri(), channel_};
  }
  PageResult fetch(const Text& uri, const Params& pairs, const UpstreamIdentity& id) {
    // requestPipe gives back a wait action. Calling it at once makes the piped fetch block like
    // requestSingle, so results and exceptions reach the test in the same way for both.
    if (GetParam().pipe) return requestPipe(Uri::parse(uri), pairs, id)();
    return requestSingle(Uri::parse(uri), pairs, id);
  }
  // Runs the fetch with standard output captured; gives the output.
  Text fetchCapturing(const Text& uri, const Params& pairs, const UpstreamIdentity& id,
                      PageResult* result = nullptr) {
    // Capturing is global to the process and GoogleTest permits one capture of standard output at
    // a time, so each path out of this function has to end it.
    testing::internal::CaptureStdout();
    try {
      PageResult r = fetch(uri, pairs, id);
      if (result) *result = std::move(r);
    } catch (...) {
      // Ends the capture before the exception goes on; otherwise the next CaptureStdout would
      // abort the test program. The output is dropped, since a throw leaves no return value to
      // carry it.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }

  // Declared before channel_, so it is destroyed after it: the channel goes away while its server
  // still exists.
  FakeGameServer server_;
  ConnChan channel_;
};

TEST_P(FetchTest, RedirectCookieIsUsedForTheFollowUpAndNeverPrinted) {
  // The answer carries "PHPSESSID=secret123; path=/" but the follow-up must send only
  // "PHPSESSID=secret123": the part from the semicolon on is an attribute, not cookie text.
  server_.serve("/login.php", FakeAnswer::redirect("/main.php")
                                  .withCookie("PHPSESSID=secret123; path=/"));
  server_.serve("/main.php", FakeAnswer::page("main page"));
  PageResult result;
  Text out = fetchCapturing("/login.php", std::nullopt, identity("PHPSESSID=old999"), &result);

  // Compares the whole output, so one cookie line and nothing else may appear. The page at
  // /main.php sets no cookie and adds no line.
  EXPECT_EQ(out, Text(GetParam().cookieLine) + "<hidden>\n");
  EXPECT_THAT(out, Not(HasSubstr("secret123")));
  EXPECT_EQ(result.body, "main page");
  EXPECT_EQ(result.uri, server_.baseUri().resolve(Uri::parse("/main.php")));
  auto requests = server_.requests();
  // An ASSERT, because the indexing below would run past the end of the vector if a request were
  // missing.
  ASSERT_EQ(requests.size(), 2u);
  // The first request still goes out with the identity's own cookie; the new one replaces it only
  // from the redirect onwards.
  EXPECT_EQ(requests[0].header("Cookie"), std::optional<Text>("PHPSESSID=old999"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/main.php");
  EXPECT_EQ(requests[1].header("Cookie"), std::optional<Text>("PHPSESSID=secret123"));
}

TEST_P(FetchTest, PostAnsweredWith303IsFollowedByAGetWithoutPairs) {
  server_.serve("/act.php", FakeAnswer::redirect("/done.php", 303));
  server_.serve("/done.php", FakeAnswer::page("done"));
  PageResult result = fetch("/act.php", FormPairs{{"a", "1"}, {"b", "x y"}}, identity());
  EXPECT_EQ(result.body, "done");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // Form encoding joins the pairs with "&" and turns a space into "+", so {"b", "x y"} becomes
  // "b=x+y".
  EXPECT_EQ(requests[0].body, "a=1&b=x+y");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  // The GET must drop the header entirely; a leftover length from the POST would make a server
  // wait for a body that never comes.
  EXPECT_FALSE(requests[1].header("Content-Length").has_value());
}

TEST_P(FetchTest, RedirectWithoutLocationFails) {
  // A 304 lies in the 3xx range but names no target here. The fetchers must report that as a
  // RedirectError and not hand back the empty page.
  FakeAnswer notModified = FakeAnswer::page("", 304);
  server_.serve("/cached.php", notModified);
  EXPECT_THROW(fetch("/cached.php", std::nullopt, identity()), RedirectError);
}

TEST_P(FetchTest, OnlyTheFirstSetCookieCounts) {
  server_.serve("/two.php", FakeAnswer::redirect("/end.php").withCookie("first=1; path=/")
                                .withCookie("second=2"));
  server_.serve("/end.php", FakeAnswer::page("end").withHeader("X-End", "yes"));
  PageResult result;
  // Captures only to keep the cookie line out of the test log; the returned text is not used.
  fetchCapturing("/two.php", std::nullopt, identity(), &result);
  // at(0) throws when /end.php was never requested, which fails the test cleanly where operator[]
  // would be undefined.
  EXPECT_EQ(server_.requestsFor("/end.php").at(0).header("Cookie"), std::optional<Text>("first=1"));
  // Single: the redirect's Set-Cookie headers, then the last answer's headers.
  // Pipe: the redirect's Location and Set-Cookie headers, then the last answer's.
  Headers front(result.headers.begin(), result.headers.begin() + (GetParam().pipe ? 3 : 2));
  // The prefix is three headers long for the pipe and two for the single fetcher, because only the
  // pipe keeps the redirect's Location. Both list every Set-Cookie header, although only the first
  // one is sent on.
  if (GetParam().pipe) {
    EXPECT_THAT(front, ElementsAre(Pair("Location", "/end.php"), Pair("Set-Cookie", "first=1; path=/"),
                                   Pair("Set-Cookie", "second=2")));
  } else {
    EXPECT_THAT(front, ElementsAre(Pair("Set-Cookie", "first=1; path=/"), Pair("Set-Cookie", "second=2")));
  }
  EXPECT_EQ(findHeader(result.headers, "X-End"), std::optional<Text>("yes"));
}

TEST_P(FetchTest, LocationWithASpaceIsRepaired) {
  server_.serve("/from.php", FakeAnswer::redirect("/to page.php?x=a b"));
  // Echoes the request target as the body, so the result shows exactly what was sent after the
  // repair.
  server_.setDefault([](const FakeRequest& r) { return FakeAnswer::page(r.target); });
  PageResult result;
  Text out = fetchCapturing("/from.php", std::nullopt, identity(), &result);
  // The message quotes the Location as received, before any character is replaced.
  EXPECT_EQ(out, "parseuriref fail: \"/to page.php?x=a b\"\n");
  // Spaces become "+" both in the path and in the query: "/to page.php?x=a b" goes out as
  // "/to+page.php?x=a+b".
  EXPECT_EQ(result.body, "/to+page.php?x=a+b");
}

TEST_P(FetchTest, RelativeLocationResolvesAgainstTheServerBase) {
  // The base has a path: "game.php" on an answer to /sub/deep/login.php goes
  // to /sub/game.php, not /sub/deep/game.php.
  server_.serve("/sub/deep/login.php", FakeAnswer::redirect("game.php"));
  server_.serve("/sub/game.php", FakeAnswer::page("game"));
  UpstreamIdentity id = identity();
  // The trailing slash matters: resolution replaces everything after the last slash of the base
  // path. With "/sub/" the target "game.php" gives "/sub/game.php"; with "/sub" it would give
  // "/game.php".
  id.serverUri = Uri::parse(server_.baseUrl() + "sub/");
  PageResult result = fetch("deep/login.php", std::nullopt, id);
  EXPECT_EQ(result.body, "game");
  EXPECT_EQ(result.uri.str(), server_.baseUrl() + "sub/game.php");
}

TEST_P(FetchTest, CookieIsNotSentToAForeignRedirectHost) {
  // The chain is /go.php on the game server, /elsewhere on this second server, then /back.php on
  // the game server, so the cookie has to be withheld for one hop and then restored.
  FakeGameServer foreign;
  foreign.serve("/elsewhere", FakeAnswer::redirect(server_.baseUrl() + "back.php"));
  server_.serve("/go.php", FakeAnswer::redirect(foreign.baseUrl() + "elsewhere"));
  server_.serve("/back.php", FakeAnswer::page("back home"));
  PageResult result = fetch("/go.php", std::nullopt, identity("PHPSESSID=secret123"));

  EXPECT_EQ(result.body, "back home");
  ASSERT_EQ(foreign.requestCount(), 1u);
  EXPECT_FALSE(foreign.requests()[0].header("Cookie").has_value());
  // Back on the game server, the session cookie is sent again.
  EXPECT_EQ(server_.requestsFor("/back.php").at(0).header("Cookie"),
            std::optional<Text>("PHPSESSID=secret123"));
}

// game -> 302 to another host -> that host sets a session cookie and sends
// the browser back: the game still gets the session's own cookie, and the
// foreign Set-Cookie reaches neither the cookie of the chain nor the result.
TEST_P(FetchTest, CookieIsTakenOnlyFromTheGameServer) {
  // Sets a cookie of the same name as the session's, so a fetcher that adopted it would visibly
  // send "PHPSESSID=foreign" to /back.php.
  FakeGameServer foreign;
  foreign.serve("/elsewhere", FakeAnswer::redirect(server_.baseUrl() + "back.php")
                                  .withCookie("PHPSESSID=foreign; path=/"));
  server_.serve("/go.php", FakeAnswer::redirect(foreign.baseUrl() + "elsewhere"));
  server_.serve("/back.php", FakeAnswer::page("back home"));
  PageResult result;
  Text out = fetchCapturing("/go.php", std::nullopt, identity("PHPSESSID=mine"), &result);

  EXPECT_EQ(result.body, "back home");
  EXPECT_EQ(server_.requestsFor("/back.php").at(0).header("Cookie"),
            std::optional<Text>("PHPSESSID=mine"));
  // Neither answer of the game server sets a cookie, so any Set-Cookie header in the result could
  // only be the foreign one.
  EXPECT_THAT(findHeaders(result.headers, "Set-Cookie"), ::testing::IsEmpty());
  // "set-cookie" begins the console line of both fetchers, so this one check covers either of
  // them.
  EXPECT_THAT(out, Not(HasSubstr("set-cookie")));
}

TEST_P(FetchTest, PathBeginningWithTwoSlashesGoesOutAsItStands) {
  // The base URL already ends in a slash, so the Location has the path "//double/slash". Written
  // without its host, such a path could be misread as naming a host called "double".
  server_.serve("/go.php", FakeAnswer::redirect(server_.baseUrl() + "/double/slash?x"));
  fetch("/go.php", std::nullopt, identity());
  ASSERT_EQ(server_.requestCount(), 2u);
  // Looks at the raw request line, since a parsed path could hide a slash that was merged or a
  // "?x" that was rewritten.
  EXPECT_THAT(server_.requests()[1].raw, ::testing::StartsWith("GET //double/slash?x HTTP/1.1\r\n"));
}

TEST_P(FetchTest, RedirectLoopStopsAtTheBound) {
  server_.serve("/loop.php", FakeAnswer::redirect("/loop.php"));
  // A try block in place of EXPECT_THROW, because the message is checked as well as the type.
  try {
    fetch("/loop.php", std::nullopt, identity());
    ADD_FAILURE() << "no failure";
  } catch (const RedirectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("too many redirects"));
  }
  // The first request plus one for each redirect followed: with a bound of 5 the server would see
  // 6 requests.
  EXPECT_EQ(server_.requestCount(), static_cast<std::size_t>(kMaxRedirects + 1));
}

INSTANTIATE_TEST_SUITE_P(Fetchers, FetchTest, ::testing::ValuesIn(kFetchers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipeTest, RelativeRedirectStaysOnTheChannelAbsoluteGoesOnANewConnection) {
  FakeGameServer server;
  server.serve("/rel.php", FakeAnswer::redirect("/target.php"));
  server.serve("/abs.php", FakeAnswer::redirect(server.baseUrl() + "target.php"));
  server.serve("/target.php", FakeAnswer::page("target").withHeader("X-Last", "1"));
  UpstreamIdentity id{std::nullopt, "test-agent", server.baseUri(), connchan(server.baseUrl())};

  // Each action is waited for before the next fetch starts, so targets[0] below belongs to the
  // relative redirect and targets[1] to the absolute one.
  PageResult relative = requestOnConnection(Uri::parse("/rel.php"), std::nullopt, id)();
  PageResult absolute = requestPipe(Uri::parse("/abs.php"), std::nullopt, id)();
  EXPECT_EQ(relative.body, "target");
  EXPECT_EQ(absolute.body, "target");
  auto targets = server.requestsFor("/target.php");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].connection, 1);  // the channel's connection
  EXPECT_NE(targets[1].connection, 1);  // a connection of its own
  // The absolute follow-up's result is given unchanged: no redirect headers.
  EXPECT_FALSE(findHeader(absolute.headers, "Location").has_value());
  EXPECT_EQ(findHeader(relative.headers, "Location"), std::optional<Text>("/target.php"));
}

TEST(PipeTest, WaitActionRaisesTheConnectionFailure) {
  FakeGameServer server;
  server.serve("/drop.php", FakeAnswer::drop());
  UpstreamIdentity id{std::nullopt, "test-agent", server.baseUri(), connchan(server.baseUrl())};
  // Stands outside the EXPECT_THROW on purpose: starting the request must not throw, and the
  // dropped connection is reported only when the action is called.
  WaitAction wait = requestPipe(Uri::parse("/drop.php"), std::nullopt, id);
  EXPECT_THROW(wait(), NetworkError);
}

TEST(PostLoginTest, PostsWithoutCookieAndKeepsOnlyCookieAndLocationHeaders) {
  FakeGameServer server;
  // This cookie comes from the redirect and is both sent to /landing.php and kept in the result.
  server.serve("/login.php", FakeAnswer::redirect("/landing.php").withCookie("PHPSESSID=abc; path=/"));
  server.serve("/landing.php", FakeAnswer::page("welcome")
                                   .withCookie("appserver=www2")
                                   .withHeader("Location", "game.php")
                                   .withHeader("X-Other", "dropped"));
  // The old cookie is given so that its absence from the POST can be checked. The channel is null,
  // as postLogin needs none.
  UpstreamIdentity id{"PHPSESSID=old", "test-agent", server.baseUri(), nullptr};
  testing::internal::CaptureStdout();
  PageResult result =
      postLogin(Uri::parse("/login.php"), FormPairs{{"loginname", "hero"}, {"password", ""}}, id);
  Text out = testing::internal::GetCapturedStdout();

  // One hidden line for each of the two answers that set a cookie, after the login message.
  EXPECT_EQ(out, "posting login!\nset-cookie_single: <hidden>\nset-cookie_single: <hidden>\n");
  EXPECT_EQ(result.body, "welcome");
  // Order counts: the cookies in the order they were received, then the last answer's Location.
  // The redirect's own "/landing.php" is not among them, and X-Other is filtered out.
  EXPECT_THAT(result.headers, ElementsAre(Pair("Set-Cookie", "PHPSESSID=abc; path=/"),
                                          Pair("Set-Cookie", "appserver=www2"),
                                          Pair("Location", "game.php")));
  auto requests = server.requests();
  // The Location header on the landing page causes no third request, because that answer is a page
  // and not a redirect.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_FALSE(requests[0].header("Cookie").has_value());
  // An empty value is still sent, as "password=", and not left out.
  EXPECT_EQ(requests[0].body, "loginname=hero&password=");
  EXPECT_EQ(requests[1].header("Cookie"), std::optional<Text>("PHPSESSID=abc"));
}

// A login redirected through another host adopts only what its game server set.
TEST(PostLoginTest, ForeignCookieOfTheRedirectChainIsNotAdopted) {
  FakeGameServer server;
  FakeGameServer foreign;
  // The chain runs from the game server through the foreign host and back. Each side sets a
  // PHPSESSID with its own value, which shows whose cookie was kept.
  server.serve("/login.php", FakeAnswer::redirect(foreign.baseUrl() + "sso"));
  foreign.serve("/sso", FakeAnswer::redirect(server.baseUrl() + "main.php")
                            .withCookie("PHPSESSID=foreign"));
  server.serve("/main.php", FakeAnswer::page("welcome").withCookie("PHPSESSID=game"));
  UpstreamIdentity id{std::nullopt, "test-agent", server.baseUri(), nullptr};
  testing::internal::CaptureStdout();
  PageResult result = postLogin(Uri::parse("/login.php"), FormPairs{{"loginname", "hero"}}, id);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(findHeaders(result.headers, "Set-Cookie"), std::vector<Text>{"PHPSESSID=game"});
  // The identity starts without a cookie, so a Cookie header here would mean the foreign one had
  // been carried along.
  EXPECT_FALSE(server.requestsFor("/main.php").at(0).header("Cookie").has_value());
}

TEST(FetchUrlTest, GivesTheBodyWhateverTheStatusAndFollowsNothing) {
  FakeGameServer server;
  server.serve("/moved", FakeAnswer::redirect("/elsewhere").withCookie("a=1"));
  EXPECT_EQ(fetchUrl(Uri::parse(server.baseUrl() + "missing.txt")),
            FakeAnswer::notFound().body);
  // The body is that of the redirect answer itself, not of its target.
  EXPECT_EQ(fetchUrl(Uri::parse(server.baseUrl() + "moved")), FakeAnswer::redirect("/elsewhere").body);
  auto requests = server.requests();
  // Exactly two requests for two calls: /elsewhere was never asked for.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Cookie").has_value());
  // value_or turns a missing header into an empty string, so the matcher fails with a message and
  // no exception is thrown.
  EXPECT_THAT(requests[0].header("User-Agent").value_or(""), ::testing::StartsWith("zorvane/"));
}

}  // namespace
}  // namespace zv

// The server's pieces in-process: the reply builders' exact bytes, the request
// target, chat paths and the game-server choice, the sessions table, one
// browser connection served over a socket pair with the test as the worker
// (a reply the browser does not take included), the workers' steps, the 503
// phase and the listening socket; the session map's releases, the connection
// threads' limit and idle ends, slow and oversized browsers, and the memory a
// large form costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "GrV/Network.h"
#include "GrV/Util.h"
#include "Settings.h"
#include "ZorvaneServer/Connections.h"
#include "ZorvaneServer/Server.h"
#include "ZorvaneServer/Responses.h"
#include "support/FakeGameServer.h"
#include "support/ProxyHarness.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::ScopedEnv;
using test::ScratchDir;

// The stream is made from bytes instead of a socket, so writeResponse runs unchanged and written()
// gives back exactly what a browser would have been sent.
Bytes wireBytesOf(const HttpResponse& response) {
  auto stream = HttpStream::fromBytes("");
  writeResponse(*stream, response);
  return stream->written();
}

// The expected texts fix the order too: the caller's own headers come first, then the builder's
// Content-Type and Cache-Control. The status line keeps its space although no reason phrase
// follows, and no Content-Length is sent.
TEST(Replies, BuildersGiveExactlyTheirHeaderLines) {
  const Uri uri = Uri::parse("/main.php");
  const Headers extra = {{"X-One", "1"}};
  struct Case {
    const char* name;
    HttpResponse response;
    Bytes bytes;
  };
  // makeRawResponse and mkResponse add no headers of their own, so chat replies carry only what
  // the caller gives. The two failure rows differ because a UserError is told as "user error
  // (bad)", while a runtime_error is told by its bare text.
  const std::vector<Case> cases = {
      {"makeResponse", makeResponse("body", uri, extra),
       "HTTP/1.1 200 \r\nX-One: 1\r\nContent-Type: text/html; charset=UTF-8\r\n"
       "Cache-Control: no-cache\r\n\r\nbody"},
      {"makeRawResponse", makeRawResponse("chat", uri, {}), "HTTP/1.1 200 \r\n\r\nchat"},
      {"makeRedirect", makeRedirect("", uri, {{"Location", "game.php"}}),
       "HTTP/1.1 302 \r\nLocation: game.php\r\nContent-Type: text/html; charset=UTF-8\r\n"
       "Cache-Control: no-cache\r\n\r\n"},
      {"mkResponse", mkResponse(404, {{"A", "b"}}, "x"), "HTTP/1.1 404 \r\nA: b\r\n\r\nx"},
      {"failure", failureResponse(std::runtime_error("it broke")),
       "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Error:\n\nit broke"},
      {"user failure", failureResponse(UserError("bad")),
       "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Error:\n\nuser error (bad)"},
      {"still loading", stillLoadingResponse(),
       "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Error: Zorvane is still loading data files. Try again in a minute."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wireBytesOf(c.response), c.bytes) << c.name;
  }
}

TEST(RequestTarget, IsReducedToAPathOfTheGameServer) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/main.php", "/main.php"},
      {"/main.php?a=1&b=2", "/main.php?a=1&b=2"},
      {"//main.php", "/main.php"},
      {"///a//b.php", "/a//b.php"},
      {"//other.host.example/x.php", "/other.host.example/x.php"},
      {"http://other.host.example/x.php?y=1", "/x.php?y=1"},
      {"http://other.host.example", "/"},
      {"http://other.host.example//evil.example/x", "/evil.example/x"},
      {"https://user@other.host.example:81/p", "/p"},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(browserRequestUri(Uri::parse(target)).str(), expected) << target;
  }
}

TEST(Routing, ChatPathsAreExactlyThree) {
  for (const char* path : {"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"}) {
    EXPECT_TRUE(isChatPath(path)) << path;
  }
  // The whole path must match: a change of case, a trailing slash or a missing leading slash makes
  // it an ordinary page path.
  for (const char* path : {"/FAVICON.ICO", "/newchatmessages.php/", "/main.php", "newchatmessages.php"}) {
    EXPECT_FALSE(isChatPath(path)) << path;
  }
}

TEST(Routing, DeveloperNamesAreTheDeveloperFollowedByOneToTen) {
  const Text dev = settings::kDeveloperName;
  // The number must be written plainly: "07" is refused although 7 is in range, as are 0, 11 and
  // the bare name. One accepted name is a literal and does not follow the constant, so changing
  // kDeveloperName means changing that row as well.
  const std::vector<std::pair<Text, bool>> cases = {
      {dev + "1", true}, {dev + "7", true}, {dev + "10", true}, {"GRIMDEV7", true},
      {dev + "11", false}, {dev + "0", false}, {dev + "07", false}, {dev, false}, {"", false},
  };
  for (const auto& [name, developer] : cases) {
    EXPECT_EQ(isDeveloperName(name), developer) << name;
  }
}

TEST(Routing, GameServerChoiceFirstMatchWins) {
  const Text env = "http://127.0.0.1:1/";
  const Text stored = "http://stored.example/";
  const Text dev = Text(settings::kDeveloperName) + "3";
  struct Case {
    std::optional<Text> env, stored, character;
    Text server;
  };
  // Each of the first three rows takes away the winner of the row above: the environment's
  // address, then the stored one, then the character's. An ordinary character and no character at
  // all both end at the main server.
  const std::vector<Case> cases = {
      {env, stored, dev, env},
      {std::nullopt, stored, dev, stored},
      {std::nullopt, std::nullopt, dev, settings::kDevServerUrl},
      {std::nullopt, std::nullopt, Text("Zorvak"), settings::kMainServerUrl},
      {std::nullopt, std::nullopt, std::nullopt, settings::kMainServerUrl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseGameServerUrl(c.env, c.stored, c.character), c.server);
  }
}

TEST(Routing, UpstreamUserAgentCarriesTheBrowsersOwn) {
  EXPECT_EQ(upstreamUserAgent(std::nullopt), zorvaneUserAgent() + " (macosx)");
  EXPECT_EQ(upstreamUserAgent(Text("Mozilla/5.0")), zorvaneUserAgent() + " (macosx) Mozilla/5.0");
}

// One entry per (session id, server): tabs of one session share it, another
// server or no cookie gets its own; each new entry opens the page channel and
// then the chat channel, and a failed opening leaves no entry behind.
TEST(Sessions, OneEntryPerSessionIdAndServer) {
  test::FakeGameServer game;
  SessionMap sessions;
  std::vector<Text> opened;
  bool failing = false;
  // The opener notes the address it was asked for but connects to the fake server, so the example
  // hosts never need to resolve. A failing call throws before it notes anything, which keeps
  // `opened` a list of successful openings.
  ChannelOpener open = [&](const Text& url) {
    if (failing) throw NetworkError("openTCPConnection");
    opened.push_back(url);
    return connchan(game.baseUrl());
  };
  const DatabaseOpener none = [](const Text&, DbAction) {};
  const Text one = "http://one.example/", two = "http://two.example/";
  struct Case {
    SessionKey key;
    size_t newlyOpened;
    size_t entries;
  };
  // A missing session id is a key value of its own: the first request without a cookie opens two
  // channels and makes the third entry, and the second such request shares that entry.
  const std::vector<Case> cases = {
      {{Text("id"), one}, 2, 1},
      {{Text("id"), one}, 0, 1},
      {{Text("id"), two}, 2, 2},
      {{std::nullopt, one}, 2, 3},
      {{std::nullopt, one}, 0, 3},
  };
  for (const Case& c : cases) {
    const size_t before = opened.size();
    ServerSessionType entry = findOrCreateSession(sessions, c.key, open, none, none);
    EXPECT_EQ(opened.size() - before, c.newlyOpened);
    EXPECT_EQ(sessions.size(), c.entries);
    // Page and chat traffic must not share a channel, and what the caller is given must be the
    // very channel the map keeps, not a second one.
    EXPECT_NE(entry.pageConnection, entry.chatConnection);
    EXPECT_EQ(entry.pageConnection, sessions.find(c.key)->pageConnection);
  }
  // Three entries were made with two openings each, in the order the keys first appeared. The last
  // pair is `one` again, for the key without a session id.
  EXPECT_EQ(opened, (std::vector<Text>{one, one, two, two, one, one}));
  failing = true;
  EXPECT_THROW(findOrCreateSession(sessions, {Text("other"), one}, open, none, none), NetworkError);
  EXPECT_EQ(sessions.size(), 3u);
}

class SessionsTableTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so ZORVANE_DIRECTORY already points at the scratch
  // directory when the database is opened.
  void SetUp() override {
    sessions_.db = openDatabase("state", "sessions.sqlite3");
    sqlExec(sessions_.db, kSessionsCreateSql, {});
  }
  void TearDown() override { sqlite3_close(sessions_.db); }

  // The declaration order matters: `home_` takes its value from `dir_`, so `dir_` has to be built
  // first, and it is also destroyed later.
  ScratchDir dir_;
  ScopedEnv home_{"ZORVANE_DIRECTORY", dir_.path().string()};
  SessionsDatabase sessions_;
};

TEST_F(SessionsTableTest, RegisteredSessionGivesCharacterAndServer) {
  registerSession(sessions_, "id1", Uri::parse("http://game.example/"), "Zorvak", 3);
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("id1")), "Zorvak");
  EXPECT_EQ(storedServerUrl(sessions_, Text("id1")), "http://game.example/");
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("other")), std::nullopt);
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, std::nullopt), std::nullopt);
  // Query results come back as optional texts, so "3" alone would not show how the ascension was
  // stored; typeof() tells an integer from a text.
  auto rows = sqlQuery(sessions_.db, "SELECT ascension, typeof(ascension), timestamp FROM sessions;", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "3");
  EXPECT_EQ(rows[0][1], "integer");
  EXPECT_TRUE(rows[0][2].has_value());
}

TEST_F(SessionsTableTest, SecondRegistrationFailsAndKeepsTheFirstRow) {
  registerSession(sessions_, "id1", Uri::parse("http://game.example/"), "Zorvak", 3);
  // The capture has to start before the failing call, because the "db exception: " line is printed
  // while the error is on its way out. The second call uses the same id with another server and
  // character, so an insert that replaced the row would show as "Other".
  testing::internal::CaptureStdout();
  EXPECT_THROW(registerSession(sessions_, "id1", Uri::parse("http://x.example/"), "Other", 4), SqlError);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("db exception: "));
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("id1")), "Zorvak");
}

TEST_F(SessionsTableTest, LoginPostTakesTheFirstLoginName) {
  registerSession(sessions_, "id1", Uri::parse("http://game.example/"), "Zorvak", 3);
  const Params login = FormPairs{{"loginname", "NewOne"}, {"loginname", "Second"}, {"password", ""}};
  EXPECT_EQ(requestCharacter(sessions_, "/login.php", login, Text("id1")), "NewOne");
  // A login post without a loginname gives no character at all. It does not fall back to the row
  // of "id1", which would have given "Zorvak".
  EXPECT_EQ(requestCharacter(sessions_, "/login.php", FormPairs{{"x", "1"}}, Text("id1")), std::nullopt);
  // A GET of the login page is no login post.
  EXPECT_EQ(requestCharacter(sessions_, "/login.php", std::nullopt, Text("id1")), "Zorvak");
}

TEST_F(SessionsTableTest, NullServerFallsBackToTheCharacterRule) {
  // Written with plain SQL because registerSession takes a Uri and so offers no way to leave the
  // server NULL. The values go in the table's column order: id, time, server, character,
  // ascension.
  sqlExec(sessions_.db, "INSERT INTO sessions VALUES('id2', 'now', NULL, ?, 1);",
          {Text(settings::kDeveloperName) + "2"});
  EXPECT_EQ(storedServerUrl(sessions_, Text("id2")), std::nullopt);
  auto character = requestCharacter(sessions_, "/main.php", std::nullopt, Text("id2"));
  EXPECT_EQ(chooseGameServerUrl(std::nullopt, std::nullopt, character), settings::kDevServerUrl);
}

// The table is what counts: a row written after a first lookup is found, and
// a row removed or changed by anyone is seen by the next lookup.
TEST_F(SessionsTableTest, TheTableAsItIsNowDecides) {
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("late")), std::nullopt);
  EXPECT_EQ(storedServerUrl(sessions_, Text("late")), std::nullopt);
  sqlExec(sessions_.db, "INSERT INTO sessions VALUES('late', 'now', 'http://late.example/', 'Lately', 1);", {});
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("late")), "Lately");
  EXPECT_EQ(storedServerUrl(sessions_, Text("late")), "http://late.example/");

  registerSession(sessions_, "mine", Uri::parse("http://game.example/"), "Zorvak", 3);
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("mine")), "Zorvak");
  sqlExec(sessions_.db, "UPDATE sessions SET charactername = 'Renamed', serverurl = 'http://other.example/' "
                        "WHERE sessionid = 'mine';", {});
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("mine")), "Renamed");
  EXPECT_EQ(storedServerUrl(sessions_, Text("mine")), "http://other.example/");
  sqlExec(sessions_.db, "DELETE FROM sessions WHERE sessionid = 'mine';", {});
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("mine")), std::nullopt);
  EXPECT_EQ(storedServerUrl(sessions_, Text("mine")), std::nullopt);
}

// What the table said is kept only while its files keep their settled stamp:
// a row another program changes or removes afterwards counts at the next
// lookup, and so does one this program registers.
TEST_F(SessionsTableTest, AKeptRowGivesWayToAnyLaterWrite) {
  registerSession(sessions_, "kept", Uri::parse("http://game.example/"), "Zorvak", 3);
  std::this_thread::sleep_for(kFileSettleTime + 200ms);
  ASSERT_EQ(lookupSession(sessions_, Text("kept"))->character, "Zorvak");  // kept from now on
  ASSERT_EQ(lookupSession(sessions_, Text("none")), std::nullopt);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(sqlite3_db_filename(sessions_.db, "main"), &other), SQLITE_OK);
  sqlExec(other, "UPDATE sessions SET charactername = 'Theirs' WHERE sessionid = 'kept';", {});
  EXPECT_EQ(lookupSession(sessions_, Text("kept"))->character, "Theirs");
  std::this_thread::sleep_for(kFileSettleTime + 200ms);
  ASSERT_EQ(lookupSession(sessions_, Text("kept"))->character, "Theirs");
  sqlExec(other, "DELETE FROM sessions WHERE sessionid = 'kept';", {});
  EXPECT_EQ(lookupSession(sessions_, Text("kept")), std::nullopt);
  registerSession(sessions_, "none", Uri::parse("http://game.example/"), "Newcomer", 1);
  EXPECT_EQ(lookupSession(sessions_, Text("none"))->character, "Newcomer");
  sqlite3_close(other);
}

TEST(GameServerSetting, OnlyAnHttpUrlWithAHostIsTaken) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<Text>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"http://127.0.0.1:8080/", Text("http://127.0.0.1:8080/")},
      {"HTTP://game.example", Text("HTTP://game.example")},
  };
  for (const auto& [value, taken] : cases) {
    ScopedEnv env("ZORVANE_SERVER", value);
    EXPECT_EQ(environmentGameServer(), taken) << value.value_or("(unset)");
  }
  for (const char* wrong : {"127.0.0.1:8080", "https://game.example/", "htp://game.example/", "http:///x",
                            "game.example", "http://"}) {
    ScopedEnv env("ZORVANE_SERVER", std::string(wrong));
    try {
      environmentGameServer();
      ADD_FAILURE() << wrong << " was taken";
    } catch (const UserError& e) {
      EXPECT_THAT(e.what(), HasSubstr(wrong));
      EXPECT_THAT(e.what(), HasSubstr("http://127.0.0.1:8080/"));
    }
  }
}

// One browser connection served for real, with the test playing both workers.
class ConnectionTest : public ::testing::Test {
 protected:
  // The worker channels are real but no worker thread reads them: a request stays queued until the
  // test takes it with takeFrom(), and the browser's reply waits until the test fills the
  // message's reply cell. The database openers do nothing.
  void SetUp() override {
    shared_.requestChannel = std::make_shared<Channel<WorkerMessage>>();
    shared_.chatChannel = std::make_shared<Channel<WorkerMessage>>();
    shared_.sessions = std::make_shared<SessionMap>();
    shared_.sessionsDb = std::make_shared<SessionsDatabase>();
    shared_.sessionsDb->db = openDatabase("state", "sessions.sqlite3");
    sqlExec(shared_.sessionsDb->db, kSessionsCreateSql, {});
    shared_.logDatabases = [](const Text&, DbAction) {};
    shared_.stateDatabases = [](const Text&, DbAction) {};
    shared_.logChannel = std::make_shared<Channel<LogAction>>();
    // Unlike the opener of the session map test, this one connects to the address it is given, so
    // the choice of game server is really put to use. The counter shows how many channels the
    // connections caused.
    shared_.openChannel = [this](const Text& url) {
      ++channelsOpened_;
      return connchan(url);
    };
  }
  void TearDown() override {
    // The map and the channels it holds are let go while the database is still open; the handle is
    // closed last.
    shared_.sessions.reset();
    sqlite3_close(shared_.sessionsDb->db);
  }

  // Starts serveConnection on one end of a socket pair and sends the request
  // on the other; give the reply with finish().
  void send(const Bytes& request) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    // The task gets its own share of the stream, since the local pointer is gone as soon as send()
    // returns while serving goes on.
    auto stream = std::make_shared<HttpStream>(fds[0]);
    // launch::async is needed: a deferred task would not start before served_.get(), and
    // takeFrom() would wait for a message that nobody sends.
    served_ = std::async(std::launch::async, [this, stream] { serveConnection(*stream, shared_); });
    // The shutdown that follows closes only the writing side. The server sees the end of the
    // input, while the reply can still come back on the same socket.
    ASSERT_EQ(::write(client_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(client_, SHUT_WR);
  }

  // Polls for about five seconds (500 times 10 ms) and then throws, so a request that never
  // arrives fails the test instead of hanging it.
  static WorkerMessage takeFrom(const WorkerChannel& channel) {
    for (int i = 0; i < 500; ++i) {
      if (auto message = channel->tryTake()) return std::move(*message);
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("no message reached the worker");
  }

  // Reads until the server closes its end, so where a message was queued its reply cell must be
  // filled first; otherwise both sides wait for each other. served_.get() then waits for the
  // serving task and rethrows whatever escaped serveConnection.
  Bytes finish() {
    Bytes reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(client_, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(client_);
    served_.get();
    return reply;
  }

  ScratchDir dir_;
  ScopedEnv home_{"ZORVANE_DIRECTORY", dir_.path().string()};
  // Has to stand before `server_`, which takes the fake server's address as its value, and before
  // `shared_`, so that the fake server outlives the channels that talk to it.
  test::FakeGameServer game_;
  ScopedEnv server_{"ZORVANE_SERVER", game_.baseUrl()};
  ServerShared shared_;
  int channelsOpened_ = 0;
  int client_ = -1;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for its
  // task, which still uses `shared_`.
  std::future<void> served_;
};

TEST_F(ConnectionTest, PageRequestReachesTheRequestWorkerWithItsConnectionData) {
  send("GET //main.php?a=1 HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\nUser-Agent: B/1\r\n\r\n");
  WorkerMessage message = takeFrom(shared_.requestChannel);
  EXPECT_EQ(message.uri.str(), "/main.php?a=1");
  // A GET has no form, which is told as absent parameters rather than an empty list; the login
  // rule depends on that difference.
  EXPECT_EQ(message.params, std::nullopt);
  const ConnectionType& connection = message.context.connection;
  EXPECT_EQ(connection.cookie, "PHPSESSID=abc123");
  EXPECT_EQ(connection.userAgent, zorvaneUserAgent() + " (macosx) B/1");
  EXPECT_EQ(connection.serverUri.str(), game_.baseUrl());
  EXPECT_EQ(connection.characterName, std::nullopt);
  // The session id in the key is the MD5 of the PHPSESSID value, not the cookie itself. Looking up
  // the raw "abc123" would find nothing.
  SessionKey key(md5Hex("abc123"), game_.baseUrl());
  ASSERT_TRUE(shared_.sessions->find(key).has_value());
  EXPECT_EQ(connection.connection, shared_.sessions->find(key)->pageConnection);
  message.reply->set_value(makeResponse("done", message.uri, {}));
  EXPECT_THAT(finish(), HasSubstr("\r\n\r\ndone"));
}

TEST_F(ConnectionTest, ChatPathsGoToTheChatWorkerOverTheChatChannel) {
  send("GET /newchatmessages.php?lasttime=3 HTTP/1.1\r\n\r\n");
  WorkerMessage message = takeFrom(shared_.chatChannel);
  // The request sent no cookie, so its entry stands under the absent id.
  SessionKey key(std::nullopt, game_.baseUrl());
  EXPECT_EQ(message.context.connection.connection, shared_.sessions->find(key)->chatConnection);
  message.reply->set_value(makeRawResponse("chat", message.uri, {}));
  EXPECT_EQ(finish(), "HTTP/1.1 200 \r\n\r\nchat");

  // The same path in other letter case is an ordinary page and goes to the request worker. It has
  // the same key as the first request, so it reuses that entry and the count of opened channels
  // stays at two instead of four.
  send("GET /NewChatMessages.php HTTP/1.1\r\n\r\n");
  WorkerMessage other = takeFrom(shared_.requestChannel);
  other.reply->set_value(makeRawResponse("", other.uri, {}));
  finish();
  EXPECT_EQ(channelsOpened_, 2);  // one entry: the page and the chat channel
}

TEST_F(ConnectionTest, LoginPostNamesTheCharacterAndKeepsRepeatedPairs) {
  const Bytes body = "loginname=Zorvak&secure=1&secure=2&password=";
  send("POST /login.php HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  WorkerMessage message = takeFrom(shared_.requestChannel);
  // The pairs stay a list in the order they were sent: "secure" appears twice, and the empty
  // password is kept as an empty value. A map would lose the second "secure".
  EXPECT_EQ(message.params,
            (Params{FormPairs{{"loginname", "Zorvak"}, {"secure", "1"}, {"secure", "2"}, {"password", ""}}}));
  // The sessions table has no row here, so the name can only have come from the form.
  EXPECT_EQ(message.context.connection.characterName, "Zorvak");
  message.reply->set_value(makeResponse("", message.uri, {}));
  finish();
}

TEST_F(ConnectionTest, HandlerFailureBecomesTheFailureReply) {
  send("GET /main.php HTTP/1.1\r\n\r\n");
  WorkerMessage message = takeFrom(shared_.requestChannel);
  // The worker hands the failure over in the reply cell. The connection turns it into a 500 reply
  // and ends normally; had it escaped serveConnection, finish() would rethrow it.
  message.reply->set_exception(std::make_exception_ptr(NotLoggedInException()));
  EXPECT_EQ(finish(),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nNot logged in");
}

TEST_F(ConnectionTest, UnreadableRequestGetsNoReply) {
  // The line is printed by the serving task, so the capture starts before send(). It is read only
  // after finish(), which has waited for that task to end.
  testing::internal::CaptureStdout();
  send("NONSENSE\r\n\r\n");
  EXPECT_EQ(finish(), "");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("recverror ErrorParse "));
  EXPECT_FALSE(shared_.requestChannel->tryTake().has_value());
}

TEST_F(ConnectionTest, UnreachableServerFailsTheConnectionAndLeavesNoEntry) {
  // Takes the place of the fixture's value for this test only. It must be set before send(), since
  // the address is looked up while the connection is served. The port is one that was found free,
  // so connecting to it fails.
  ScopedEnv nowhere("ZORVANE_SERVER", "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/");
  send("GET /main.php HTTP/1.1\r\n\r\n");
  // finish() is not used here because its own get() would throw before the test could check the
  // type of the error.
  EXPECT_THROW(served_.get(), NetworkError);
  ::close(client_);
  EXPECT_EQ(shared_.sessions->size(), 0u);
}

// A browser that never reads its reply is given up at the reply's deadline,
// counted from the reply's first byte, also when the worker sent that byte.
TEST_F(ConnectionTest, AReplyTheBrowserDoesNotTakeIsGivenUpAtItsDeadline) {
  shared_.replyDeadline = 400ms;
  shared_.linger = 50ms;
  struct Case {
    const char* name;
    bool workerBegins;                 // the worker sends what the socket takes
    std::chrono::milliseconds handOver;  // then hands the reply over this much later
    std::chrono::milliseconds atLeast, below;  // from the hand-over to the end
  };
  const std::vector<Case> cases = {
      {"written by the connection thread", false, 0ms, 350ms, 2s},
      {"begun by the worker", true, 250ms, 0ms, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send("GET /main.php HTTP/1.1\r\n\r\n");
    WorkerMessage message = takeFrom(shared_.requestChannel);
    const HttpResponse response = makeResponse(Text(8 * 1024 * 1024, 'p'), message.uri, {});
    if (c.workerBegins) message.sendEarly(response);
    std::this_thread::sleep_for(c.handOver);
    const auto handedOver = std::chrono::steady_clock::now();
    message.reply->set_value(response);
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - handedOver;
    try {
      served_.get();
      ADD_FAILURE() << "the reply was taken whole";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ETIMEDOUT);
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    ::close(client_);
  }
}

TEST(Workers, RequestWorkerStepPutsTheReplyOrTheFailureIntoTheCell) {
  RefType bootstrap = makeLogOnlyContext(std::make_shared<Channel<LogAction>>());
  // Each message gets its own reply promise, and a promise can be filled only once, so a message
  // cannot be served twice.
  auto messageFor = [](const char* path) {
    return WorkerMessage{Uri::parse(path), std::nullopt, {}, std::make_shared<std::promise<HttpResponse>>(), {}};
  };
  WorkerMessage good = messageFor("/good.php");
  serveRequestMessage(good, [](const Uri& uri, const Params&, const ConnectionContext&) {
    return makeResponse("fine " + uri.str(), uri, {});
  }, bootstrap);
  // The step has run on this thread already, so the future is ready as soon as it is taken.
  EXPECT_EQ(good.reply->get_future().get().body, "fine /good.php");

  WorkerMessage bad = messageFor("/bad.php");
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void and would not fit the handler's signature.
  serveRequestMessage(bad, [](const Uri&, const Params&, const ConnectionContext&) -> HttpResponse {
    throw std::runtime_error("handler broke");
  }, bootstrap);
  EXPECT_THROW(bad.reply->get_future().get(), std::runtime_error);

  WorkerMessage chat = messageFor("/newchatmessages.php");
  serveChatMessage(chat, [](const Uri&, const Params&, const ConnectionContext&) -> HttpResponse {
    throw UserError("chat broke");
  });
  EXPECT_THROW(chat.reply->get_future().get(), UserError);
}

TEST(Workers, StillLoadingConnectionsGet503WhateverTheyAsk) {
  // One request is a valid chat request and the other is no HTTP at all; equal replies show that
  // the answer does not depend on what was sent.
  for (const Bytes& request : {Bytes("GET /newchatmessages.php HTTP/1.1\r\n\r\n"), Bytes("garbage")}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Written before serving because everything here runs on one thread; the few bytes wait in the
    // socket's buffer.
    ASSERT_EQ(::write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(fds[1], SHUT_WR);
    std::atomic_bool loaded{false};
    // The ServerShared is empty, without channels, sessions or database, so the loading answer
    // must be given without using any of them. The reading loop below ends only once the server's
    // end is closed.
    serveAcceptedConnection(std::make_shared<HttpStream>(fds[0]), ServerShared{}, loaded);
    Bytes reply;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(fds[1]);
    EXPECT_EQ(reply, wireBytesOf(stillLoadingResponse()));
  }
}

TEST(Workers, InputOutputFailuresAreTold) {
  // The exception's type decides, not its text: system, SQL, user and network errors count, while
  // NotLoggedInException and a logic_error do not.
  EXPECT_TRUE(isInputOutputFailure(std::system_error(EPIPE, std::generic_category(), "send")));
  EXPECT_TRUE(isInputOutputFailure(SqlError("locked")));
  EXPECT_TRUE(isInputOutputFailure(UserError("mine")));
  EXPECT_TRUE(isInputOutputFailure(NetworkError("openTCPConnection")));
  EXPECT_FALSE(isInputOutputFailure(NotLoggedInException()));
  EXPECT_FALSE(isInputOutputFailure(std::logic_error("bug")));
}

TEST(Listening, PortInUseFailsToListen) {
  const int port = test::freeLoopbackPort();
  // The first socket stays open until the second attempt has failed; closing it earlier would free
  // the port and the call would succeed.
  int first = openListeningSocket(port);
  EXPECT_THROW(openListeningSocket(port), std::system_error);
  ::close(first);
}

// ------------------------------------------------------ bounded resources --

size_t entriesIn(const std::filesystem::path& directory) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}
// Linux lists one directory entry per thread of the process here, so this also counts threads that
// no pool knows of.
size_t runningThreads() { return entriesIn("/proc/self/task"); }

// This process's descriptors of TCP connections to 127.0.0.1:port (the fake
// game server's own ends, in the same process, are not counted).
size_t connectionsTo(int port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  char portHex[8];
  // The table writes ports as four upper-case hex digits, so 8080 is looked for as "1F90".
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The columns are separated by blanks and the inode is the tenth, so the nine before it have
    // to be read even though only the remote address is used.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // An address looks like "0100007F:1F90", so its last four characters are the port. The game
    // server's own ends have the port in the local column and do not match.
    if (remote.size() > 5 && remote.substr(remote.size() - 4) == portHex) inodes.insert("socket:[" + inode + "]");
  }
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Another thread may close a descriptor between the listing and this read. With an error code
    // such an entry is skipped; without one the call would throw.
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && inodes.count(target.string())) ++count;
  }
  return count;
}

// Waits until `count()` is at most `limit`; gives the last count.
template <typename Count>
size_t waitForAtMost(Count count, size_t limit, std::chrono::milliseconds timeout = 5s) {
  // A timeout does not throw: the last count is returned, so the caller's expectation fails and
  // shows the actual number. The count is taken at least once, even with a timeout of zero.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t now = count();
  while (now > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = count();
  }
  return now;
}

// The time sits behind a shared pointer, so the function given to the session map and the test's
// own copy read the same value. That is why advance() still takes effect after clock() was handed
// out, and why it can be const.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  SteadyClock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds by) const { *now += by; }
};

// Least recently used entries go first when the map is full; idle ones go
// after the idle limit. Keys are single letters, the map holds two.
TEST(Sessions, FullMapReleasesTheLeastRecentlyUsedAndIdleOnesGo) {
  FakeClock clock;
  SessionMapOptions options;
  options.maxEntries = 2;
  options.idleLimit = 10min;
  options.clock = clock.clock();
  SessionMap sessions(options);
  int created = 0;
  auto use = [&](const char* key) {
    // The second argument runs only when the key has no entry, so `created` counts the misses.
    sessions.findOrCreate({Text(key), "http://g/"}, [&] {
      ++created;
      return ServerSessionType{};
    });
  };
  // Looking must not count as using. If find() renewed an entry, probing "a" and then "b" after
  // the third step would make "a" the oldest, and "c" would push out the wrong one.
  auto present = [&] {
    Text keys;
    for (const char* key : {"a", "b", "c", "d"}) {
      if (sessions.find({Text(key), "http://g/"})) keys += key;
    }
    return keys;
  };
  struct Step {
    const char* use;
    std::chrono::minutes advance;
    Text present;
  };
  // Last uses in minutes: a at 0, b at 1, a again at 2. At 3, c finds the map full and b (1) goes.
  // At 4, b returns and a (2) goes. At 5, c is only renewed. That makes four creations: a, b, c
  // and b again.
  const std::vector<Step> steps = {
      {"a", 0min, "a"}, {"b", 1min, "ab"}, {"a", 1min, "ab"},
      {"c", 1min, "ac"},    // b was used least recently
      {"b", 1min, "bc"},    // a now
      {"c", 1min, "bc"},
  };
  for (const Step& step : steps) {
    clock.advance(step.advance);
    use(step.use);
    EXPECT_EQ(present(), step.present) << "after " << step.use;
  }
  EXPECT_EQ(created, 4);
  // The clock now stands at minute 14. b was last used at 4 and has reached the limit of ten
  // exactly, which is enough to go; c was used at 5, has nine minutes and stays until the next
  // one.
  clock.advance(9min);
  EXPECT_EQ(sessions.releaseIdle(), 1u);  // b: 10 minutes without a request
  EXPECT_EQ(present(), "c");
  clock.advance(1min);
  EXPECT_EQ(sessions.releaseIdle(), 1u);
  EXPECT_EQ(sessions.size(), 0u);
}

// Many new cookies against a real game server: the map never holds more than
// its limit of channels, and once idle every thread and socket is given back.
// A request on an entry that the map let go still gets its answer, and the
// session builds a new entry at its next request.
TEST(Sessions, ManyCookiesKeepThreadsAndSocketsBounded) {
  test::FakeGameServer game;
  game.serve("/page.php", test::FakeAnswer::page("answer"));
  FakeClock clock;
  SessionMapOptions options;
  options.maxEntries = 8;
  options.idleLimit = 10min;
  options.clock = clock.clock();
  const DatabaseOpener none = [](const Text&, DbAction) {};
  ChannelOpener open = [&](const Text&) { return connchan(game.baseUrl()); };
  auto upstreamSockets = [&] { return connectionsTo(game.port()); };
  // Taken after the fake server has started, so its threads at this point belong to the base
  // count.
  const size_t baseThreads = runningThreads();
  {
    SessionMap sessions(options);
    // `held` keeps its own shares of both channels. The map lets the entry go once eight newer
    // cookies have come, but the channels live on as long as this copy does.
    ServerSessionType held = findOrCreateSession(sessions, {Text("held"), game.baseUrl()}, open, none, none);
    for (int i = 0; i < 60; ++i) {
      findOrCreateSession(sessions, {Text("cookie") + std::to_string(i), game.baseUrl()}, open, none, none);
      ASSERT_LE(sessions.size(), 8u);
    }
    // Each entry has two channels of one connection each; `held` is the ninth.
    EXPECT_LE(waitForAtMost(upstreamSockets, 9 * 2), 9u * 2);
    // The clock stood still during the loop, so all eight entries reach the limit together.
    clock.advance(10min);
    EXPECT_EQ(sessions.releaseIdle(), 8u);
    EXPECT_FALSE(sessions.find({Text("held"), game.baseUrl()}).has_value());

    // queueRequest gives back a callable, and the trailing () calls it to get the answer.
    auto answer = queueRequest(held.pageConnection,
                               makeRequest("t", std::nullopt, game.baseUri().resolve(Uri::parse("/page.php")),
                                           std::nullopt))();
    EXPECT_EQ(answer->body(), "answer");
    ServerSessionType again = findOrCreateSession(sessions, {Text("held"), game.baseUrl()}, open, none, none);
    // `held` still keeps the old channel alive, so a new one cannot turn up at the same address
    // and the comparison is meaningful.
    EXPECT_NE(again.pageConnection, held.pageConnection);
  }
  // Leaving the block destroyed the map, `held` and `again`, the last owners of any channel, so no
  // connection may remain. Closing can take a moment, hence the wait.
  EXPECT_EQ(waitForAtMost(upstreamSockets, 0), 0u);
  EXPECT_LE(waitForAtMost(runningThreads, baseThreads + 2), baseThreads + 2);
}

// A client connection to 127.0.0.1:port.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Connections open together are each served at once by the thread that
// accepted them; threads that finished take the next connections instead of
// new threads starting; threads without a connection for the idle wait end,
// all but the caller's; shutting the listener down ends that one too.
TEST(ConnectionThreadsTest, ConnectionsAreServedAtOnceThreadsAreReusedThenEnd) {
  const size_t baseThreads = runningThreads();
  const int port = test::freeLoopbackPort();
  const int listenFd = openListeningSocket(port);
  ConnectionThreads pool(ConnectionLimits{300ms});
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  std::set<std::thread::id> ids;
  std::thread caller([&] {
    pool.acceptOn(listenFd, [&](int fd) {
      std::unique_lock<std::mutex> lock(mutex);
      ids.insert(std::this_thread::get_id());
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --started;
      changed.notify_all();
      ::close(fd);
    });
  });
  auto waitUntil = [&](auto done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, done);
  };
  auto setRelease = [&](bool value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = value;
    }
    changed.notify_all();
  };
  std::vector<int> clients;
  auto openClients = [&] {
    for (int i = 0; i < 4; ++i) clients.push_back(connectTo(port));
  };

  openClients();
  ASSERT_TRUE(waitUntil([&] { return started == 4; }));  // none waits for another
  EXPECT_EQ(pool.threads(), 5u);                         // and one more waits in accept
  setRelease(true);
  ASSERT_TRUE(waitUntil([&] { return started == 0; }));
  std::this_thread::sleep_for(20ms);  // the threads are back in accept

  setRelease(false);
  openClients();
  ASSERT_TRUE(waitUntil([&] { return started == 4; }));
  EXPECT_EQ(pool.threads(), 5u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LE(ids.size(), 5u);  // the same threads
  }
  setRelease(true);
  ASSERT_TRUE(waitUntil([&] { return started == 0; }));

  EXPECT_EQ(waitForAtMost([&] { return pool.threads(); }, 1), 1u);
  ::shutdown(listenFd, SHUT_RDWR);
  caller.join();
  EXPECT_EQ(waitForAtMost([&] { return pool.threads(); }, 0), 0u);
  EXPECT_LE(waitForAtMost(runningThreads, baseThreads), baseThreads);
  for (int fd : clients) ::close(fd);
  ::close(listenFd);
}

// Connection threads on a listening socket of their own whose connections are
// held until released; each connection is closed by the test's serve.
class LimitedThreadsTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) {
    port_ = test::freeLoopbackPort();
    listenFd_ = openListeningSocket(port_);
    pool_ = std::make_unique<ConnectionThreads>(limits);
    caller_ = std::thread([this] {
      pool_->acceptOn(listenFd_, [this](int fd) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return held_ == 0; });
        ::close(fd);
      });
    });
  }
  void TearDown() override {
    hold(0);
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (caller_.joinable()) caller_.join();
    if (pool_) {
      EXPECT_TRUE(pool_->waitUntilIdle(5s));
    }
    for (int fd : clients_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  // While `held` is not 0, connections are held once started.
  void hold(int held) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  bool waitForStarted(int count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  int port_ = 0;
  int listenFd_ = -1;
  std::unique_ptr<ConnectionThreads> pool_;
  std::thread caller_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int held_ = 1;
  std::vector<int> clients_;
};

// Beyond the limit, connections wait in the listen queue, said once; each
// connection that ends lets the next in.
TEST_F(LimitedThreadsTest, ConnectionsBeyondTheLimitWaitInTheListenQueue) {
  testing::internal::CaptureStdout();
  start(ConnectionLimits{30s, 3});
  for (int i = 0; i < 6; ++i) clients_.push_back(connectTo(port_));
  ASSERT_TRUE(waitForStarted(3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started(), 3);
  EXPECT_EQ(pool_->serving(), 3u);
  EXPECT_LE(pool_->threads(), 3u + 1);
  hold(0);
  EXPECT_TRUE(waitForStarted(6));
  EXPECT_EQ(waitForAtMost([&] { return pool_->serving(); }, 0), 0u);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "browser connections: 3 served at once, the most allowed; new ones wait\n");
}

// After a burst, a thread idle for the idle time ends although a browser
// goes on loading pages one after another.
TEST_F(LimitedThreadsTest, ThreadsOfABurstEndWhileOneBrowserGoesOn) {
  start(ConnectionLimits{300ms});
  for (int i = 0; i < 8; ++i) clients_.push_back(connectTo(port_));
  ASSERT_TRUE(waitForStarted(8));
  EXPECT_GE(pool_->threads(), 8u);
  hold(0);
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int pages = 0;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = connectTo(port_);
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);  // served and closed
    ::close(fd);
    ++pages;
    std::this_thread::sleep_for(5ms);  // the browser shows the page
  }
  EXPECT_GT(pages, 10);
  EXPECT_LE(pool_->threads(), 3u);
}

TEST(FormBody, PairsBeyondTheLimitAreRefused) {
  struct Case {
    Text body;
    std::optional<size_t> pairs;  // absent: refused
  };
  // A body that is not empty has one pair more than it has "&" signs, and empty pairs count: "&&&"
  // makes four and is just within the limit, while the closing "&" of "a&b&c&d&" makes the fifth.
  const std::vector<Case> cases = {
      {"", 0},
      {"a=1", 1},
      {"a=1&b=2&c", 3},
      {"&&&", 4},
      {"a&b&c&d&", std::nullopt},  // five pairs, the fifth empty
  };
  for (const Case& c : cases) {
    Text body = c.body;
    // The body is handed over by move, which is why each round works on its own copy. After a
    // successful decoding the copy must be empty, showing that its memory was not kept beside the
    // decoded pairs.
    ReadResult<Params> decoded = bodyParameters(std::move(body), 4);
    if (!c.pairs) {
      ASSERT_FALSE(decoded.ok()) << c.body;
      EXPECT_EQ(decoded.error(), ReadError::parse("receiveHTTP form body of more than 4 pairs"));
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << c.body;
    // An empty body gives absent parameters, not an empty list, so it is counted as 0 here and the
    // next check tells the two apart.
    EXPECT_EQ(decoded->has_value() ? (*decoded)->size() : 0u, *c.pairs) << c.body;
    EXPECT_EQ(decoded->has_value(), !c.body.empty());
    EXPECT_TRUE(body.empty());
  }
}

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field must stand at the start of the line. In a line such as "VmRSS:    1234 kB", stol
    // skips the blanks and stops before the unit, giving 1234. A field that is not found gives -1.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// The peak memory, in kB above what it had before, that reading and decoding
// `body` as a browser's POST takes. Measured in a child process of its own so
// that no earlier allocation is reused and counted as free.
long formReadingPeak(const Bytes& body) {
  int results[2];
  // The child has its own copy of memory, so the figure has to come back through a pipe. A result
  // of -1 means that some step failed.
  if (::pipe(results) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    // Large blocks mapped and unmapped as they come and go, as in a fresh
    // program (a freed block would otherwise raise malloc's mapping threshold).
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    long peak = -1;
    // Built before the starting figure is taken, so the request's own bytes are not counted as a
    // cost of reading it.
    const Bytes request =
        "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      // A large body does not fit into the socket's buffer. Written from the reading thread, it
      // would block with nobody to empty the other end.
      std::thread sender([&] {
        size_t at = 0;
        while (at < request.size()) {
          // One write may take only part of the bytes, so it goes on from where the last one ended
          // and stops on an error.
          ssize_t n = ::write(fds[1], request.data() + at, request.size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      });
      {
        HttpStream stream(fds[0]);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // Writing 5 to clear_refs just above resets the peak, VmHWM, to the present resident size;
        // its braces close the file and so flush the write first. The peak read later then belongs
        // to the reading and decoding alone.
        const long before = statusKilobytes("VmRSS:");
        auto received = receiveHTTP(stream);
        if (received.ok()) {
          // Moving the body lets the decoder release it. A copy would keep a second full body
          // alive and count towards the peak.
          auto decoded = bodyParameters(std::move(received->body));
          if (decoded.ok() && decoded->has_value() && !(*decoded)->empty()) {
            peak = statusKilobytes("VmHWM:") - before;
          }
        }
      }
      sender.join();
    }
    // The result is sent even when it is -1. The child then leaves through _exit, so it neither
    // runs the test program's exit handlers nor flushes output buffers it inherited from the
    // parent.
    ssize_t ignored = ::write(results[1], &peak, sizeof peak);
    (void)ignored;
    ::_exit(0);
  }
  ::close(results[1]);
  long peak = -1;
  // The parent closed its writing end first, so a child that dies early gives an end of file here
  // instead of an endless wait. Anything but a whole long counts as failure.
  if (::read(results[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return peak;
}

// Reading and decoding a large form costs a small multiple of its size: the
// body is read into one buffer of its size and given up once decoded.
TEST(FormBody, LargeFormCostsASmallMultipleOfItsSize) {
  const size_t size = 12u << 20;
  struct Case {
    const char* name;
    Bytes body;
    double multiple;  // of the body's size, at most
  };
  // Each name carries the length reached so far, so all names differ: "field0", then "field4008".
  // With values of 4000 bytes, 12 MB takes about 3,100 pairs.
  Bytes manyPairs;
  while (manyPairs.size() < size) manyPairs += "field" + std::to_string(manyPairs.size()) + "=" + Bytes(4000, 'v') + "&";
  const std::vector<Case> cases = {
      {"one large value", "text=" + Bytes(size, 'a'), 2.5},
      {"thousands of pairs", manyPairs, 2.5},
      {"bytes above 127", "text=" + Bytes(size, '\xe9'), 4.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long peak = formReadingPeak(c.body);
    // Catches the -1 of a failed measurement, which would otherwise pass the upper bound below.
    ASSERT_GE(peak, 0);
    // The peak is in kB, hence the factor of 1024. For a 12 MB body, a multiple of 2.5 allows
    // about 30 MB and one of 4.5 about 54 MB.
    EXPECT_LE(static_cast<double>(peak) * 1024, c.multiple * static_cast<double>(c.body.size()))
        << "peak " << peak / 1024 << " MB for a " << c.body.size() / (1 << 20) << " MB body";
  }
}

// A connection that sends nothing, or half a request, is closed at the limit
// with a "recverror" line; a head holding a bare CR is refused the same way.
TEST_F(ConnectionTest, SlowOrUncleanRequestsAreRefusedWithoutReply) {
  shared_.readLimits.headDeadline = 200ms;
  shared_.readLimits.bodyDeadline = 200ms;
  struct Case {
    const char* name;
    Bytes sent;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"idle", "", "recverror ErrorMisc \"receiveHTTP request head timed out"},
      {"half a head", "GET /main.php HTTP/1.1\r\nUser-Agent: x", "recverror ErrorMisc \"receiveHTTP request head"},
      {"half a body", "POST /main.php HTTP/1.1\r\nContent-Length: 10\r\n\r\nab",
       "recverror ErrorMisc \"receiveHTTP request body timed out"},
      {"bare CR", "GET /main.php HTTP/1.1\r\nUser-Agent: M\rX-Injected: yes\r\n\r\n",
       "recverror ErrorParse \"receiveHTTP head line holding a carriage return or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto stream = std::make_shared<HttpStream>(fds[0]);
    testing::internal::CaptureStdout();
    auto served = std::async(std::launch::async, [this, stream] { serveConnection(*stream, shared_); });
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    }
    // The client keeps its end open: only the program's limit ends this.
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    served.get();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.printed));
    char byte;
    EXPECT_EQ(::read(fds[1], &byte, 1), 0);  // closed, no reply
    ::close(fds[1]);
    EXPECT_FALSE(shared_.requestChannel->tryTake().has_value());
  }
}

}  // namespace
}  // namespace zv

// The server's pieces in-process: the reply builders' exact bytes, the request
// target, chat paths and the game-server choice, the sessions table, one
// browser connection served over a socket pair with the test as the worker,
// the workers' steps, the 503 phase and the listening socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "GrV/Network.h"
#include "GrV/Util.h"
#include "Settings.h"
#include "ZorvaneServer/Connections.h"
#include "ZorvaneServer/Server.h"
#include "proxy/Responses.h"
#include "support/FakeGameServer.h"
#include "support/ProxyHarness.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::ScopedEnv;
using test::ScratchDir;

Bytes wireBytesOf(const HttpResponse& response) {
  auto stream = HttpStream::fromBytes("");
  writeResponse(*stream, response);
  return stream->written();
}

TEST(Replies, BuildersGiveExactlyTheirHeaderLines) {
  const Uri uri = Uri::parse("/main.php");
  const Headers extra = {{"X-One", "1"}};
  struct Case {
    const char* name;
    HttpResponse response;
    Bytes bytes;
  };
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
  for (const char* path : {"/FAVICON.ICO", "/newchatmessages.php/", "/main.php", "newchatmessages.php"}) {
    EXPECT_FALSE(isChatPath(path)) << path;
  }
}

TEST(Routing, DeveloperNamesAreTheDeveloperFollowedByOneToTen) {
  const Text dev = settings::kDeveloperName;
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
    EXPECT_NE(entry.pageConnection, entry.chatConnection);
    EXPECT_EQ(entry.pageConnection, sessions.find(c.key)->pageConnection);
  }
  EXPECT_EQ(opened, (std::vector<Text>{one, one, two, two, one, one}));
  failing = true;
  EXPECT_THROW(findOrCreateSession(sessions, {Text("other"), one}, open, none, none), NetworkError);
  EXPECT_EQ(sessions.size(), 3u);
}

class SessionsTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_.db = openDatabase("state", "sessions.sqlite3");
    sqlExec(sessions_.db, kSessionsCreateSql, {});
  }
  void TearDown() override { sqlite3_close(sessions_.db); }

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
  auto rows = sqlQuery(sessions_.db, "SELECT ascension, typeof(ascension), timestamp FROM sessions;", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "3");
  EXPECT_EQ(rows[0][1], "integer");
  EXPECT_TRUE(rows[0][2].has_value());
}

TEST_F(SessionsTableTest, SecondRegistrationFailsAndKeepsTheFirstRow) {
  registerSession(sessions_, "id1", Uri::parse("http://game.example/"), "Zorvak", 3);
  testing::internal::CaptureStdout();
  EXPECT_THROW(registerSession(sessions_, "id1", Uri::parse("http://x.example/"), "Other", 4), SqlError);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("db exception: "));
  EXPECT_EQ(requestCharacter(sessions_, "/main.php", std::nullopt, Text("id1")), "Zorvak");
}

TEST_F(SessionsTableTest, LoginPostTakesTheFirstLoginName) {
  registerSession(sessions_, "id1", Uri::parse("http://game.example/"), "Zorvak", 3);
  const Params login = FormPairs{{"loginname", "NewOne"}, {"loginname", "Second"}, {"password", ""}};
  EXPECT_EQ(requestCharacter(sessions_, "/login.php", login, Text("id1")), "NewOne");
  EXPECT_EQ(requestCharacter(sessions_, "/login.php", FormPairs{{"x", "1"}}, Text("id1")), std::nullopt);
  // A GET of the login page is no login post.
  EXPECT_EQ(requestCharacter(sessions_, "/login.php", std::nullopt, Text("id1")), "Zorvak");
}

TEST_F(SessionsTableTest, NullServerFallsBackToTheCharacterRule) {
  sqlExec(sessions_.db, "INSERT INTO sessions VALUES('id2', 'now', NULL, ?, 1);",
          {Text(settings::kDeveloperName) + "2"});
  EXPECT_EQ(storedServerUrl(sessions_, Text("id2")), std::nullopt);
  auto character = requestCharacter(sessions_, "/main.php", std::nullopt, Text("id2"));
  EXPECT_EQ(chooseGameServerUrl(std::nullopt, std::nullopt, character), settings::kDevServerUrl);
}

// One browser connection served for real, with the test playing both workers.
class ConnectionTest : public ::testing::Test {
 protected:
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
    shared_.openChannel = [this](const Text& url) {
      ++channelsOpened_;
      return connchan(url);
    };
  }
  void TearDown() override {
    shared_.sessions.reset();
    sqlite3_close(shared_.sessionsDb->db);
  }

  // Starts serveConnection on one end of a socket pair and sends the request
  // on the other; give the reply with finish().
  void send(const Bytes& request) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    auto stream = std::make_shared<HttpStream>(fds[0]);
    served_ = std::async(std::launch::async, [this, stream] { serveConnection(*stream, shared_); });
    ASSERT_EQ(::write(client_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(client_, SHUT_WR);
  }

  static WorkerMessage takeFrom(const WorkerChannel& channel) {
    for (int i = 0; i < 500; ++i) {
      if (auto message = channel->tryTake()) return std::move(*message);
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("no message reached the worker");
  }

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
  test::FakeGameServer game_;
  ScopedEnv server_{"ZORVANE_SERVER", game_.baseUrl()};
  ServerShared shared_;
  int channelsOpened_ = 0;
  int client_ = -1;
  std::future<void> served_;
};

TEST_F(ConnectionTest, PageRequestReachesTheRequestWorkerWithItsConnectionData) {
  send("GET //main.php?a=1 HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\nUser-Agent: B/1\r\n\r\n");
  WorkerMessage message = takeFrom(shared_.requestChannel);
  EXPECT_EQ(message.uri.str(), "/main.php?a=1");
  EXPECT_EQ(message.params, std::nullopt);
  const ConnectionType& connection = message.context.connection;
  EXPECT_EQ(connection.cookie, "PHPSESSID=abc123");
  EXPECT_EQ(connection.userAgent, zorvaneUserAgent() + " (macosx) B/1");
  EXPECT_EQ(connection.serverUri.str(), game_.baseUrl());
  EXPECT_EQ(connection.characterName, std::nullopt);
  SessionKey key(md5Hex("abc123"), game_.baseUrl());
  ASSERT_TRUE(shared_.sessions->find(key).has_value());
  EXPECT_EQ(connection.connection, shared_.sessions->find(key)->pageConnection);
  message.reply->set_value(makeResponse("done", message.uri, {}));
  EXPECT_THAT(finish(), HasSubstr("\r\n\r\ndone"));
}

TEST_F(ConnectionTest, ChatPathsGoToTheChatWorkerOverTheChatChannel) {
  send("GET /newchatmessages.php?lasttime=3 HTTP/1.1\r\n\r\n");
  WorkerMessage message = takeFrom(shared_.chatChannel);
  SessionKey key(std::nullopt, game_.baseUrl());
  EXPECT_EQ(message.context.connection.connection, shared_.sessions->find(key)->chatConnection);
  message.reply->set_value(makeRawResponse("chat", message.uri, {}));
  EXPECT_EQ(finish(), "HTTP/1.1 200 \r\n\r\nchat");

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
  EXPECT_EQ(message.params,
            (Params{FormPairs{{"loginname", "Zorvak"}, {"secure", "1"}, {"secure", "2"}, {"password", ""}}}));
  EXPECT_EQ(message.context.connection.characterName, "Zorvak");
  message.reply->set_value(makeResponse("", message.uri, {}));
  finish();
}

TEST_F(ConnectionTest, HandlerFailureBecomesTheFailureReply) {
  send("GET /main.php HTTP/1.1\r\n\r\n");
  WorkerMessage message = takeFrom(shared_.requestChannel);
  message.reply->set_exception(std::make_exception_ptr(NotLoggedInException()));
  EXPECT_EQ(finish(),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nNot logged in");
}

TEST_F(ConnectionTest, UnreadableRequestGetsNoReply) {
  testing::internal::CaptureStdout();
  send("NONSENSE\r\n\r\n");
  EXPECT_EQ(finish(), "");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("recverror ErrorParse "));
  EXPECT_FALSE(shared_.requestChannel->tryTake().has_value());
}

TEST_F(ConnectionTest, UnreachableServerFailsTheConnectionAndLeavesNoEntry) {
  ScopedEnv nowhere("ZORVANE_SERVER", "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/");
  send("GET /main.php HTTP/1.1\r\n\r\n");
  EXPECT_THROW(served_.get(), NetworkError);
  ::close(client_);
  EXPECT_EQ(shared_.sessions->size(), 0u);
}

TEST(Workers, RequestWorkerStepPutsTheReplyOrTheFailureIntoTheCell) {
  RefType bootstrap = makeLogOnlyContext(std::make_shared<Channel<LogAction>>());
  auto messageFor = [](const char* path) {
    return WorkerMessage{Uri::parse(path), std::nullopt, {}, std::make_shared<std::promise<HttpResponse>>()};
  };
  WorkerMessage good = messageFor("/good.php");
  serveRequestMessage(good, [](const Uri& uri, const Params&, const ConnectionContext&) {
    return makeResponse("fine " + uri.str(), uri, {});
  }, bootstrap);
  EXPECT_EQ(good.reply->get_future().get().body, "fine /good.php");

  WorkerMessage bad = messageFor("/bad.php");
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
  for (const Bytes& request : {Bytes("GET /newchatmessages.php HTTP/1.1\r\n\r\n"), Bytes("garbage")}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(fds[1], SHUT_WR);
    std::atomic_bool loaded{false};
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
  EXPECT_TRUE(isInputOutputFailure(std::system_error(EPIPE, std::generic_category(), "send")));
  EXPECT_TRUE(isInputOutputFailure(SqlError("locked")));
  EXPECT_TRUE(isInputOutputFailure(UserError("mine")));
  EXPECT_TRUE(isInputOutputFailure(NetworkError("openTCPConnection")));
  EXPECT_FALSE(isInputOutputFailure(NotLoggedInException()));
  EXPECT_FALSE(isInputOutputFailure(std::logic_error("bug")));
}

TEST(Listening, PortInUseFailsToListen) {
  const int port = test::freeLoopbackPort();
  int first = openListeningSocket(port);
  EXPECT_THROW(openListeningSocket(port), std::system_error);
  ::close(first);
}

}  // namespace
}  // namespace zv

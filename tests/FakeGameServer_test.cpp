// The fake game server itself: routing, recording, framing, closing,
// delays and pipelining, seen from a raw client connection.
#include "support/FakeGameServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Each test gets its own server, and with it a fresh set of routes and an empty request record.
// Tests write raw bytes and read the answers with the program's own client code.
class FakeServer : public ::testing::Test {
 protected:
  FakeGameServer server;

  HttpStreamPtr connect() {
    auto stream = openStream("127.0.0.1", server.port());
    stream->setReadTimeout(std::chrono::seconds(5));  // a fault fails, never hangs
    return stream;
  }
  // Takes one answer off the stream, so calls have to follow the order in which the requests were
  // sent. The method matters because an answer to HEAD has no body, whatever its headers say.
  static ReadResult<HttpResponse> answer(HttpStream& stream, Method method = Method::Get) {
    HttpRequest request;
    request.method = method;
    return switchResponse(stream, true, readResponseHead(stream), request);
  }
  static void send(HttpStream& stream, const Bytes& bytes) { stream.writeMessage({bytes}); }
};

TEST_F(FakeServer, RoutesByPathWithDefaultAndReplacement) {
  server.serve("/main.php", FakeAnswer::page("main"));
  auto stream = connect();
  // Both requests go out in one write, so the server has to find the boundary between them itself.
  // The query takes no part in choosing the route.
  send(*stream, "GET /main.php?x=1 HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer(*stream)->body, "main");
  EXPECT_EQ(answer(*stream)->code, 404);

  server.setDefault([](const FakeRequest& r) { return FakeAnswer::page("default " + r.path); });
  // Registering a path again replaces its earlier answer; forget further down hands the path back
  // to the default.
  server.handle("/main.php", [](const FakeRequest& r) { return FakeAnswer::page("new" + r.query); });
  send(*stream, "GET /main.php?x=1 HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer(*stream)->body, "new?x=1");
  EXPECT_EQ(answer(*stream)->body, "default /other");
  server.forget("/main.php");
  send(*stream, "GET /main.php HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer(*stream)->body, "default /main.php");
}

TEST_F(FakeServer, RecordsEveryRequest) {
  auto stream = connect();
  Bytes post = "POST /login.php?a=b%20c HTTP/1.1\r\nHost: x\r\ncontent-length: 17\r\n\r\n"
               "loginname=me&p=+";
  // "loginname=me&p=+" has 16 characters, and this one makes the 17 that the header announces.
  post += "1";
  // The next request follows the body directly, so a server that miscounted the body would misread
  // it.
  send(*stream, post + "GET /x HTTP/1.1\r\n\r\n");
  // Both answers are read before the second connection opens, which fixes the order of the three
  // recorded requests.
  answer(*stream);
  answer(*stream);
  auto second = connect();
  send(*second, "GET /y HTTP/1.1\r\n\r\n");
  answer(*second);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  const FakeRequest& login = seen[0];
  EXPECT_EQ(login.raw, post);
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, "/login.php");
  EXPECT_EQ(login.query, "?a=b%20c");
  EXPECT_THAT(login.queryPairs(), ElementsAre(Pair("a", "b c")));
  // The name was sent as content-length and is recorded in its usual spelling, while raw above
  // keeps the bytes as sent.
  EXPECT_THAT(login.headers, ElementsAre(Pair("Host", "x"), Pair("Content-Length", "17")));
  // A plus in a form stands for a space, so "+1" reads as " 1".
  EXPECT_THAT(login.form(), ElementsAre(Pair("loginname", "me"), Pair("p", " 1")));
  EXPECT_EQ(login.header("CONTENT-LENGTH"), "17");
  EXPECT_EQ(seen[1].connection, login.connection);
  EXPECT_EQ(seen[1].indexOnConnection, 1);
  EXPECT_NE(seen[2].connection, login.connection);
  EXPECT_EQ(seen[2].indexOnConnection, 0);
  // Less or equal, because two arrivals can fall on the same clock reading.
  EXPECT_LE(login.arrived, seen[2].arrived);
  EXPECT_EQ(server.connectionCount(), 2);
  EXPECT_EQ(server.requestsFor("/y").size(), 1u);
  server.clearRequests();
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FakeServer, AnswerFramings) {
  // The sizes 4, 0 and 20 split ten characters into 4 and 6. The zero is passed over, as an empty
  // chunk would end the body, and 20 is cut to what is left.
  FakeAnswer chunked = FakeAnswer::page("0123456789").chunked({4, 0, 20}, ";ext=\"v\"");
  chunked.trailers = {{"X-Trailer", "t"}};
  EXPECT_EQ(chunked.wireBytes(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n"
            "4;ext=\"v\"\r\n0123\r\n6;ext=\"v\"\r\n456789\r\n0;ext=\"v\"\r\nX-Trailer: t\r\n\r\n");
  FakeAnswer redirect = FakeAnswer::redirect("/main.php").withCookie("PHPSESSID=abc; path=/");
  EXPECT_EQ(redirect.wireBytes(),
            "HTTP/1.1 302 Found\r\nLocation: /main.php\r\nSet-Cookie: PHPSESSID=abc; path=/\r\n"
            "Content-Length: 0\r\n\r\n");
  // The text is UTF-8, but each character is sent as one byte: the two bytes of the last letter
  // become E9, hence a length of 4.
  FakeAnswer closing = FakeAnswer::page("caf\xC3\xA9").closing();
  closing.headers.clear();
  EXPECT_EQ(closing.wireBytes(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\ncaf\xE9");
  FakeAnswer raw;
  // With raw set, the answer is sent exactly as given, even with a status that does not exist.
  raw.raw = Bytes("HTTP/1.1 999 odd\r\n\r\n");
  EXPECT_EQ(raw.wireBytes(), "HTTP/1.1 999 odd\r\n\r\n");

  server.serve("/c", chunked);
  auto stream = connect();
  send(*stream, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer(*stream)->body, "0123456789");
}

TEST_F(FakeServer, ClosingAnswerEndsTheConnectionAndDropsLaterRequests) {
  server.serve("/close", FakeAnswer::page("last").closing());
  auto stream = connect();
  // The second request is already on its way when the closing answer is given, and it gets no
  // answer.
  send(*stream, "GET /close HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
  auto last = answer(*stream);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(findHeader(last->headers, "Connection"), "close");
  EXPECT_EQ(readResponseHead(*stream).error(), ReadError::closed());
}

TEST_F(FakeServer, DropClosesWithoutAnswer) {
  server.serve("/drop", FakeAnswer::drop());
  auto stream = connect();
  send(*stream, "GET /drop HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readResponseHead(*stream).error(), ReadError::closed());
  // A request whose connection is dropped is still recorded.
  EXPECT_EQ(server.requestsFor("/drop").size(), 1u);
}

TEST_F(FakeServer, DropConnectionsClosesIdleKeptOpenConnections) {
  auto stream = connect();
  send(*stream, "GET / HTTP/1.1\r\n\r\n");
  // The answer is read first, so the connection is idle and open when dropConnections is called.
  ASSERT_TRUE(answer(*stream).ok());
  server.dropConnections();
  EXPECT_EQ(readResponseHead(*stream).error(), ReadError::closed());
}

TEST_F(FakeServer, PipelinedRequestsAreRecordedOnArrivalAndAnsweredInOrder) {
  // The first answer waits until the second request has arrived: only a
  // server that reads ahead while answering can give it.
  server.handle("/first", [this](const FakeRequest&) {
    bool both = server.waitForRequests(2);
    return FakeAnswer::page(both ? "first, second seen" : "first alone");
  });
  server.serve("/second", FakeAnswer::page("second").after(std::chrono::milliseconds(20)));
  auto stream = connect();
  send(*stream, "GET /first HTTP/1.1\r\n\r\n");
  send(*stream, "GET /second HTTP/1.1\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(*stream)->body, "first, second seen");
  EXPECT_EQ(answer(*stream)->body, "second");
  // Only the lower bound is checked, so a slow machine cannot fail this.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(FakeServer, FailingHandlerGives500) {
  // The return type has to be spelled out: a lambda that only throws would otherwise be deduced to
  // return void.
  server.handle("/boom", [](const FakeRequest&) -> FakeAnswer { throw std::runtime_error("x"); });
  auto stream = connect();
  send(*stream, "GET /boom HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer(*stream)->code, 500);
}

TEST(FakeServerLifetime, StopsWithConnectionsOpenAndAnswersDelayed) {
  auto start = std::chrono::steady_clock::now();
  // Declared outside the block so that the connection outlives the server and can show how it
  // ended.
  HttpStreamPtr stream;
  {
    FakeGameServer server;
    server.serve("/slow", FakeAnswer::page("late").after(std::chrono::seconds(30)));
    stream = openStream("127.0.0.1", server.port());
    stream->writeMessage({"GET /slow HTTP/1.1\r\n\r\n"});
    // Waiting here makes sure the 30-second answer is pending when the server is destroyed. The
    // limit of 5 seconds below then shows that stopping does not sit out the delay.
    ASSERT_TRUE(server.waitForRequests(1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(readResponseHead(*stream).error(), ReadError::closed());
}

}  // namespace
}  // namespace zv::test

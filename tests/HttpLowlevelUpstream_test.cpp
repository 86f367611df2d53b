// The upstream side of the wire: building and writing requests, reading
// response heads and bodies by status and framing, and one-shot exchanges
// against the fake game server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "GrV/HttpLowlevel.h"
#include "support/FakeGameServer.h"

namespace zv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// ------------------------------------------------------------ makeRequest --

TEST(MakeRequest, GetWithoutCookieHasHostAndUserAgentOnly) {
  // Whatever the parsed URI keeps of the fragment, `#frag` must not reach the wire: the request
  // line expected below ends at `which=1`.
  Uri uri = Uri::parse("http://www.grimvale.example/main.php?which=1#frag");
  // The second argument is the cookie and the fourth the form parameters. It is the absence of
  // parameters that makes this a GET.
  auto [given, request] = makeRequest("zorvane/1.0", std::nullopt, uri, std::nullopt);
  EXPECT_EQ(given, uri);
  EXPECT_EQ(request.method, Method::Get);
  // ElementsAre fixes number and order as well as values, so an empty `Cookie` or a
  // `Content-Length: 0` slipped into a plain GET would fail here.
  EXPECT_THAT(request.headers, ElementsAre(Pair("Host", "www.grimvale.example"),
                                           Pair("User-Agent", "zorvane/1.0")));
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(requestHeadText(request),
            "GET /main.php?which=1 HTTP/1.1\r\nHost: www.grimvale.example\r\n"
            "User-Agent: zorvane/1.0\r\n\r\n");
}

// Having parameters turns the request into a POST. The body is encoded first because its length
// has to be known for the last header.
TEST(MakeRequest, PostCarriesFormBodyWithTypeAndLengthLast) {
  Uri uri = Uri::parse("http://127.0.0.1:8080/login.php");
  // A space becomes `+`, while `&` and `=` inside a value are percent-encoded, since left bare
  // they would start a new pair. The result is 13 characters for `loginname=a+b`, 1 for the
  // separator and 8 for `x=%26%3D`, which gives the 22 in Content-Length.
  auto [given, request] =
      makeRequest("ua", Text("PHPSESSID=abc"), uri, FormPairs{{"loginname", "a b"}, {"x", "&="}});
  EXPECT_EQ(request.method, Method::Post);
  EXPECT_EQ(request.body, "loginname=a+b&x=%26%3D");
  EXPECT_THAT(request.headers,
              ElementsAre(Pair("Host", "127.0.0.1:8080"), Pair("User-Agent", "ua"),
                          Pair("Cookie", "PHPSESSID=abc"),
                          Pair("Content-Type", "application/x-www-form-urlencoded"),
                          Pair("Content-Length", "22")));
  // The first 27 characters are the 24 of the request line, its CR LF and the first letter of
  // `Host`, so this also shows that the headers start right after the line.
  EXPECT_EQ(requestHeadText(request).substr(0, 27), "POST /login.php HTTP/1.1\r\nH");
}

// The target written is the URI's path and query exactly as they stand.
TEST(MakeRequest, TargetIsThePathAndQueryAsTheyStand) {
  // Paths with several leading slashes are the delicate ones: `//double/slash` taken for a
  // relative reference would turn `double` into a host. An empty path is the one case where
  // something is added, a single `/`, and `%2F` stays encoded.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http://h.example//double/slash?x", "GET //double/slash?x HTTP/1.1\r\n"},
      {"http://h.example///three", "GET ///three HTTP/1.1\r\n"},
      {"http://h.example/a//b", "GET /a//b HTTP/1.1\r\n"},
      {"http://h.example", "GET / HTTP/1.1\r\n"},
      {"http://h.example/p?q=%2F%2F", "GET /p?q=%2F%2F HTTP/1.1\r\n"},
  };
  for (const auto& [uri, line] : cases) {
    auto [given, request] = makeRequest("ua", std::nullopt, Uri::parse(uri), std::nullopt);
    // Only as many characters as the expected line has are compared, so the headers after it play
    // no part. The Host check below makes sure that no part of the path was taken for the
    // authority.
    EXPECT_EQ(requestHeadText(request).substr(0, std::string(line).size()), line) << uri;
    EXPECT_EQ(findHeader(request.headers, "Host"), "h.example") << uri;
  }
}

// An empty list is not the same as no list: whether parameters are present decides the method, not
// how many there are. The explicit length of 0 tells the server that no body will follow.
TEST(MakeRequest, EmptyParameterListIsStillAPost) {
  auto [given, request] =
      makeRequest("ua", std::nullopt, Uri::parse("http://h.example/x"), FormPairs{});
  EXPECT_EQ(request.method, Method::Post);
  EXPECT_EQ(findHeader(request.headers, "Content-Length"), "0");
}

TEST(RequestHeadText, AddsLeadingSlashAndNeverWritesVersionHeader) {
  HttpRequest request;
  // A relative URI without a leading slash is allowed here, and the slash is put in when the line
  // is written.
  request.uri = Uri::parse("main.php?a=1");
  // `X-HTTP-Version` is the marker receiveHTTP puts first in the list when a browser names a
  // version other than 1.1. It is internal to the program, so the writer leaves it out and
  // announces HTTP/1.1 whatever it says.
  request.headers = {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}};
  EXPECT_EQ(requestHeadText(request), "GET /main.php?a=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  // With an empty URI the target is still `/`, because a request line needs one. A Custom method
  // takes its word from `customMethod`.
  request.uri = Uri();
  request.method = Method::Custom;
  request.customMethod = "PURGE";
  request.headers.clear();
  EXPECT_EQ(requestHeadText(request), "PURGE / HTTP/1.1\r\n\r\n");
}

TEST(WriteRequest, WritesBodyCharactersAsBytes) {
  // A stream made from bytes needs no socket: it reads from the given input and collects what is
  // sent in `written()`.
  auto stream = HttpStream::fromBytes("");
  HttpRequest request;
  request.method = Method::Post;
  request.uri = Uri::parse("/p");
  // Text is held as UTF-8, but on the wire one character is one byte: the two bytes C3 A9 are the
  // character U+00E9 and go out as the single byte E9. A length header therefore has to count
  // characters, not the bytes of the Text.
  request.body = "\xC3\xA9";
  // The request is written as it stands. No Content-Length is added here; that is makeRequest's
  // part.
  writeRequest(*stream, request);
  EXPECT_EQ(stream->written(), "POST /p HTTP/1.1\r\n\r\n\xE9");
}

// ------------------------------------------------------- classification --

TEST(ClassifyResponse, ByStatusAndHeadRequest) {
  // The method is part of the case because an answer to HEAD has no body even when its status
  // would otherwise announce one.
  struct Case {
    int code;
    Method method;
    ResponseKind kind;
  };
  // The edges matter most: 100 and 199 are interim but 101 between them is not, 599 is still read
  // and 600 is refused, as is 99. 101 counts as complete without a body here, yet switchResponse
  // turns it into a parse error, as the `switching_protocols` case further down shows. 417 has a
  // kind of its own because the request must be sent again.
  const std::vector<Case> cases = {
      {100, Method::Get, ResponseKind::Interim},       {199, Method::Get, ResponseKind::Interim},
      {101, Method::Get, ResponseKind::CompleteNoBody}, {204, Method::Get, ResponseKind::CompleteNoBody},
      {205, Method::Get, ResponseKind::CompleteNoBody}, {304, Method::Get, ResponseKind::CompleteNoBody},
      {305, Method::Get, ResponseKind::CompleteNoBody}, {200, Method::Head, ResponseKind::CompleteNoBody},
      {404, Method::Head, ResponseKind::CompleteNoBody}, {417, Method::Post, ResponseKind::Retry},
      {200, Method::Get, ResponseKind::BodyFollows},   {302, Method::Post, ResponseKind::BodyFollows},
      {404, Method::Get, ResponseKind::BodyFollows},   {599, Method::Get, ResponseKind::BodyFollows},
      {600, Method::Get, ResponseKind::Invalid},       {99, Method::Get, ResponseKind::Invalid},
      {0, Method::Get, ResponseKind::Invalid}};
  for (const auto& c : cases) {
    EXPECT_EQ(classifyResponse(c.code, c.method), c.kind) << c.code;
  }
}

// ------------------------------------------------------ reading answers --

struct AnswerCase {
  const char* name;
  // The raw answer, often followed by `NEXT`, which stands for the start of the next answer on the
  // same connection.
  Bytes input;
  Method method;
  int code;
  // The body as UTF-8 text, so it can be longer than the Content-Length, which counts bytes on the
  // wire: E9 80 has length 2 and becomes the four bytes C3 A9 C2 80.
  Text body;
  // The headers of the final answer alone, with known names in their canonical spelling. Headers
  // of skipped interim answers and chunked trailers do not appear.
  Headers headers;
  Bytes left;  // what the stream still holds afterwards
};

class ReadAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Reads each answer in the two steps used throughout: readResponseHead takes the head and
// switchResponse decides from status, method and framing how much more to consume.
TEST_P(ReadAnswer, GivesStatusHeadersAndBody) {
  const auto& c = GetParam();
  auto stream = HttpStream::fromBytes(c.input);
  HttpRequest request;
  // Only the method matters for these answers: it is what keeps the HEAD case from waiting for the
  // 9 bytes its Content-Length names.
  request.method = c.method;
  // `true` says that the request body has already gone out, so interim answers are skipped without
  // writing anything. The head's result is handed over even when it holds an error, which
  // switchResponse then passes on.
  auto response = switchResponse(*stream, true, readResponseHead(*stream), request);
  ASSERT_TRUE(response.ok()) << printReadError(response.error());
  EXPECT_EQ(response->code, c.code);
  EXPECT_EQ(response->body, c.body);
  EXPECT_EQ(response->headers, c.headers);
  // Draining the stream shows that the body was read to its exact end. One byte too many or too
  // few would spoil the next answer on a kept connection.
  EXPECT_EQ(stream->readToEnd().value(), c.left);
}

// Chunk sizes are hexadecimal and end at `;` or a space: `5;name=value` gives 5 bytes, `6 ; x`
// gives 6, and `0;last` ends the data, after which trailer lines are dropped up to an empty line.
// A size that is no number, `zz`, also ends the data, so `rest` is dropped like a trailer;
// receiveHTTP refuses the same line. Lines inside a head may end in a bare line feed, but the head
// itself ends only at CR LF.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadAnswer,
    ::testing::Values(
        AnswerCase{"content_length",
                   "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-a: 1\r\n\r\nhelloNEXT",
                   Method::Get, 200, "hello", {{"Content-Length", "5"}, {"X-a", "1"}}, "NEXT"},
        AnswerCase{"repeated_equal_content_length",
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhiNEXT",
                   Method::Get, 200, "hi", {{"Content-Length", "2"}, {"Content-Length", "2"}}, "NEXT"},
        AnswerCase{"content_length_with_leading_space", "HTTP/1.1 200 OK\r\nContent-Length:   2\r\n\r\nhi",
                   Method::Get, 200, "hi", {{"Content-Length", "2"}}, ""},
        AnswerCase{"chunked_with_extensions_and_dropped_trailer",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0;last\r\nX-T: 1\r\n\r\nNEXT",
                   Method::Get, 200, "hello world", {{"Transfer-Encoding", "chunked"}}, "NEXT"},
        AnswerCase{"chunked_coding_letters_only", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \"Chunked\"\r\n\r\n"
                   "2\r\nok\r\n0\r\n\r\n",
                   Method::Get, 200, "ok", {{"Transfer-Encoding", "\"Chunked\""}}, ""},
        AnswerCase{"garbage_chunk_size_ends_the_data",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nrest\r\n\r\nNEXT",
                   Method::Get, 200, "ok", {{"Transfer-Encoding", "chunked"}}, "NEXT"},
        AnswerCase{"no_length_reads_to_close", "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nall of it",
                   Method::Get, 200, "all of it", {{"Server", "s"}}, ""},
        AnswerCase{"no_content_has_no_body", "HTTP/1.1 204 No Content\r\n\r\nNEXT", Method::Get,
                   204, "", {}, "NEXT"},
        AnswerCase{"not_modified_has_no_body", "HTTP/1.1 304 \r\nContent-Length: 9\r\n\r\nNEXT",
                   Method::Get, 304, "", {{"Content-Length", "9"}}, "NEXT"},
        AnswerCase{"head_request_has_no_body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nNEXT",
                   Method::Head, 200, "", {{"Content-Length", "9"}}, "NEXT"},
        AnswerCase{"interim_answers_skipped",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 P\r\nX: y\r\n\r\n"
                   "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nz",
                   Method::Post, 201, "z", {{"Content-Length", "1"}}, ""},
        AnswerCase{"bytes_become_characters", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xE9\x80",
                   Method::Get, 200, "\xC3\xA9\xC2\x80", {{"Content-Length", "2"}}, ""},
        AnswerCase{"bare_line_feed_lines_inside_head",
                   "HTTP/1.1 200 OK\nContent-Length: 2\n\r\nokNEXT", Method::Get, 200, "ok",
                   {{"Content-Length", "2"}}, "NEXT"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadAnswerCase {
  const char* name;
  Bytes input;
  // Compared whole, text included, so changing the wording of an error in the reader means
  // changing it here too.
  ReadError expected;
};

class ReadBadAnswer : public ::testing::TestWithParam<BadAnswerCase> {};

// These failures come back as a value. Failures of the stream inside a body are thrown instead,
// which a later test covers.
TEST_P(ReadBadAnswer, GivesTheReadError) {
  const auto& c = GetParam();
  auto stream = HttpStream::fromBytes(c.input);
  auto response = switchResponse(*stream, true, readResponseHead(*stream), HttpRequest{});
  ASSERT_FALSE(response.ok()) << response->code;
  EXPECT_EQ(response.error(), c.expected) << printReadError(response.error());
}

// Transfer-Encoding is looked at before Content-Length: gzip with a length of 2 is refused rather
// than read as two bytes. Repeated lengths pass only when equal. Sizes are checked when announced,
// so 300000000 and the chunk size 7FFFFFFFFFFF fail against 268435456 without any body bytes in
// the input. A head ended by bare line feeds counts as unfinished and gives closed.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadBadAnswer,
    ::testing::Values(
        BadAnswerCase{"nothing", "", ReadError::closed()},
        BadAnswerCase{"closed_mid_head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
                      ReadError::closed()},
        BadAnswerCase{"bare_line_feed_never_ends_head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi",
                      ReadError::closed()},
        BadAnswerCase{"not_http", "SSH-2.0-OpenSSH\r\n\r\n",
                      ReadError::parse("parseStatusLine Invalid status line: SSH-2.0-OpenSSH")},
        BadAnswerCase{"status_not_three_digits", "HTTP/1.1 20 OK\r\n\r\n",
                      ReadError::parse("parseStatusLine Invalid status line: HTTP/1.1 20 OK")},
        BadAnswerCase{"empty_head", "\r\n", ReadError::parse("readResponseHead no status line")},
        BadAnswerCase{"unknown_status", "HTTP/1.1 999 What\r\n\r\n",
                      ReadError::parse("Invalid response: Response code 999 not recognised")},
        BadAnswerCase{"content_length_with_trailing_text",
                      "HTTP/1.1 200 OK\r\nContent-Length: 5 bytes\r\n\r\nhello",
                      ReadError::parse("unrecognized content-length value 5 bytes")},
        BadAnswerCase{"content_length_negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
                      ReadError::parse("unrecognized content-length value -1")},
        BadAnswerCase{"content_length_beyond_limit",
                      "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n",
                      ReadError::longerThanAllowed("switchResponse content-length larger than "
                                                   "268435456: 300000000")},
        BadAnswerCase{"gzip_transfer_encoding",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi",
                      ReadError::parse("switchResponse Unknown Transfer-Encoding")},
        BadAnswerCase{"differing_content_lengths",
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!",
                      ReadError::parse("switchResponse differing content-length values 2 and 3")},
        BadAnswerCase{"switching_protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
                      ReadError::parse("switchResponse Switching Protocols (101) not supported")},
        BadAnswerCase{"unknown_transfer_encoding",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                      ReadError::parse("switchResponse Unknown Transfer-Encoding")},
        BadAnswerCase{"chunk_beyond_limit",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFF\r\n",
                      ReadError::longerThanAllowed("readChunkedUpstream chunked body larger "
                                                   "than 268435456 bytes")}),
    [](const auto& info) { return std::string(info.param.name); });

// A request may take less than the wire limit (the game's API answers in a
// few KB): a longer body is refused however it is framed, and one of exactly
// the limit is read.
TEST(SwitchResponse, BodyLongerThanTheRequestsLimitIsRefused) {
  // Each framing is tried one byte over the limit and exactly at it; for chunks the sum counts, 6
  // + 5 = 11 against 6 + 4 = 10. The first input has no body at all, so a reader that tried to
  // read before checking would hit the end of the stream and throw closed.
  const std::vector<std::pair<Bytes, bool>> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false},  // refused before the body
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\n0123456789a", false},
      {"HTTP/1.1 200 OK\r\n\r\n0123456789", true},
  };
  testing::internal::CaptureStdout();  // the unframed answers' warning
  for (const auto& [input, fits] : cases) {
    SCOPED_TRACE(input);
    auto stream = HttpStream::fromBytes(input);
    // The last argument is this request's own limit. Left out, the wire limit of 268435456
    // applies.
    auto response = switchResponse(*stream, true, readResponseHead(*stream), HttpRequest{}, 10);
    EXPECT_EQ(response.ok(), fits);
    if (fits) {
      EXPECT_EQ(response->body, "0123456789");
    } else {
      // `tooLong` lets a caller tell an oversized answer from a malformed one without looking at
      // the text.
      EXPECT_TRUE(response.error().tooLong) << printReadError(response.error());
    }
  }
  testing::internal::GetCapturedStdout();
}

// A connection lost before the first head is complete is an ordinary result, but one lost later,
// in a body, in a trailer or after an interim answer, is thrown. Callers of switchResponse have to
// handle both ways.
TEST(SwitchResponse, StreamFailuresInsideTheBodyAreRaised) {
  const std::vector<Bytes> cases = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: trailer never ends\r\n",
      "HTTP/1.1 100 Continue\r\n\r\n"};
  for (const Bytes& input : cases) {
    auto stream = HttpStream::fromBytes(input);
    try {
      auto response = switchResponse(*stream, true, readResponseHead(*stream), HttpRequest{});
      ADD_FAILURE() << "no exception for " << input;
    } catch (const ReadErrorException& e) {
      EXPECT_EQ(e.error, ReadError::closed());
      // `what()` gives the printed form of the error, the same as printReadError.
      EXPECT_STREQ(e.what(), "ErrorClosed");
    }
  }
}

TEST(SwitchResponse, InterimAnswerSendsTheBodyWhenNotSentYet) {
  HttpRequest request;
  request.method = Method::Post;
  request.body = "a=1";
  auto stream = HttpStream::fromBytes(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // `false` says that the body is still held back. The first 100 releases it and it then counts as
  // sent, so the second 100 writes nothing.
  auto response = switchResponse(*stream, false, readResponseHead(*stream), request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(stream->written(), "a=1");  // once, at the first interim answer
}

TEST(SwitchResponse, ExpectationFailedResendsTheWholeRequestEachTime) {
  HttpRequest request;
  request.method = Method::Post;
  request.uri = Uri::parse("/p");
  request.body = "x";
  // Both refusals and the final answer wait in the stream from the start, so the order in which
  // the requests are written cannot change what is read.
  auto stream = HttpStream::fromBytes(
      "HTTP/1.1 417 \r\n\r\nHTTP/1.1 417 \r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto response = switchResponse(*stream, true, readResponseHead(*stream), request);
  ASSERT_TRUE(response.ok());
  // Unlike an interim answer, a 417 repeats head and body even though the body was marked as sent:
  // two refusals, two full copies.
  EXPECT_EQ(stream->written(), "POST /p HTTP/1.1\r\n\r\nxPOST /p HTTP/1.1\r\n\r\nx");
}

TEST(SwitchResponse, EndlessInterimAnswersEndInAParseError) {
  Bytes input;
  // More interim answers than the reader puts up with. Were all 150 skipped, the stream would run
  // dry and closed would be thrown, so a returned Parse error shows that a count ends the loop
  // first.
  for (int i = 0; i < 150; ++i) input += "HTTP/1.1 100 Continue\r\n\r\n";
  auto stream = HttpStream::fromBytes(input);
  auto response = switchResponse(*stream, true, readResponseHead(*stream), HttpRequest{});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ReadError::Kind::Parse);
}

TEST(SwitchResponse, NoLengthPrintsTheWarning) {
  auto stream = HttpStream::fromBytes("HTTP/1.1 200 OK\r\n\r\nbody");
  testing::internal::CaptureStdout();
  auto response = switchResponse(*stream, true, readResponseHead(*stream), HttpRequest{});
  // Compared exactly, so the warning is printed once and nothing else goes to standard output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING! No content-length header!\n");
  EXPECT_EQ(response->body, "body");
}

// A reader thread takes successive answers off one connection while another
// thread writes further requests on it.
TEST(SwitchResponse, ReaderAndWriterShareOneConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Each stream takes over its descriptor, which is why nothing here closes them.
  HttpStream client(fds[0]);
  HttpStream server(fds[1]);
  constexpr int kRequests = 50;
  // The server answers each request with its own target as the body, so the client can tell which
  // answer belongs to which request.
  std::thread serverThread([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto request = receiveHTTP(server);
      if (!request) return;
      Text body = request->uri.str();
      // The length is essential on a connection that stays open: without it the reader would take
      // everything up to the close as one body.
      server.writeMessage({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body});
    }
  });
  // Filled by the reader thread alone and looked at only after its join, so it needs no lock.
  std::vector<Text> bodies;
  std::thread reader([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto response = switchResponse(client, true, readResponseHead(client), HttpRequest{});
      if (!response) return;
      bodies.push_back(response->body);
    }
  });
  // Requests go out without waiting for answers, so `client` is written by this thread while the
  // reader thread reads from it.
  for (int i = 0; i < kRequests; ++i) {
    HttpRequest request;
    request.uri = Uri::parse("/r" + std::to_string(i));
    writeRequest(client, request);
  }
  reader.join();
  serverThread.join();
  // Stops the test when answers are missing, before the loop below indexes past the end.
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], "/r" + std::to_string(i));
}

// -------------------------------------------------------------- one-shot --

class SimpleHttp : public ::testing::Test {
 protected:
  // A fresh server for each test, since the framework builds a new fixture each time; `requests()`
  // therefore holds only what that test sent.
  test::FakeGameServer server;
  std::pair<Uri, HttpRequest> get(const Text& path, std::optional<Text> cookie = std::nullopt) {
    return makeRequest("ua", cookie, server.baseUri().resolve(Uri::parse(path)), std::nullopt);
  }
};

TEST_F(SimpleHttp, FetchesBodyHeadersAndStatusAndSendsConnectionClose) {
  // A 404 with a body is a result like any other. simpleHTTP throws for failures of the exchange,
  // not for the status.
  server.serve("/data.txt",
               test::FakeAnswer::page("content", 404).withHeader("x-extra", "1").withCookie("a=b"));
  auto [uri, request] = get("/data.txt?v=2");
  OneShotResult result = simpleHTTP(uri, request);
  EXPECT_EQ(result.uri, uri);
  EXPECT_EQ(result.code, 404);
  EXPECT_EQ(result.body, "content");
  EXPECT_EQ(findHeader(result.headers, "Set-Cookie"), "a=b");
  EXPECT_EQ(findHeader(result.headers, "X-Extra"), "1");
  auto seen = server.requests();
  // Exactly one request, and the guard for the `seen[0]` accesses below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/data.txt?v=2");
  // makeRequest does not set this header; simpleHTTP adds it, because the connection serves a
  // single exchange.
  EXPECT_EQ(seen[0].header("Connection"), "close");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(SimpleHttp, ReadsChunkedAndUnframedAnswers) {
  server.serve("/chunked", test::FakeAnswer::page("abcdefghij").chunked({3, 3}, ";ext=1"));
  test::FakeAnswer unframed = test::FakeAnswer::page("until close");
  // This body ends where the server closes, so the reader knows its length only at the end of the
  // stream and prints the warning checked below.
  unframed.framing = test::Framing::Close;
  server.serve("/unframed", unframed);
  auto [u1, r1] = get("/chunked");
  EXPECT_EQ(simpleHTTP(u1, r1).body, "abcdefghij");
  auto [u2, r2] = get("/unframed");
  testing::internal::CaptureStdout();
  EXPECT_EQ(simpleHTTP(u2, r2).body, "until close");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("No content-length header"));
}

TEST_F(SimpleHttp, DroppedConnectionFailsAndHidesTheCookie) {
  server.serve("/gone", test::FakeAnswer::drop());
  // The cookie value is distinctive so that it can be searched for in the printed text.
  auto [uri, request] = get("/gone", Text("PHPSESSID=secret123"));
  testing::internal::CaptureStdout();
  try {
    simpleHTTP(uri, request);
    ADD_FAILURE() << "no failure";
  } catch (const HttpExchangeError& e) {
    // The exception names only the error. The request it belongs to goes to standard output, with
    // the cookie's value kept out while the other headers stay readable.
    EXPECT_STREQ(e.what(), "simpleHTTP [ErrorClosed]");
  }
  Text printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("simpleHTTP: ErrorClosed while downloading GET /gone HTTP/1.1\n"));
  EXPECT_THAT(printed, HasSubstr("User-Agent: ua"));
  EXPECT_THAT(printed, Not(HasSubstr("secret123")));
}

TEST_F(SimpleHttp, StalledServerFailsAfterTheReadTimeout) {
  server.serve("/stalled", test::FakeAnswer::page("too late").after(std::chrono::seconds(5)));
  auto [uri, request] = get("/stalled");
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  try {
    UpstreamLimits limits;
    // Far shorter than the server's delay of 5 seconds, so the limit must be what ends the
    // exchange. The bound of 3 seconds below tells the two apart.
    limits.answer = std::chrono::milliseconds(200);
    simpleHTTP(uri, request, limits);
    ADD_FAILURE() << "no failure";
  } catch (const HttpExchangeError& e) {
    EXPECT_STREQ(e.what(), "simpleHTTP [ErrorMisc \"read timed out\"]");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("simpleHTTP: ErrorMisc \"read timed out\" while downloading GET /stalled"));
}

// Every step of a one-shot exchange is bounded: a trickling answer fails at
// the answer limit (a total, not per read), a server that never reads at the
// answer or write limit, a full connection queue at the connect limit.
TEST(SimpleHttpNoServer, EachStepFailsWithinItsLimit) {
  // With 50 ms between pieces, a limit of 300 ms on each single read would not run out. The
  // failure shows that the limit covers the answer as a whole.
  test::FakeGameServer trickling;
  trickling.serve("/t", test::FakeAnswer::page("one byte at a time, for ever").trickling(
                            std::chrono::milliseconds(50)));
  test::SilentServer silent;
  test::SilentServer full(true);
  struct Case {
    const char* name;
    Text url;
    bool bigBody;
    const char* failure;
  };
  // The small request fits into the kernel's buffers, so writing succeeds although nobody reads it
  // and the wait for the answer fails. The big one fills the buffers and fails in `send`. Base
  // URLs end in a slash, hence `t` for `/t`.
  const std::vector<Case> cases = {
      {"trickle", trickling.baseUrl() + "t", false, "read timed out"},
      {"never reads", silent.baseUrl() + "small", false, "read timed out"},
      {"never reads a big request", silent.baseUrl() + "big", true, "send: Connection timed out"},
      {"full connection queue", full.baseUrl(), false, "Connection timed out"},
  };
  UpstreamLimits limits;
  // One value for all three steps: even an exchange that used up each of them would end after
  // about 900 ms, within the 2 seconds allowed below.
  limits.connect = limits.write = limits.answer = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left without a value this makes a GET; only the big case puts a form of 64 MiB in it.
    Params body;
    if (c.bigBody) body = FormPairs{{"data", Text(64 * 1024 * 1024, 'x')}};
    auto [uri, request] = makeRequest("ua", std::nullopt, Uri::parse(c.url), body);
    // Each failure prints its request, so the output is captured, and the capture ended, once per
    // round: only one may be active at a time.
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    try {
      simpleHTTP(uri, request, limits);
      ADD_FAILURE() << "no failure";
    } catch (const HttpExchangeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.failure));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    testing::internal::GetCapturedStdout();
  }
}

TEST(SimpleHttpNoServer, RefusedConnectionFails) {
  int port;
  {
    test::FakeGameServer gone;
    // The server is destroyed at the end of this block, which leaves a port number that was just
    // valid and that nobody listens on.
    port = gone.port();
  }
  auto [uri, request] = makeRequest(
      "ua", std::nullopt, Uri::parse("http://127.0.0.1:" + std::to_string(port) + "/"),
      std::nullopt);
  testing::internal::CaptureStdout();
  // A refused connection arrives as the same exception type as a failed read, so callers need only
  // one handler.
  EXPECT_THROW(simpleHTTP(uri, request), HttpExchangeError);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("simpleHTTP: connect to"));
}

}  // namespace
}  // namespace zv

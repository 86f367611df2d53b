// The browser side of the wire (reading requests, writing replies), header
// lists, read errors and the stream over real sockets.
#include "GrV/HttpLowlevel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zv {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// For tests that look only at the result. The stream ends with this call, so a test that needs
// what is left on it, or several requests from it, makes its own.
ReadResult<HttpRequest> receive(const Bytes& input) {
  auto stream = HttpStream::fromBytes(input);
  return receiveHTTP(*stream);
}

// A connected pair of sockets: `ours` as a stream, the peer as a raw descriptor.
struct SocketPair {
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The stream owns this end. The other stays a plain descriptor, so that tests can send broken
    // or partial input and close it at will.
    stream = std::make_shared<HttpStream>(fds[0]);
    peer = fds[1];
  }
  ~SocketPair() {
    // closePeer sets the descriptor to -1, so it is not closed a second time here, when its number
    // might already belong to something else.
    if (peer >= 0) ::close(peer);
  }
  // A failed ASSERT leaves only this function, not the calling test.
  void send(const Bytes& bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closePeer() {
    ::close(peer);
    peer = -1;
  }
  // Reads until `count` bytes have come or the stream ends, and returns what it got. Callers ask
  // for a few bytes more than they expect: surplus bytes then show up, and the call returns only
  // once the other side has closed.
  Bytes readPeer(std::size_t count) const {
    Bytes got(count, '\0');
    std::size_t have = 0;
    while (have < count) {
      ssize_t n = ::read(peer, got.data() + have, count - have);
      // An end of stream and an error both stop the loop, leaving it to the caller to notice the
      // short result.
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
  HttpStreamPtr stream;
  int peer = -1;
};

// ------------------------------------------------------------ good input --

struct GoodRequestCase {
  const char* name;
  Bytes input;
  // The method's word as sent, which is also how an unknown or lower-case method is recognised.
  Text method;
  // The URI after parsing, which can differ from the bytes sent: `/a[1]?b[]=2` comes back with its
  // brackets percent-encoded.
  Text uri;
  // The complete list in order, including what the reader itself adds: the `X-HTTP-Version` marker
  // at the front and chunked trailers at the end.
  Headers headers;
  Text body;
};

class ReceiveGood : public ::testing::TestWithParam<GoodRequestCase> {};

TEST_P(ReceiveGood, ParsesMethodUriHeadersAndBody) {
  const auto& c = GetParam();
  auto request = receive(c.input);
  ASSERT_TRUE(request.ok()) << printReadError(request.error());
  // `methodWord()` gives the original word for Custom methods too, so `get` and `BREW` can be
  // compared like `GET`.
  EXPECT_EQ(request->methodWord(), c.method);
  EXPECT_EQ(request->uri.str(), c.uri);
  EXPECT_EQ(request->headers, c.headers);
  EXPECT_EQ(request->body, c.body);
}

// The browser side is more lenient than the upstream side in places: `3 bytes` is a length of 3
// here and an error there, and a head may end with bare line feeds. Chunked framing wins over a
// length, so 99 is ignored and `abc` is read. A continuation line joins the value before it with
// one space, a line without a colon is dropped, and `Via:x:y` is split at its first colon.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReceiveGood,
    ::testing::Values(
        GoodRequestCase{"plain_get",
                        "GET /main.php?a=1 HTTP/1.1\r\nHost: x.example\r\nCookie: a=b\r\n\r\n",
                        "GET", "/main.php?a=1", {{"Host", "x.example"}, {"Cookie", "a=b"}}, ""},
        GoodRequestCase{"empty_lines_before_request_line_skipped",
                        "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", {}, ""},
        GoodRequestCase{"http10_gets_version_header_first",
                        "GET / HTTP/1.0\r\nHost: h\r\n\r\n", "GET", "/",
                        {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}}, ""},
        GoodRequestCase{"no_version_adds_nothing", "GET /x\r\nHost: h\r\n\r\n", "GET", "/x",
                        {{"Host", "h"}}, ""},
        GoodRequestCase{"further_version_words_ignored", "GET / HTTP/2 extra\r\n\r\n", "GET",
                        "/", {{"X-HTTP-Version", "HTTP/2"}}, ""},
        GoodRequestCase{"brackets_percent_encoded", "GET /a[1]?b[]=2 HTTP/1.1\r\n\r\n", "GET",
                        "/a%5B1%5D?b%5B%5D=2", {}, ""},
        GoodRequestCase{"lower_case_method_is_custom", "get / HTTP/1.1\r\n\r\n", "get", "/", {},
                        ""},
        GoodRequestCase{"unknown_method_kept", "BREW /pot HTTP/1.1\r\n\r\n", "BREW", "/pot", {},
                        ""},
        GoodRequestCase{"content_length_body",
                        "POST /login.php HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2",
                        "POST", "/login.php", {{"Content-Length", "7"}}, "a=1&b=2"},
        GoodRequestCase{"content_length_with_space_and_trailing_text",
                        "POST / HTTP/1.1\r\nContent-Length:  3 bytes\r\n\r\nabcdef", "POST",
                        "/", {{"Content-Length", "3 bytes"}}, "abc"},
        GoodRequestCase{"content_length_zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                        "POST", "/", {{"Content-Length", "0"}}, ""},
        GoodRequestCase{"chunked_with_capitals_spaces_extension_and_trailer",
                        "POST / HTTP/1.1\r\nTransfer-Encoding:  ChUnKeD  \r\n\r\n"
                        "5;name=v\r\nhello\r\n1\r\n!\r\n0\r\nX-Trail: t\r\n\r\n",
                        "POST", "/", {{"Transfer-Encoding", "ChUnKeD"}, {"X-Trail", "t"}},
                        "hello!"},
        GoodRequestCase{"chunked_wins_over_content_length",
                        "POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked"
                        "\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                        "POST", "/",
                        {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}}, "abc"},
        GoodRequestCase{"bare_line_feeds", "GET / HTTP/1.1\nHost: h\n\n", "GET", "/",
                        {{"Host", "h"}}, ""},
        GoodRequestCase{"known_names_canonical_others_kept",
                        "GET / HTTP/1.1\r\ncontent-TYPE: a\r\nuser-agent: b\r\nx-Custom: c\r\n\r\n",
                        "GET", "/",
                        {{"Content-Type", "a"}, {"User-Agent", "b"}, {"x-Custom", "c"}}, ""},
        GoodRequestCase{"continuation_and_colonless_lines",
                        "GET / HTTP/1.1\r\nAccept: a\r\n  b\r\nnonsense\r\nVia:x:y\r\n\r\n", "GET",
                        "/", {{"Accept", "a b"}, {"Via", "x:y"}}, ""},
        GoodRequestCase{"bytes_become_characters",
                        "POST / HTTP/1.1\r\nContent-Length: 2\r\nX-A: \xE9\r\n\r\n\xE9\xFF", "POST",
                        "/", {{"Content-Length", "2"}, {"X-A", "\xC3\xA9"}}, "\xC3\xA9\xC3\xBF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveHTTP, ReadsSuccessiveRequestsOfOneStream) {
  // `xyz` runs straight into the next request line, so reading one byte more or less than the 3
  // announced would break the second request.
  auto stream = HttpStream::fromBytes(
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\n");
  auto first = receiveHTTP(*stream);
  auto second = receiveHTTP(*stream);
  auto third = receiveHTTP(*stream);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->body, "xyz");
  EXPECT_EQ(second->uri.str(), "/b");
  ASSERT_FALSE(third.ok());
  // Running out of input between requests gives the same error as a stream with no input at all;
  // it is how a kept connection ends.
  EXPECT_EQ(third.error(), ReadError::closed());
}

// The limit counts header lines alone: the full number is accepted in addition to the request
// line, and one more is a parse error.
TEST(ReceiveHTTP, AcceptsExactlyTheHeaderLineLimit) {
  Bytes input = "GET / HTTP/1.1\r\n";
  // The same name each time, since repeated headers are kept as separate entries and each one
  // counts.
  for (std::size_t i = 0; i < wire::kMaxHeadLines; ++i) input += "X-N: " + std::to_string(i) + "\r\n";
  auto request = receive(input + "\r\n");
  ASSERT_TRUE(request.ok()) << printReadError(request.error());
  EXPECT_EQ(request->headers.size(), wire::kMaxHeadLines);
  // `input` has no closing empty line yet, so another header can still be appended to it.
  auto tooMany = receive(input + "X-N: one more\r\n\r\n");
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().kind, ReadError::Kind::Parse);
}

// ------------------------------------------------------------- bad input --

struct BadRequestCase {
  const char* name;
  Bytes input;
  // Closed means that the input ended too early, Parse that what came was unacceptable. The cases
  // keep the two apart even where the text is left open.
  ReadError::Kind kind;
  Text text;  // the whole error text; empty: only the kind is checked
};

class ReceiveBad : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(ReceiveBad, GivesTheReadError) {
  const auto& c = GetParam();
  auto request = receive(c.input);
  // The message reads the accepted request, which is possible because it is evaluated only when
  // the assertion fails, that is when there is one.
  ASSERT_FALSE(request.ok()) << "accepted " << request->methodWord() << " " << request->uri.str();
  EXPECT_EQ(request.error().kind, c.kind) << printReadError(request.error());
  if (!c.text.empty()) {
    EXPECT_EQ(request.error().text, c.text);
  }
}

// One byte over the line limit by itself, so a line that contains it is too long whatever stands
// around it.
const Bytes kLongLine(wire::kMaxLineBytes + 1, 'a');

// Limits are checked on the announced size. FFFFFE is 16777214, and with the 3 bytes already read
// that makes 16777217, one over the limit, so the chunk is refused before its data. The length
// with twenty nines does not fit in 64 bits and must not wrap into a small number. Inputs holding
// a NUL give their length explicitly, as they would otherwise end there. With size 2 and data
// `abc`, the `c` stands where the line end belongs.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReceiveBad,
    ::testing::Values(
        BadRequestCase{"nothing", "", ReadError::Kind::Closed, ""},
        BadRequestCase{"only_empty_lines", "\r\n\r\n", ReadError::Kind::Closed, ""},
        BadRequestCase{"closed_mid_request_line", "GET / HT", ReadError::Kind::Closed, ""},
        BadRequestCase{"closed_mid_head", "GET / HTTP/1.1\r\nHost: h\r\n",
                       ReadError::Kind::Closed, ""},
        BadRequestCase{"not_http", "hello\r\n\r\n", ReadError::Kind::Parse,
                       "parseRequestHead Request command line parse failure: hello"},
        BadRequestCase{"binary_junk", Bytes("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12),
                       ReadError::Kind::Parse, ""},
        BadRequestCase{"unparsable_uri", "GET /a<b>%zz HTTP/1.1\r\n\r\n", ReadError::Kind::Parse,
                       "parseRequestHead Request command line parse failure: "
                       "GET /a<b>%zz HTTP/1.1"},
        BadRequestCase{"content_length_no_number",
                       "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", ReadError::Kind::Parse,
                       "unrecognized Content-Length value abc"},
        BadRequestCase{"content_length_negative",
                       "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", ReadError::Kind::Parse,
                       "unrecognized Content-Length value -5"},
        BadRequestCase{"content_length_beyond_limit",
                       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
                       ReadError::Kind::Parse,
                       "receiveHTTP Content-Length larger than 16777216: 99999999999999999999"},
        BadRequestCase{"content_length_just_beyond_sixteen_megabytes",
                       "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
                       ReadError::Kind::Parse,
                       "receiveHTTP Content-Length larger than 16777216: 16777217"},
        BadRequestCase{"chunks_adding_up_beyond_sixteen_megabytes",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nFFFFFE\r\n",
                       ReadError::Kind::Parse, "receiveHTTP chunked body larger than 16777216 bytes"},
        BadRequestCase{"bare_cr_splitting_a_header_value",
                       "GET / HTTP/1.1\r\nUser-Agent: Mozilla\rX-Injected: yes\rCookie: PHPSESSID=x\r\n\r\n",
                       ReadError::Kind::Parse, "receiveHTTP head line holding a carriage return or NUL"},
        BadRequestCase{"nul_inside_a_cookie",
                       Bytes("GET / HTTP/1.1\r\nCookie: PHPSESSID=a\0b\r\n\r\n", 41),
                       ReadError::Kind::Parse, "receiveHTTP head line holding a carriage return or NUL"},
        BadRequestCase{"cr_in_the_request_line", "GET /main.php\rHost: x HTTP/1.1\r\n\r\n",
                       ReadError::Kind::Parse, "receiveHTTP head line holding a carriage return or NUL"},
        BadRequestCase{"cr_in_a_continuation_line",
                       "GET / HTTP/1.1\r\nUser-Agent: a\r\n  b\rX-Injected: yes\r\n\r\n",
                       ReadError::Kind::Parse, "receiveHTTP head line holding a carriage return or NUL"},
        BadRequestCase{"cr_in_a_trailer_line",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\rCookie: b\r\n\r\n",
                       ReadError::Kind::Parse,
                       "receiveHTTP trailer line holding a carriage return or NUL"},
        BadRequestCase{"closed_mid_body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
                       ReadError::Kind::Closed, ""},
        BadRequestCase{"unknown_transfer_encoding",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                       ReadError::Kind::Parse, "receiveHTTP Unknown Transfer-Encoding"},
        BadRequestCase{"garbage_chunk_size",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                       ReadError::Kind::Parse, "receiveHTTP Invalid chunk-size line: zz"},
        BadRequestCase{"chunk_size_with_junk_after_digits",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n",
                       ReadError::Kind::Parse, "receiveHTTP Invalid chunk-size line: 5x"},
        BadRequestCase{"chunk_beyond_limit",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
                       ReadError::Kind::Parse, ""},
        BadRequestCase{"closed_mid_chunk",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
                       ReadError::Kind::Closed, ""},
        BadRequestCase{"closed_before_last_chunk",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
                       ReadError::Kind::Closed, ""},
        BadRequestCase{"chunk_data_longer_than_size",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
                       ReadError::Kind::Parse, "receiveHTTP chunk data not followed by a line end"},
        BadRequestCase{"request_line_too_long", "GET /" + kLongLine + " HTTP/1.1\r\n\r\n",
                       ReadError::Kind::Parse, ""},
        BadRequestCase{"header_line_too_long", "GET / HTTP/1.1\r\nX: " + kLongLine + "\r\n\r\n",
                       ReadError::Kind::Parse, ""},
        BadRequestCase{"endless_line_without_line_feed", kLongLine + kLongLine,
                       ReadError::Kind::Parse, ""},
        BadRequestCase{"too_many_empty_lines", Bytes(2 * (wire::kMaxHeadLines + 1), '\n') + "GET /",
                       ReadError::Kind::Parse, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty request line counts as closed even when headers follow it, whereas a line with a method
// and no target is a parse error. receiveHTTP skips empty lines before it gets this far.
TEST(ParseRequestHead, NoLinesOrEmptyRequestLineIsClosed) {
  EXPECT_EQ(parseRequestHead({}).error(), ReadError::closed());
  EXPECT_EQ(parseRequestHead({"", "Host: h"}).error(), ReadError::closed());
  EXPECT_EQ(parseRequestHead({"GET"}).error(),
            ReadError::parse("parseRequestHead Request command line parse failure: GET"));
}

TEST(ParseRequestHead, MethodWordsAreExact) {
  // Matching takes the whole word and its case into account. `Get` and `POSTS` are not errors but
  // Custom methods, and the word is kept so that it can be passed on unchanged.
  const std::vector<std::pair<Text, Method>> cases = {
      {"HEAD", Method::Head},     {"PUT", Method::Put},         {"GET", Method::Get},
      {"POST", Method::Post},     {"DELETE", Method::Delete},   {"OPTIONS", Method::Options},
      {"TRACE", Method::Trace},   {"CONNECT", Method::Connect}, {"Get", Method::Custom},
      {"POSTS", Method::Custom}};
  for (const auto& [word, method] : cases) {
    auto head = parseRequestHead({word + " / HTTP/1.1"});
    ASSERT_TRUE(head.ok()) << word;
    EXPECT_EQ(head->method, method) << word;
    EXPECT_EQ(head->methodWord(), word);
  }
}

// ----------------------------------------------------------- read errors --

TEST(ReadError, PrintedForms) {
  // Text is printed in quotes, with quotes, backslashes and line feeds escaped. A character
  // outside ASCII is printed by its decimal number: C3 A9 is the one character U+00E9, hence
  // `\233`. An empty text still shows its quotes, while reset and closed carry none.
  const std::vector<std::pair<ReadError, Text>> cases = {
      {ReadError::reset(), "ErrorReset"},
      {ReadError::closed(), "ErrorClosed"},
      {ReadError::parse("receiveHTTP Unknown Transfer-Encoding"),
       "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {ReadError::parse("say \"hi\"\\"), "ErrorParse \"say \\\"hi\\\"\\\\\""},
      {ReadError::misc("caf\xC3\xA9\n"), "ErrorMisc \"caf\\233\\n\""},
      {ReadError::misc(""), "ErrorMisc \"\""}};
  for (const auto& [error, printed] : cases) EXPECT_EQ(printReadError(error), printed);
}

// ---------------------------------------------------------- header lists --

TEST(Headers, CanonicalNames) {
  // Known names are respelled and others are returned as given, `x-http-version` among them.
  // `Content-Lengthy` shows that a name has to match in full, not just at its start.
  const std::vector<std::pair<Text, Text>> cases = {
      {"content-length", "Content-Length"}, {"SET-COOKIE", "Set-Cookie"},
      {"user-agent", "User-Agent"},         {"transfer-encoding", "Transfer-Encoding"},
      {"connection", "Connection"},         {"host", "Host"},
      {"cookie", "Cookie"},                 {"x-http-version", "x-http-version"},
      {"X-Whatever", "X-Whatever"},         {"Content-Lengthy", "Content-Lengthy"}};
  for (const auto& [given, canonical] : cases) EXPECT_EQ(canonicalHeaderName(given), canonical);
}

TEST(Headers, LookupIgnoresCaseAndTakesFirst) {
  // Two entries for one name in different spellings: findHeader gives the first and findHeaders
  // gives both in order, which Set-Cookie needs because its values cannot be merged into one line.
  Headers headers = {{"Set-Cookie", "a=1"}, {"x-thing", "t"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(findHeader(headers, "SET-cookie"), "a=1");
  EXPECT_EQ(findHeader(headers, "X-Thing"), "t");
  EXPECT_EQ(findHeader(headers, "Location"), std::nullopt);
  EXPECT_THAT(findHeaders(headers, "Set-Cookie"), ElementsAre("a=1", "b=2"));
  // Replacing removes all entries of the name and appends the new one, so `x-thing`, which stood
  // between them, now comes first.
  replaceHeader(headers, "Set-Cookie", "c=3");
  EXPECT_THAT(headers, ElementsAre(Pair("x-thing", "t"), Pair("Set-Cookie", "c=3")));
  removeHeaders(headers, "X-THING");
  EXPECT_THAT(headers, ElementsAre(Pair("Set-Cookie", "c=3")));
}

// -------------------------------------------------------- writeResponse --

TEST(WriteResponse, ExactBytesAndNothingAdded) {
  // The space after the code stays even without a reason phrase, and the code is padded to three
  // digits, so 7 becomes `007`. No length or other header is added, so whoever builds the response
  // has to supply its framing. Header values and body alike go out as one byte per character.
  const std::vector<std::pair<HttpResponse, Bytes>> cases = {
      {HttpResponse{200, "", {}, ""}, "HTTP/1.1 200 \r\n\r\n"},
      {HttpResponse{500, "", {{"Content-Type", "text/plain"}, {"x-odd", "v"}}, "Error:\n\nboom"},
       "HTTP/1.1 500 \r\nContent-Type: text/plain\r\nx-odd: v\r\n\r\nError:\n\nboom"},
      {HttpResponse{302, "Found", {{"Location", "game.php"}}, ""},
       "HTTP/1.1 302 Found\r\nLocation: game.php\r\n\r\n"},
      {HttpResponse{7, "", {}, "caf\xC3\xA9"}, "HTTP/1.1 007 \r\n\r\ncaf\xE9"},
      {HttpResponse{200, "", {{"X-Name", "caf\xC3\xA9"}}, "ok"},
       "HTTP/1.1 200 \r\nX-Name: caf\xE9\r\n\r\nok"}};
  for (const auto& [response, bytes] : cases) {
    auto stream = HttpStream::fromBytes("");
    writeResponse(*stream, response);
    EXPECT_EQ(stream->written(), bytes);
  }
}

TEST(WriteResponse, LargeBodyArrivesWholeAndCloseEndsIt) {
  SocketPair pair;
  // Meant to be more than the socket takes at once, so the writer needs a thread of its own: it
  // can finish only while this thread reads.
  Text body(300 * 1024, 'x');
  std::thread writer([&] {
    writeResponse(*pair.stream, HttpResponse{200, "", {{"A", "b"}}, body});
    closeConnection(*pair.stream);
  });
  Bytes expected = "HTTP/1.1 200 \r\nA: b\r\n\r\n" + body;
  // The surplus of 10 cannot be filled, so this returns only when closeConnection has ended the
  // stream. Without that close the test would hang here.
  Bytes got = pair.readPeer(expected.size() + 10);
  writer.join();
  EXPECT_EQ(got.size(), expected.size());
  // The sizes are compared above and the contents only as a yes or no, which keeps a failure from
  // printing 300 KB.
  EXPECT_TRUE(got == expected);
}

TEST(WriteResponse, BrowserGoneIsASocketFailureNotASignal) {
  SocketPair pair;
  // Writing to a socket whose other end is gone raises SIGPIPE by default, and that would end the
  // whole process. The stream has to suppress the signal and report the error as an exception.
  pair.closePeer();
  // The body exceeds what a buffer might swallow, and both calls stand inside the check, so it
  // does not matter which of them meets the failure.
  EXPECT_THROW(
      {
        writeResponse(*pair.stream, HttpResponse{200, "", {}, Text(200 * 1024, 'x')});
        closeConnection(*pair.stream);
      },
      std::system_error);
}

// What the worker sends at once and what the connection's thread writes after
// it make the response exactly once, whatever part the socket took.
TEST(WriteResponse, EarlyPartAndTheRestMakeTheResponseOnce) {
  // The accented character takes two bytes in the Text but one on the wire. An offset counted in
  // the wrong unit would therefore lose or repeat bytes at the seam between the two parts.
  Text large;
  while (large.size() < 400 * 1024) large += "caf\xC3\xA9 ";
  const std::vector<std::pair<const char*, Text>> cases = {{"small", "caf\xC3\xA9"}, {"larger than the socket takes", large}};
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    SocketPair pair;
    const HttpResponse response{200, "", {{"X-Name", "caf\xC3\xA9"}}, body};
    // Writing the same response to memory gives the reference bytes, so the test does not repeat
    // the conversion rules.
    auto memory = HttpStream::fromBytes("");
    writeResponse(*memory, response);
    const Bytes expected = memory->written();
    // This runs before anything reads from the peer, so it must not wait for room: it sends what
    // the socket takes at once and reports how much that was.
    const EarlyWrite early = writeResponseEarly(*pair.stream, response);
    EXPECT_GT(early.sent, 0u);
    EXPECT_EQ(early.complete, early.sent == expected.size());
    std::thread rest([&] {
      // `early.sent` counts bytes of the finished response, head included. The second write skips
      // that many and sends the rest, and it is left out when nothing remains.
      if (!early.complete) writeResponse(*pair.stream, response, early.sent);
      // The close is told whether the early part was already the whole reply.
      closeAfterReply(*pair.stream, std::chrono::milliseconds(200), early.complete);
    });
    const Bytes got = pair.readPeer(expected.size() + 10);  // up to the end of the reply
    // Closing the browser's end lets closeAfterReply finish without using up its 200 ms, and it
    // must come before the join that waits for it.
    pair.closePeer();
    rest.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
  // A small reply went whole: the browser saw its end at once.
  EXPECT_TRUE(writeResponseEarly(*SocketPair().stream, HttpResponse{200, "", {}, "ok"}).complete);
}

// When nothing can go early the result is zero bytes and not complete, so a caller carries on with
// the ordinary write from offset 0 and needs no special case.
TEST(WriteResponse, NothingGoesEarlyToABufferOrAGoneBrowser) {
  const HttpResponse response{200, "", {}, "ok"};
  auto memory = HttpStream::fromBytes("");
  EarlyWrite early = writeResponseEarly(*memory, response);
  EXPECT_EQ(early.sent, 0u);
  EXPECT_FALSE(early.complete);
  writeResponse(*memory, response, early.sent);
  EXPECT_EQ(memory->written(), "HTTP/1.1 200 \r\n\r\nok");

  SocketPair gone;
  gone.closePeer();
  // The early attempt does not throw when the browser is gone. It reports nothing sent, and the
  // failure surfaces once, in the ordinary write.
  early = writeResponseEarly(*gone.stream, response);
  EXPECT_EQ(early.sent, 0u);
  EXPECT_FALSE(early.complete);
  // The ordinary write then reports the failure, as it did before.
  EXPECT_THROW(writeResponse(*gone.stream, response, early.sent), std::system_error);
}

// ------------------------------------------------------ stream on sockets --

TEST(HttpStream, PeerClosingMidBodyIsClosed) {
  SocketPair pair;
  // The head and 7 of the promised 100 bytes stay readable after the close, so the reader gets
  // into the body before it meets the end.
  pair.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");
  pair.closePeer();
  auto request = receiveHTTP(*pair.stream);
  ASSERT_FALSE(request.ok());
  // receiveHTTP returns this loss as a value, also in mid-body, where switchResponse throws.
  EXPECT_EQ(request.error(), ReadError::closed());
}

TEST(HttpStream, RequestSplitAcrossManyWritesIsReadWhole) {
  SocketPair pair;
  Bytes input = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  // One byte per write with pauses, so the reader sees line ends and body split at every position
  // and has to gather them over many reads.
  std::thread sender([&] {
    for (char c : input) {
      pair.send(Bytes(1, c));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto request = receiveHTTP(*pair.stream);
  // Joined before the first ASSERT: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable would end the program.
  sender.join();
  ASSERT_TRUE(request.ok()) << printReadError(request.error());
  EXPECT_EQ(request->body, "hello");
}

TEST(HttpStream, CloseWakesABlockedReader) {
  SocketPair pair;
  std::thread closer([&] {
    // Gives the main thread time to block in readLine. Should the close come first after all, the
    // result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.stream->close();
  });
  auto line = pair.stream->readLine();
  closer.join();
  ASSERT_FALSE(line.ok());
  // A close on our own side looks to the reader like one by the peer, so a reading thread can be
  // ended from outside without an error kind of its own.
  EXPECT_EQ(line.error(), ReadError::closed());
  // Writing after the close throws, as there is no result to carry the error.
  EXPECT_THROW(pair.stream->write("x"), std::system_error);
}

TEST(HttpStream, ReadTimeoutIsMisc) {
  SocketPair pair;
  // Nothing is ever sent, so the first wait runs out. An idle peer gives a Misc error, different
  // from the Closed of a peer that left.
  pair.stream->setReadTimeout(std::chrono::milliseconds(30));
  auto line = pair.stream->readLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error(), ReadError::misc("read timed out"));
}

// A read deadline and a write limit bound the whole read or write: a peer
// that keeps sending (or taking) a little at a time does not stretch them.
TEST(HttpStream, LimitsBoundTheWholeReadOrWriteHoweverThePeerPacesIt) {
  using namespace std::chrono_literals;
  // Long against the 20 ms between the peer's steps, so a timer that started again with each byte
  // would not run out.
  const auto limit = 200ms;
  {
    SocketPair pair;
    std::atomic<bool> done{false};
    // At one byte every 20 ms about 10 of the 1000 bytes arrive within the limit, and the block
    // would need some 20 seconds.
    std::thread trickle([&] {
      while (!done) {
        if (::write(pair.peer, "x", 1) != 1) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    // A deadline is a point in time, set once before the read. The write limit further down is a
    // duration instead, counted from the start of the write.
    pair.stream->setReadDeadline(started + limit);
    auto block = pair.stream->readBlock(1000);
    const auto took = std::chrono::steady_clock::now() - started;
    // Must precede the join, since the sending loop ends only on this flag or a failed write.
    done = true;
    trickle.join();
    ASSERT_FALSE(block.ok());
    EXPECT_TRUE(block.error().isTimeout());
    // The lower bound rules out giving up early, for instance at the first short read. The upper
    // one leaves 400 ms for a busy machine.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 400ms);
  }
  {
    SocketPair pair;
    std::atomic<bool> done{false};
    // Takes at most 4096 bytes every 20 ms. For 8 MiB that is 2048 reads or about 41 seconds, so
    // the write always finds a little progress but cannot finish in time.
    std::thread slowReader([&] {
      char buffer[4096];
      while (!done) {
        if (::read(pair.peer, buffer, sizeof buffer) <= 0) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    pair.stream->setWriteLimit(limit);
    const Bytes big(8 * 1024 * 1024, 'w');
    const auto started = std::chrono::steady_clock::now();
    try {
      pair.stream->writeMessage({big});
      ADD_FAILURE() << "the write was taken whole";
    } catch (const std::system_error& e) {
      // The timeout is reported as a system error with this code, so it goes through the same
      // handler as other socket failures.
      EXPECT_EQ(e.code().value(), ETIMEDOUT);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    // Closed before the join because the reader may be blocked in `read`; the close brings it to
    // the end of the stream, and it returns.
    pair.stream->close();
    slowReader.join();
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 400ms);
    EXPECT_GT(pair.stream->bytesSent(), 0u);  // it had begun: the peer took some
    // After a timeout the peer holds part of a message. `bytesSent` tells a caller that the write
    // had begun, so the connection cannot simply be used for another one.
    EXPECT_LT(pair.stream->bytesSent(), big.size());
  }
}

TEST(HttpStream, CaptureRecordsConsumedBytesOnly) {
  auto stream = HttpStream::fromBytes("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  Bytes raw;
  // The stream keeps this pointer, so `raw` has to outlive the capture or the capture must be
  // ended with nullptr, as below.
  stream->setCapture(&raw);
  ASSERT_TRUE(receiveHTTP(*stream).ok());
  stream->setCapture(nullptr);
  // The second request was available in the same input and still does not appear: what counts is
  // what was consumed, not what was at hand.
  EXPECT_EQ(raw, "GET /a HTTP/1.1\r\n\r\n");
}

// ------------------------------------------------- slow and large input --

// Browsers that send too slowly, with short limits: each is cut off soon after
// its limit, however it spaces its bytes (one chunk at a time included); the
// head and the body each have their own deadline.
TEST(ReceiveHTTP, SlowBrowsersAreCutOffAtTheirLimits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Bytes start;               // sent at once
    Bytes dribble;             // then one piece every `every`, until the reader is done
    std::chrono::milliseconds every;
    // Bytes per piece. It is 0 only together with an empty `dribble`, where the sending loop ends
    // before its first step.
    std::size_t pieceBytes;
    std::optional<Text> error; // absent: the request is read whole
  };
  // Promises 65536 bytes, which none of the cases using it delivers in time.
  const Bytes head = "POST /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n";
  Bytes chunks;
  // Each round adds a complete chunk of 6 bytes holding one byte of data, the same 6 as the case's
  // piece size, so whole chunks keep arriving and no single one is late.
  for (int i = 0; i < 100; ++i) chunks += "1\r\nx\r\n";
  // The steady body needs 16 pieces at 30 ms, 480 ms against the 300 ms allowed. In the last case
  // head and body are 40 bytes each, 10 pieces at 20 ms: 200 ms apiece, within each deadline,
  // though 400 ms in all. That passes only if the body's deadline starts afresh after the head.
  // The errors say `0 s` because 300 ms is printed in whole seconds.
  const std::vector<Case> cases = {
      {"idle", "", "", 0ms, 0, Text("receiveHTTP request head timed out after 0 s")},
      {"trickling head", "GET /", Bytes(4096, 'a'), 10ms, 1,
       Text("receiveHTTP request head timed out after 0 s")},
      {"half-sent head", "GET / HTTP/1.1\r\nHost: h\r\n", "", 0ms, 0,
       Text("receiveHTTP request head timed out after 0 s")},
      {"stalled body", head + Bytes(1000, 'x'), "", 0ms, 0,
       Text("receiveHTTP request body timed out after 0 s")},
      {"trickling body", head, Bytes(65536, 'x'), 10ms, 1,
       Text("receiveHTTP request body timed out after 0 s")},
      {"a chunk at a time", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunks, 20ms, 6,
       Text("receiveHTTP request body timed out after 0 s")},
      {"steady body slower than its deadline", head, Bytes(65536, 'x'), 30ms, 4096,
       Text("receiveHTTP request body timed out after 0 s")},
      {"head and body each in time", "",
       "POST /x HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + Bytes(40, 'x'), 20ms, 4, std::nullopt},
  };
  BrowserReadLimits limits;
  // Both deadlines are equal, so only the error text tells which of the two ran out.
  limits.headDeadline = 300ms;
  limits.bodyDeadline = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    if (!c.start.empty()) pair.send(c.start);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      for (std::size_t at = 0; at < c.dribble.size() && !done; at += c.pieceBytes) {
        std::this_thread::sleep_for(c.every);
        Bytes piece = c.dribble.substr(at, c.pieceBytes);
        // The reader closes its stream on a timeout while this thread may still be sending.
        // MSG_NOSIGNAL turns that into a failed call, which ends the loop, instead of a signal
        // that ends the process.
        if (::send(pair.peer, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto request = receiveHTTP(*pair.stream, limits);
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    sender.join();
    if (c.error) {
      ASSERT_FALSE(request.ok());
      EXPECT_EQ(request.error(), ReadError::misc(*c.error));
      // Slightly under the 300 ms limit to allow for timer rounding.
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 2s);
      // After a timeout the stream stands somewhere inside a request and cannot be read further,
      // so receiveHTTP closes it itself.
      EXPECT_TRUE(pair.stream->isClosed());
    } else {
      ASSERT_TRUE(request.ok()) << printReadError(request.error());
      EXPECT_EQ(request->body, Bytes(40, 'x'));
      EXPECT_GT(took, 300ms);  // longer than one deadline in all
    }
  }
}

TEST(ReceiveHTTP, BodyLimitHoldsForBothFramings) {
  BrowserReadLimits limits;
  // The limit is inclusive: 10 bytes pass and 11 do not, whether announced as one length or as
  // chunks of 6 and 5.
  limits.maxBody = 10;
  const std::vector<std::pair<Bytes, bool>> cases = {
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789a", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n", false},
  };
  for (const auto& [input, accepted] : cases) {
    auto stream = HttpStream::fromBytes(input);
    auto request = receiveHTTP(*stream, limits);
    EXPECT_EQ(request.ok(), accepted) << input;
    // A wrong outcome has already been reported by the EXPECT above, which does not stop the loop,
    // so the result is opened only when it holds a request.
    if (accepted && request.ok()) {
      EXPECT_EQ(request->body, "0123456789");
    }
    if (!accepted && !request.ok()) {
      EXPECT_EQ(request.error().kind, ReadError::Kind::Parse);
    }
  }
}

// Bodies take their room from the budget before they are read and keep it
// until their share goes; a body the budget has no room for is refused
// unread, and so is the chunk of a chunked body that would pass it.
TEST(ReceiveHTTP, BodiesTakeTheirRoomFromTheBudgetUntilTheirShareGoes) {
  BodyBudget budget(100);
  const auto post = [](std::size_t length) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + Bytes(length, 'b');
  };
  struct Step {
    const char* name;
    Bytes request;
    std::optional<Text> refusal;  // absent: read whole
    // What the budget holds for all bodies so far, not just this one, since the shares of earlier
    // steps are kept alive.
    std::size_t heldAfter;
  };
  // The steps build on each other. 60 fits in 100. 41 more would make 101, so it is refused and 60
  // stays. Chunks of 1e and A, hexadecimal for 30 and 10, fill the budget to exactly 100. After
  // that even a single byte is refused, but a request without a body still passes.
  const std::vector<Step> steps = {
      {"a body that fits", post(60), std::nullopt, 60},
      {"one beyond what is left", post(41), Text("receiveHTTP request bodies would hold more than 100 bytes at once: "
                                                 "41 more refused"), 60},
      {"chunks while they fit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1e\r\n" + Bytes(30, 'c') +
                                    "\r\nA\r\n" + Bytes(10, 'c') + "\r\n0\r\n\r\n", std::nullopt, 100},
      {"a chunk beyond them", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       Text("receiveHTTP request bodies would hold more than 100 bytes at once: 1 more refused"), 100},
      {"no body", "GET / HTTP/1.1\r\n\r\n", std::nullopt, 100},
  };
  // Held by pointer so that each share can be ended on its own, and so that its address stays the
  // same when the vector grows.
  std::vector<std::unique_ptr<BodyBudget::Share>> shares;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // One share for each connection. It outlives the request read with it, because the body takes
    // up memory until the connection is done with it.
    shares.push_back(std::make_unique<BodyBudget::Share>(&budget));
    auto stream = HttpStream::fromBytes(step.request);
    auto request = receiveHTTP(*stream, {}, shares.back().get());
    if (step.refusal) {
      ASSERT_FALSE(request.ok());
      EXPECT_EQ(request.error(), ReadError::parse(*step.refusal));
    } else {
      EXPECT_TRUE(request.ok()) << printReadError(request.error());
    }
    // Checked after refusals too: a refused body must leave nothing behind in the budget.
    EXPECT_EQ(budget.held(), step.heldAfter);
  }
  shares.erase(shares.begin());  // the first body's connection ends
  // 100 less the 60 of the first body. The refused requests have shares as well, but these hold
  // nothing, so the 40 belong to the chunked body alone.
  EXPECT_EQ(budget.held(), 40u);
  shares.clear();
  EXPECT_EQ(budget.held(), 0u);
}

// --------------------------------------------------- closing after a reply --

// A loopback TCP connection: the accepted end as a stream, the client end raw.
// The client's receive buffer is small, so a large reply stays queued at the
// sender until the client reads it: in a small send buffer of the sender's
// (the writer waits), or, with `queueAtSender`, in the kernel's own (the
// write ends at once and the bytes wait in the send queue).
struct TcpPair {
  explicit TcpPair(bool queueAtSender = false) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind and getsockname reads it back for
    // the connect. Tests running side by side do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The receive buffer is set before the connect, because TCP settles its window scale in the
    // handshake.
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers keep a large reply in flight until the client reads it.
    int small = 64 * 1024;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The kernel completes the connection into the listen queue, so connect returns before accept
    // is called and one thread can do both.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    if (!queueAtSender) ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    server = std::make_shared<HttpStream>(accepted);
    ::close(listener);
  }
  // Only the raw end is closed here. The accepted end belongs to the stream, which a test may
  // already have released.
  ~TcpPair() { ::close(client); }
  HttpStreamPtr server;
  int client = -1;
};

// The browser sends more while a large reply is still on its way (a second
// request, say), within the linger time or long after it while the end of
// the reply still waits in the send queue: the reply still arrives whole and
// ends with a clean close, never a reset.
TEST(CloseAfterReply, LateBrowserBytesNeverCutTheReplyShort) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool queueAtSender;
    std::chrono::milliseconds linger;
    std::chrono::milliseconds lateBytesAt;  // after the reply began
    // Together with the buffer of 16 KB this sets how long the reply takes: 5 MiB needs at least
    // 320 reads, so 640 ms at 2 ms each.
    std::chrono::microseconds readPause;    // between the browser's reads
  };
  // In the first case the late bytes come at 100 ms, well inside the 2 s of lingering. In the
  // second, reading starts at 350 ms and takes at least another 640 ms, so at 700 ms the 100 ms of
  // lingering are long over while part of the reply is still queued.
  const std::vector<Case> cases = {
      {"within the linger time", false, 2s, 100ms, 500us},
      {"after the linger time, the reply still queued", true, 100ms, 700ms, 2ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair(c.queueAtSender);
    const Text body(5 * 1024 * 1024, 'r');
    std::thread server([&] {
      // Generous, so that it is not the write deadline that ends the slow reply.
      pair.server->setWriteDeadline(std::chrono::steady_clock::now() + 20s);
      writeResponse(*pair.server, HttpResponse{200, "", {}, body});
      // Closing a TCP socket with unread input sends a reset, and a reset can destroy reply bytes
      // the browser has not read yet. So this call has to deal with late input and wait for the
      // queue before the descriptor goes.
      closeAfterReply(*pair.server, c.linger);
      pair.server.reset();  // the descriptor goes with the stream
    });
    // Sends a second request that nobody will answer. It exists only to leave unexpected input at
    // the server's end.
    std::thread late([&] {
      std::this_thread::sleep_for(c.lateBytesAt);
      const Bytes more = "GET /second HTTP/1.1\r\n\r\n";
      ::send(pair.client, more.data(), more.size(), MSG_NOSIGNAL);
    });
    // A browser reads at its own pace, so the end of the reply is still queued
    // at the sender when it has written the last byte.
    std::this_thread::sleep_for(c.lateBytesAt / 2);
    std::size_t got = 0;
    int error = 0;
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // An end of stream gives 0 and leaves `error` at 0, while a reset shows up as a negative
      // result. The two ways for the reply to end are told apart here.
      if (n < 0) error = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(c.readPause);
    }
    // Joined before the client shuts down its sending side, since the late request could not be
    // sent after that.
    late.join();
    ::shutdown(pair.client, SHUT_WR);  // as a browser does at the end of the reply
    server.join();
    EXPECT_EQ(error, 0) << std::strerror(error);
    // The full count matters as much as the missing error: a reply cut off by an orderly close
    // would pass the check above.
    EXPECT_EQ(got, body.size() + std::string("HTTP/1.1 200 \r\n\r\n").size());
  }
}

// A browser that stops reading a reply that waits whole in the send queue is
// given up when the reply's deadline has passed, after the linger time.
TEST(CloseAfterReply, AReplyNotTakenIsGivenUpAtItsDeadline) {
  using namespace std::chrono_literals;
  TcpPair pair(/*queueAtSender=*/true);
  const auto started = std::chrono::steady_clock::now();
  // Counted from the start of the test and set before the write. closeAfterReply later waits by
  // the same deadline.
  pair.server->setWriteDeadline(started + 300ms);
  // Returns although the client reads nothing, because the whole reply fits into the send queue.
  // The waiting falls to closeAfterReply.
  writeResponse(*pair.server, HttpResponse{200, "", {}, Text(1024 * 1024, 'r')});
  closeAfterReply(*pair.server, 100ms);
  const auto took = std::chrono::steady_clock::now() - started;
  // The bound lies above both the linger time of 100 ms and the deadline of 300 ms, so giving up
  // as soon as either ran out would fail.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(pair.server->isClosed());
}

// A browser that never closes its end costs the linger time, not more.
TEST(CloseAfterReply, LingerEndsAfterItsTime) {
  using namespace std::chrono_literals;
  TcpPair pair;
  writeResponse(*pair.server, HttpResponse{200, "", {}, "ok"});
  // Started after the write, so only the closing is measured.
  const auto started = std::chrono::steady_clock::now();
  // The client neither reads nor closes. The small reply fits into its receive buffer, so nothing
  // is left to wait for but the browser's end of stream.
  closeAfterReply(*pair.server, 200ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  // The descriptor is given up even though the browser has not closed its side.
  EXPECT_TRUE(pair.server->isClosed());
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// A large block over TCP is waited for in big pieces (the socket's low-water
// mark), yet it reads whole when its bytes come in many small segments, a
// trickle still ends at the read deadline, and afterwards the socket is
// readable for a single byte again (a stray byte is seen at once).
TEST(HttpStream, ABlockOverTcpReadsWholeEndsAtItsDeadlineAndLeavesNoMark) {
  using namespace std::chrono_literals;
  {
    TcpPair pair;
    const Bytes block(100 * 1024, 'b');
    std::thread sender([&] {
      // 71 pieces, the last one shorter: 70 times 1448 makes 101360, which leaves 1040 of the
      // 102400 bytes. `substr` cuts the last piece to what is there.
      for (size_t at = 0; at < block.size(); at += 1448) {
        const Bytes piece = block.substr(at, 1448);
        ASSERT_EQ(::send(pair.client, piece.data(), piece.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(piece.size()));
      }
    });
    // Only a safeguard against hanging, far above what the transfer needs.
    pair.server->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto read = pair.server->readBlock(block.size());
    sender.join();
    ASSERT_TRUE(read.ok()) << printReadError(read.error());
    EXPECT_EQ(*read, block);
    // Without a value the deadline is removed, so it cannot influence the checks that follow.
    pair.server->setReadDeadline(std::nullopt);
    // Nothing is waiting and the peer is still there. This has to hold first, or the change after
    // the single byte would prove nothing.
    EXPECT_TRUE(pair.server->quietAndOpen());
    ASSERT_EQ(::send(pair.client, "x", 1, MSG_NOSIGNAL), 1);
    // Time for the byte to cross the loopback, because quietAndOpen looks at the moment and does
    // not wait.
    std::this_thread::sleep_for(50ms);
    // Had the block read left its low-water mark in place, one byte would not make the socket
    // readable and the connection would still look quiet.
    EXPECT_FALSE(pair.server->quietAndOpen());
  }
  {
    TcpPair pair;
    std::atomic<bool> done{false};
    // 100 bytes every 20 ms is about 1500 bytes by the deadline, out of 30720. The wait for a big
    // piece must therefore be ended by the clock and not by the amount that has arrived.
    std::thread trickle([&] {
      while (!done) {
        if (::send(pair.client, Bytes(100, 't').data(), 100, MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    pair.server->setReadDeadline(start + 300ms);
    auto read = pair.server->readBlock(30 * 1024);
    // Set before the join, as the sender otherwise stops only when a send fails.
    done = true;
    trickle.join();
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().isTimeout()) << printReadError(read.error());
    // The whole block would take 308 sends, about 6 seconds, so ending within 2 shows that the
    // deadline was kept.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace zv

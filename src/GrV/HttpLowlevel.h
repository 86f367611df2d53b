// The HTTP wire layer: the message records (requests, responses, header lists),
// a buffered stream over a socket, reading a browser's request and writing the
// reply, building and sending upstream requests, reading upstream responses by
// their status and framing rules, and one-shot exchanges on a fresh connection.
//
// Sockets carry one character per byte. The stream works on raw bytes; bytes
// become characters (and back) only through fromWireBytes/toWireBytes (Util.h),
// where a head line or a body is handed over as text.
//
// Bad input never throws out of the browser-side reader: every read or parse
// problem of receiveHTTP is a ReadError. Lengths are bounded (see the limits
// below); anything beyond them is a parse error, never an allocation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "GrV/Uri.h"
#include "GrV/UtilTypes.h"
#include "Settings.h"

struct sockaddr_in;

namespace zv {

// Raw socket octets, one per char. Never program text: convert with
// fromWireBytes / toWireBytes.
using Bytes = std::string;

// ---------------------------------------------------------------------------
// Limits on what one message may hold (Settings.h). Beyond them a read is a
// parse error.
// ---------------------------------------------------------------------------
namespace wire {
inline constexpr std::size_t kMaxLineBytes = settings::kHttpMaxLineBytes;  // head/chunk-size line
inline constexpr std::size_t kMaxHeadLines = settings::kHttpMaxHeadLines;  // header lines of a head
inline constexpr std::size_t kMaxBodyBytes = settings::kHttpMaxBodyBytes;  // one body, one chunk
}  // namespace wire

// ---------------------------------------------------------------------------
// Read errors
// ---------------------------------------------------------------------------

// The error of a failed read or parse. Parse and Misc carry a text; a parse
// error made here reads "<operation> <complaint>".
struct ReadError {
  enum class Kind { Reset, Closed, Parse, Misc };
  Kind kind = Kind::Misc;
  Text text;
  // A parse error because the message is longer than the reader allows.
  bool tooLong = false;

  static ReadError reset() { return {Kind::Reset, {}}; }
  static ReadError closed() { return {Kind::Closed, {}}; }
  static ReadError parse(Text text) { return {Kind::Parse, std::move(text)}; }
  static ReadError misc(Text text) { return {Kind::Misc, std::move(text)}; }
  static ReadError longerThanAllowed(Text text) { return {Kind::Parse, std::move(text), true}; }
  // What a read gives when the peer sent nothing within the stream's read
  // timeout, or its read deadline has passed.
  static ReadError timedOut() { return misc("read timed out"); }
  bool isTimeout() const { return *this == timedOut(); }

  bool operator==(const ReadError&) const = default;
};

// The printed form: "ErrorReset", "ErrorClosed", or "ErrorParse"/"ErrorMisc",
// a space and the text as a double-quoted printed string.
Text printReadError(const ReadError& error);

// Either a value or the ReadError that stopped it.
template <typename T>
class ReadResult {
 public:
  ReadResult(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  ReadResult(ReadError error) : v_(std::move(error)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only when !ok().
  const ReadError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReadError> v_;
};

// A ReadError raised as an exception (upstream reads, where the connection's own
// failures are raised). what() is the printed form.
class ReadErrorException : public std::runtime_error {
 public:
  explicit ReadErrorException(ReadError error)
      : std::runtime_error(printReadError(error)), error(std::move(error)) {}
  ReadError error;
};

// A failed one-shot exchange (simpleHTTP); what() is "simpleHTTP [...]".
class HttpExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Header lists
// ---------------------------------------------------------------------------
// A header list is the shared `Headers` (ordered (name, value) pairs). Names
// read off the wire are canonicalised when they are well-known header names
// (Cookie, User-Agent, Content-Length, ...) and kept as written otherwise.
// Lookup is by name without regard to letter case; order is always kept.

// The canonical spelling of a well-known header name ("content-LENGTH" gives
// "Content-Length"); any other name unchanged.
Text canonicalHeaderName(std::string_view name);
// True when the two header names are equal without regard to ASCII letter case.
bool headerNameEquals(std::string_view a, std::string_view b);
// The value of the first entry with that name, absent when there is none.
std::optional<Text> findHeader(const Headers& headers, std::string_view name);
// Every value with that name, in order.
std::vector<Text> findHeaders(const Headers& headers, std::string_view name);
// Drops every entry with that name.
void removeHeaders(Headers& headers, std::string_view name);
// Drops every entry with that name and appends (name, value).
void replaceHeader(Headers& headers, const Text& name, const Text& value);

// Parses header lines (line ends already removed). A line that begins with a
// space or tab continues the previous value (joined with one space); a line
// without a colon, or with an empty name, is dropped. Values lose surrounding
// white space.
Headers parseHeaderLines(const std::vector<Text>& lines);

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

enum class Method { Head, Put, Get, Post, Delete, Options, Trace, Connect, Custom };

// The method of a request-line word, letter case significant ("get" is Custom).
Method methodFromWord(std::string_view word);

struct HttpRequest {
  Uri uri;                     // the request target as parsed (or built)
  Method method = Method::Get;
  Text customMethod;           // the word of a Custom method
  Headers headers;
  Text body;

  // "GET", "POST", ... or the custom word.
  Text methodWord() const;
};

// The head of a response: status line and header lines.
struct ResponseHead {
  int code = 0;                // three decimal digits, 0..999
  Text reason;
  Headers headers;
};

struct HttpResponse {
  int code = 200;              // three decimal digits, 0..999
  Text reason;                 // empty in every reply of the proxy
  Headers headers;
  Text body;
};

// ---------------------------------------------------------------------------
// The stream
// ---------------------------------------------------------------------------

// A buffered byte stream over a connected socket (or over a fixed buffer, for
// tests and fuzzing). Reading is for one thread at a time; writing is
// serialised by a lock of its own, so one reading thread and any writer
// threads may use one stream at once (the pipelined upstream connections do).
// Read failures come back as ReadError: the peer closing (also mid-line or
// mid-block) is Closed, a reset is Reset, anything else Misc. Write failures
// raise std::system_error ("send: Broken pipe" ...); SIGPIPE is never raised.
// Time limits are kept by waiting in poll() for what is left of them, never by
// socket options, so they bound a whole read or write however the peer paces
// its bytes.
class HttpStream {
 public:
  // Takes ownership of a connected socket; the descriptor is closed when the
  // stream is destroyed.
  explicit HttpStream(int fd);
  // A stream whose reads give `input` and then end of stream; writes are kept
  // and can be seen with written().
  static std::unique_ptr<HttpStream> fromBytes(Bytes input);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // -1 for a buffer stream.
  int fd() const { return fd_; }

  // Makes a read wait at most `timeout` for more data (Misc "read timed out"
  // after). Zero: wait forever (the default).
  void setReadTimeout(std::chrono::milliseconds timeout);
  // Makes every read that would have to wait fail with Misc "read timed out"
  // once `deadline` has passed, however the peer paces its bytes (what has
  // already arrived is still read); absent: no deadline. The reading thread
  // only.
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Makes each write call (write, flush, writeMessage) fail with
  // std::system_error "send: Connection timed out" when the peer has not taken
  // all of it within `limit` of the call's start. Zero: no limit of its own
  // (a send timeout of the socket, if one is set, still applies).
  void setWriteLimit(std::chrono::milliseconds limit);
  // Makes every write call fail the same way once `deadline` has passed
  // (together with the limit above, the earlier of the two counts), so that
  // several calls are bounded as a whole: a reply written in parts. Absent: no
  // deadline. Any thread.
  void setWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<std::chrono::steady_clock::time_point> writeDeadline() const;

  // Acknowledges the bytes received so far at once, and what arrives next
  // until this side writes again, instead of after the delayed-ACK timer. For
  // a pipelined upstream request, after it is written behind one whose answer
  // is still due: a server that keeps Nagle's rule sends the small answer
  // behind a large one only once the large one's tail is acknowledged, and a
  // delayed acknowledgement costs every pipelined answer ~40 ms. One socket
  // option per call; nothing for a buffer stream.
  void acknowledgeAtOnce();

  // Bytes received from the peer so far, and those of them not consumed yet.
  // Together they tell whether anything arrived since a given point.
  std::uint64_t bytesReceived() const { return received_; }
  std::size_t bufferedBytes() const { return in_.size() - inPos_; }
  // Bytes the socket has taken from this stream's writes so far (for a buffer
  // stream: flushed). Tells whether a failed write let any byte go.
  std::uint64_t bytesSent() const { return sent_.load(); }

  // True when nothing is to be read and the peer has not closed: no buffered
  // bytes, and a check that does not wait finds no input, end of stream or
  // error on the socket. For a connection on which no answer is due, so only
  // while no thread reads the stream.
  bool quietAndOpen() const;

  // The bytes up to and including the next line feed. At most `maxBytes` bytes
  // (line feed included) are taken: a longer line is a parse error by `operation`.
  // End of stream before the line feed is Closed.
  ReadResult<Bytes> readLine(std::size_t maxBytes = wire::kMaxLineBytes,
                             std::string_view operation = "readLine");
  // Exactly `count` bytes; end of stream before them is Closed. A large block
  // is waited for in pieces of up to a read's size: the socket wakes the
  // reader once that much has arrived (SO_RCVLOWAT), not for every segment
  // of a paced answer.
  ReadResult<Bytes> readBlock(std::size_t count);
  // Everything until the peer closes; more than `maxBytes` is a parse error.
  ReadResult<Bytes> readToEnd(std::size_t maxBytes = wire::kMaxBodyBytes);

  // When set, every byte that a read consumes is appended to *sink (null stops it).
  // For recording raw requests; the reading thread only.
  void setCapture(Bytes* sink) { capture_ = sink; }

  // Buffered writes; flush() sends them. Both take the write lock.
  void write(std::string_view bytes);
  void flush();
  // Writes all the parts and flushes, under one hold of the write lock, so
  // that messages of different threads never interleave.
  void writeMessage(std::initializer_list<std::string_view> parts);
  // Sends as much of the parts as the socket takes without waiting, under the
  // write lock, and gives the number of bytes sent: 0 for a buffer stream, a
  // closed stream, one with buffered bytes, a full socket or a failure (the
  // ordinary write then sends the rest, or reports the failure). With
  // `endFollows` the caller stops the sending side right after, or writes
  // again: the last bytes wait in the socket to leave in one packet with that.
  std::size_t sendWithoutWaiting(std::initializer_list<std::string_view> parts, bool endFollows = false);

  // Ends the connection both ways: a blocked reader wakes with Closed, later
  // reads give Closed and later writes fail. Pending written bytes are flushed
  // first unless another thread is writing at that moment (its send fails).
  // Safe from any thread, any number of times; the descriptor itself stays
  // reserved until destruction, so no other socket can take its number.
  void close();
  bool isClosed() const;

  // Buffer streams: everything flushed so far.
  Bytes written() const;

 private:
  HttpStream() = default;
  using Clock = std::chrono::steady_clock;
  // Refills the read buffer; false with the error when nothing could be read.
  bool fill(ReadError& error);
  // Waits until the socket is readable or the read's limits have passed;
  // false (timed out) when they have.
  bool awaitInput();
  // The deadline of a write call that starts now; absent without a limit.
  // Under the write lock.
  std::optional<Clock::time_point> callDeadline() const;
  void flushLocked(std::optional<Clock::time_point> deadline);
  void sendAll(std::string_view bytes, std::optional<Clock::time_point> deadline);
  void consume(std::size_t count, Bytes& out);
  // Makes the socket readable only once `bytes` have arrived (1: at once).
  void setLowWater(std::size_t bytes);

  int fd_ = -1;
  std::size_t lowWater_ = 1;
  std::optional<bool> tcp_;  // whether the socket is TCP, once asked
  // read side (one reading thread at a time)
  Bytes in_;
  std::size_t inPos_ = 0;
  bool inEof_ = false;
  std::uint64_t received_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds readTimeout_{0};
  Bytes* capture_ = nullptr;
  // write side
  mutable std::mutex writeMutex_;
  std::chrono::milliseconds writeLimit_{0};
  std::optional<Clock::time_point> writeDeadline_;
  std::atomic<std::uint64_t> sent_{0};
  Bytes out_;
  Bytes memoryWritten_;  // buffer streams only
  std::atomic_bool closed_{false};
};

using HttpStreamPtr = std::shared_ptr<HttpStream>;

// The time limits of an exchange with an upstream server.
struct UpstreamLimits {
  // Connecting.
  std::chrono::milliseconds connect = std::chrono::seconds(settings::kUpstreamConnectTimeoutSeconds);
  // One whole request, from its first byte.
  std::chrono::milliseconds write = std::chrono::seconds(settings::kUpstreamWriteTimeoutSeconds);
  // One whole answer, from when its reading begins.
  std::chrono::milliseconds answer = std::chrono::seconds(settings::kUpstreamAnswerTimeoutSeconds);
};

// The limits of one-shot downloads: a longer answer deadline.
inline UpstreamLimits oneShotLimits() {
  UpstreamLimits limits;
  limits.answer = std::chrono::seconds(settings::kOneShotAnswerTimeoutSeconds);
  return limits;
}

// Connects the socket to the IPv4 address within `timeout` (zero: the system's
// own limit). Throws std::system_error "connect" with the error, ETIMEDOUT
// when the time is up. Leaves the socket blocking.
void connectSocket(int fd, const struct sockaddr_in& address, std::chrono::milliseconds timeout);

// Sets TCP_NODELAY on a TCP socket: requests and replies go out at once instead
// of waiting for the acknowledgement of the previous packet.
void setNoDelay(int fd);

// Connects a TCP stream to host (dotted IPv4 or a name to look up) and port,
// with TCP_NODELAY, the connect limit and the write limit of the stream's
// writes. Throws std::runtime_error
// ("connect: host lookup failure for \"h\"", or the socket failure) on failure.
HttpStreamPtr openStream(const Text& host, int port, const UpstreamLimits& limits = {});

// ---------------------------------------------------------------------------
// Browser side
// ---------------------------------------------------------------------------

// What the bodies of the browser requests in the program may hold at once:
// a body takes its share (its announced length, or each chunk's size before
// the chunk is read) and keeps it until its connection ends, so requests read
// and waiting for a worker count alike. A body that would go beyond the
// budget is refused before it is read. Any thread.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(); }

  // One connection's share; what it took is given back when it goes.
  class Share {
   public:
    explicit Share(BodyBudget* budget = nullptr) : budget_(budget) {}
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Takes `bytes` more; false, taking nothing, when the budget would be
    // exceeded. Always true without a budget.
    bool take(std::size_t bytes);
    const BodyBudget* budget() const { return budget_; }

   private:
    BodyBudget* budget_;
    std::size_t taken_ = 0;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What one browser request may take. The head must have arrived whole within
// `headDeadline` of the start of the read, and the body within `bodyDeadline`
// of the end of the head, however the browser spaces its bytes; otherwise the
// stream is closed and the read gives Misc "receiveHTTP ... timed out after
// <n> s". A body above `maxBody` bytes, or one that the budget has no room
// for, is a parse error, found before it is read.
struct BrowserReadLimits {
  std::chrono::milliseconds headDeadline = std::chrono::seconds(settings::kBrowserHeadDeadlineSeconds);
  std::chrono::milliseconds bodyDeadline = std::chrono::seconds(settings::kBrowserBodyDeadlineSeconds);
  std::size_t maxBody = settings::kBrowserMaxBodyBytes;
};

// Reads one request: skips empty lines, reads the head up to the empty line,
// parses it, reads the body (chunked, with trailer lines appended to the
// headers; or by Content-Length; or none). A head or trailer line holding a
// carriage return or a NUL is a parse error: such values would split into
// extra header lines toward the game. The body's buffer grows with what
// arrives; with `share`, the body takes its room from the share's budget
// first. Every failure is the ReadError; nothing is thrown. Blocks on the
// stream, within the limits above; leaves the stream without a read deadline.
ReadResult<HttpRequest> receiveHTTP(HttpStream& stream, const BrowserReadLimits& limits = {},
                                    BodyBudget::Share* share = nullptr);

// Parses request head lines (request line first, line ends removed) into a
// request with an empty body. No lines or an empty request line: Closed; a
// request line of fewer than two words or an unparsable URI: Parse
// "parseRequestHead Request command line parse failure: <line>". "[" and "]"
// in the URI are percent-encoded first. A version word other than "HTTP/1.1"
// is put in front of the headers as "X-HTTP-Version".
ReadResult<HttpRequest> parseRequestHead(const std::vector<Text>& lines);

// Writes "HTTP/1.1 <code> <reason>", the header lines as given, an empty line
// and the body, then flushes. Adds no header. On a TCP socket the head and the
// start of the body share packets. Throws the stream's failure. With `skip`,
// leaves out the first `skip` bytes: the rest of a response that
// writeResponseEarly began.
void writeResponse(HttpStream& stream, const HttpResponse& response, std::size_t skip = 0);

// What writeResponseEarly did: the bytes of the response it sent, and whether
// that was all of it (the sending side is then stopped too).
struct EarlyWrite {
  std::size_t sent = 0;
  bool complete = false;
};
// Sends what the socket takes of the response at once, without waiting, on
// the thread that made the response, so the browser does not wait for the
// connection's thread to wake. When all of it went, stops the sending side
// (the browser sees the end of the reply in the same packet). Never throws: what it did not send,
// writeResponse(stream, response, sent) sends or fails on.
EarlyWrite writeResponseEarly(HttpStream& stream, const HttpResponse& response);

// Flushes and closes the stream with its socket. Throws the stream's failure.
void closeConnection(HttpStream& stream);

// Closes the stream after a reply without cutting it short: flushes, stops
// writing (the browser sees the end of the reply), waits until the browser
// has taken the whole reply (the socket's send queue is empty) or the
// stream's write deadline has passed, reading and dropping what the browser
// sends meanwhile, then goes on reading and dropping until the browser closes
// or `linger` has passed, and closes. A socket closed with unread input, or
// one that gets input after it is closed, sends a reset that destroys reply
// bytes still on their way. Throws the stream's failure (of the flush).
// With `sendingStopped`, writeResponseEarly has stopped writing already.
// Without a write deadline it does not wait for the send queue.
void closeAfterReply(HttpStream& stream,
                     std::chrono::milliseconds linger =
                         std::chrono::milliseconds(settings::kBrowserLingerMilliseconds),
                     bool sendingStopped = false);

// ---------------------------------------------------------------------------
// Upstream side
// ---------------------------------------------------------------------------

// Builds the request the proxy sends: User-Agent, the Cookie when given; with
// parameters a POST of the form-encoded pairs (Content-Type, Content-Length
// after the other headers; the body is formEncode of the pairs), else a GET
// with no body. The target becomes the
// URI's path and query and a Host header (host[:port]) is put first.
// Gives (the URI passed in, the request).
std::pair<Uri, HttpRequest> makeRequest(const Text& userAgent, const std::optional<Text>& cookie,
                                        const Uri& uri, const Params& params);

// The request head as written to a server: "<method> <target> HTTP/1.1" CR LF,
// the header lines (never "X-HTTP-Version"), CR LF. Program text.
Text requestHeadText(const HttpRequest& request);
// Writes head and body and flushes, under one hold of the write lock.
void writeRequest(HttpStream& stream, const HttpRequest& request);

// Reads a response head: lines up to and including one that is exactly CR LF
// (a bare line feed does not end it), then the status line and header lines.
// Stream failures and unparsable heads come back as the ReadError.
ReadResult<ResponseHead> readResponseHead(HttpStream& stream);
// Parses a status line ("HTTP/1.1 200 OK", line end removed).
ReadResult<ResponseHead> parseStatusLine(const Text& line);

// How a response continues, by its status code (and a HEAD request).
enum class ResponseKind { Interim, CompleteNoBody, Retry, BodyFollows, Invalid };
ResponseKind classifyResponse(int code, Method requestMethod);

// Reads the rest of a response whose head is `head` (a ReadError there is given
// back unchanged): interim answers are skipped (sending the body first when
// `bodySent` is false), a 417 resends the whole request, bodies are read
// chunked, by Content-Length, or until the server closes ("WARNING! No
// content-length header!" on standard output). A 101 answer, an unknown
// transfer coding, a bad length or two Content-Length values that differ, and
// more than 100 interim answers are framing problems: they come back as
// ReadError; the connection's own read failures (closed, reset) are raised as
// ReadErrorException, write failures as std::system_error. A body longer than
// `maxBody` bytes is a parse error marked tooLong, found from its announced
// length before it is read, or once that much has been read. Reader thread only.
ReadResult<HttpResponse> switchResponse(HttpStream& stream, bool bodySent,
                                        ReadResult<ResponseHead> head,
                                        const HttpRequest& request,
                                        std::size_t maxBody = wire::kMaxBodyBytes);

// Reads a chunked body the upstream way: size = the hexadecimal digits at the
// start of the size line (0 when there are none), data, one dropped line; after
// the 0 size, lines are dropped up to one that is exactly CR LF. Trailers are
// not kept. Raises ReadErrorException on stream failures; a body over
// `maxBody` is a parse error marked tooLong.
ReadResult<Bytes> readChunkedUpstream(HttpStream& stream,
                                      std::size_t maxBody = wire::kMaxBodyBytes);

// The result of a one-shot exchange.
struct OneShotResult {
  Uri uri;
  Text body;
  Headers headers;             // canonical names, response order
  int code = 0;
};

// One exchange on a new TCP connection to the request's Host (port 80 when it
// names none), sent with "Connection: close", the whole response read, the
// connection closed. On failure prints "simpleHTTP: <failure> while downloading
// <request head>" and throws HttpExchangeError("simpleHTTP [<failure>]").
// Connecting, writing and the whole answer are bounded by `limits`, so a
// stalled or trickling server never holds the caller for good.
// The caller's thread only; blocks for the whole exchange.
OneShotResult simpleHTTP(const Uri& uri, const HttpRequest& request,
                         const UpstreamLimits& limits = oneShotLimits());

}  // namespace zv

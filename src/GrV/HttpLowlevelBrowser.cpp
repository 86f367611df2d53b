// The browser side of the wire: reading one request (head, then a chunked,
// length-delimited or empty body), writing one reply and closing.
//
// Everything a browser sends is outside input: every problem becomes a
// ReadError, never an exception, and every length is checked against the
// limits before anything is allocated for it. A body is taken from the stream
// in small parts into a buffer that grows with what has arrived, so a body
// announced but never sent costs nothing, and its room in the body budget is
// taken before its first byte is read.
//
// Time limits: the head and the body each have one deadline, set on the
// stream for the whole of it; the stream's reads wait in poll() for what is
// left of it, so a trickling browser cannot stretch it however it spaces its
// bytes. A read that passes its deadline closes the stream.
//
// After the reply the connection is kept open, reading and dropping what the
// browser still sends, until the browser has taken the whole reply and then
// for the linger time: closing earlier would answer a late byte with a reset
// that destroys the end of the reply. The wait wakes only on input, so a
// browser that has taken the reply but keeps its end open costs its thread
// until the reply's write deadline; browsers close at the end of a reply.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "GrV/HttpLowlevel.h"
#include "GrV/HttpLowlevelText.h"
#include "GrV/Util.h"

namespace zv {

using wire_detail::stripLineEnd;
using wire_detail::trimSpace;
using wire_detail::wireText;
using wire_detail::wireView;

BodyBudget::Share::~Share() {
  if (budget_ && taken_ > 0) budget_->held_ -= taken_;
}

bool BodyBudget::Share::take(std::size_t bytes) {
  if (!budget_ || bytes == 0) return true;
  std::size_t held = budget_->held_.load();
  do {
    if (bytes > budget_->limit_ - std::min(held, budget_->limit_)) return false;
  } while (!budget_->held_.compare_exchange_weak(held, held + bytes));
  taken_ += bytes;
  return true;
}

namespace {

constexpr std::string_view kReceive = "receiveHTTP";

// A body is read in parts of this size.
constexpr std::size_t kBodyPart = 64 * 1024;

using Clock = std::chrono::steady_clock;

// A CR or NUL left inside a head line (the line end already removed) would
// reach the game as a line break or cut a header short.
bool holdsLineBreakOrNul(std::string_view line) {
  return line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

// The decimal number at the start of a browser's Content-Length value: white
// space before it, an optional minus, digits; anything after is ignored.
// Absent when there is no number; a value above `cap` is kept as cap + 1 so
// that the caller can refuse it.
std::optional<long long> leadingInteger(std::string_view value, std::size_t cap) {
  std::size_t pos = 0;
  while (pos < value.size() && isBlank(value[pos])) ++pos;
  bool negative = pos < value.size() && value[pos] == '-';
  if (negative) ++pos;
  std::size_t digitsStart = pos;
  long long number = 0;
  const long long kCap = static_cast<long long>(cap) + 1;
  while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
    number = std::min(kCap, number * 10 + (value[pos] - '0'));
    ++pos;
  }
  if (pos == digitsStart) return std::nullopt;
  return negative ? -number : number;
}

// Reads head lines up to the empty line. The first non-empty line is the
// request line; empty lines before it are skipped (counted against the limit).
ReadResult<std::vector<Text>> readRequestHead(HttpStream& stream) {
  std::vector<Text> lines;
  std::size_t skipped = 0;
  for (;;) {
    auto line = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!line) return line.error();
    std::string_view content = stripLineEnd(*line);
    if (holdsLineBreakOrNul(content)) {
      return ReadError::parse("receiveHTTP head line holding a carriage return or NUL");
    }
    if (content.empty()) {
      if (lines.empty()) {
        if (++skipped > wire::kMaxHeadLines) {
          return ReadError::parse("receiveHTTP too many empty lines before the request line");
        }
        continue;
      }
      return lines;
    }
    if (lines.size() > wire::kMaxHeadLines) {
      return ReadError::parse("receiveHTTP more than " + std::to_string(wire::kMaxHeadLines) +
                              " header lines");
    }
    lines.push_back(fromWireBytes(content));
  }
}

// The size of a chunk-size line: hexadecimal digits (white space before them
// allowed), then nothing, white space or ";" and extensions.
std::optional<std::size_t> chunkSize(std::string_view line, std::size_t cap) {
  std::size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  std::size_t start = pos;
  std::size_t size = 0;
  while (pos < line.size() && std::isxdigit(static_cast<unsigned char>(line[pos]))) {
    char c = line[pos];
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    size = std::min<std::size_t>(cap + 1, size * 16 + digit);
    ++pos;
  }
  if (pos == start) return std::nullopt;
  if (pos < line.size() && line[pos] != ';' && line[pos] != ' ' && line[pos] != '\t') {
    return std::nullopt;
  }
  return size;
}

// Appends `count` bytes of the stream to `body`, in parts.
std::optional<ReadError> readBodyBytes(HttpStream& stream, std::size_t count, Bytes& body) {
  while (count > 0) {
    auto part = stream.readBlock(std::min(count, kBodyPart));
    if (!part) return part.error();
    body += *part;
    count -= part->size();
  }
  return std::nullopt;
}

// Takes room for `bytes` more of a body from the share's budget.
std::optional<ReadError> takeRoom(BodyBudget::Share* share, std::size_t bytes) {
  if (!share || share->take(bytes)) return std::nullopt;
  return ReadError::parse("receiveHTTP request bodies would hold more than " +
                          std::to_string(share->budget()->limit()) + " bytes at once: " +
                          std::to_string(bytes) + " more refused");
}

// A chunked body; the trailer lines after the last chunk are appended to
// `headers`.
ReadResult<Text> readChunkedRequestBody(HttpStream& stream, Headers& headers, const BrowserReadLimits& limits,
                                        BodyBudget::Share* share) {
  Bytes body;
  for (;;) {
    auto line = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!line) return line.error();
    std::string_view sizeLine = stripLineEnd(*line);
    auto size = chunkSize(sizeLine, limits.maxBody);
    if (!size) {
      return ReadError::parse("receiveHTTP Invalid chunk-size line: " + fromWireBytes(sizeLine));
    }
    if (*size > limits.maxBody - body.size()) {
      return ReadError::parse("receiveHTTP chunked body larger than " +
                              std::to_string(limits.maxBody) + " bytes");
    }
    if (*size == 0) break;
    if (auto refused = takeRoom(share, *size)) return *refused;
    if (auto error = readBodyBytes(stream, *size, body)) return *error;
    auto end = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!end) return end.error();
    if (!stripLineEnd(*end).empty()) {
      return ReadError::parse("receiveHTTP chunk data not followed by a line end");
    }
  }
  std::vector<Text> trailer;
  for (;;) {
    auto line = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!line) return line.error();
    std::string_view content = stripLineEnd(*line);
    if (holdsLineBreakOrNul(content)) {
      return ReadError::parse("receiveHTTP trailer line holding a carriage return or NUL");
    }
    if (content.empty()) break;
    if (trailer.size() >= wire::kMaxHeadLines) {
      return ReadError::parse("receiveHTTP more than " + std::to_string(wire::kMaxHeadLines) +
                              " trailer lines");
    }
    trailer.push_back(fromWireBytes(content));
  }
  for (auto& entry : parseHeaderLines(trailer)) headers.push_back(std::move(entry));
  return wireText(std::move(body));
}

ReadResult<Text> readRequestBody(HttpStream& stream, Headers& headers, const BrowserReadLimits& limits,
                                 BodyBudget::Share* share) {
  if (auto coding = findHeader(headers, "Transfer-Encoding")) {
    // The coding's letter case does not count, as a header name's does not.
    if (headerNameEquals(trimSpace(*coding), "chunked")) {
      return readChunkedRequestBody(stream, headers, limits, share);
    }
    return ReadError::parse("receiveHTTP Unknown Transfer-Encoding");
  }
  auto lengthValue = findHeader(headers, "Content-Length");
  if (!lengthValue) return Text();
  auto length = leadingInteger(*lengthValue, limits.maxBody);
  if (!length || *length < 0) {
    return ReadError::parse("unrecognized Content-Length value " + *lengthValue);
  }
  if (static_cast<unsigned long long>(*length) > limits.maxBody) {
    return ReadError::parse("receiveHTTP Content-Length larger than " +
                            std::to_string(limits.maxBody) + ": " + *lengthValue);
  }
  const auto count = static_cast<std::size_t>(*length);
  if (auto refused = takeRoom(share, count)) return *refused;
  Bytes body;
  if (auto error = readBodyBytes(stream, count, body)) return *error;
  return wireText(std::move(body));
}

// A read that passed its deadline: the stream is closed, as the contract says.
ReadError timedOut(HttpStream& stream, const char* what, std::chrono::milliseconds limit) {
  stream.close();
  return ReadError::misc(Text("receiveHTTP ") + what + " timed out after " +
                         std::to_string(limit.count() / 1000) + " s");
}

// Sets the stream's read deadline for one part of a request and clears it
// when the request's read ends.
class ReadDeadline {
 public:
  explicit ReadDeadline(HttpStream& stream) : stream_(stream) {}
  ~ReadDeadline() { stream_.setReadDeadline(std::nullopt); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  void start(std::chrono::milliseconds limit) { stream_.setReadDeadline(Clock::now() + limit); }

 private:
  HttpStream& stream_;
};

}  // namespace

ReadResult<HttpRequest> parseRequestHead(const std::vector<Text>& lines) {
  if (lines.empty() || lines[0].empty()) return ReadError::closed();
  const Text& requestLine = lines[0];
  auto failure = [&requestLine] {
    return ReadError::parse("parseRequestHead Request command line parse failure: " +
                            requestLine);
  };
  std::vector<std::string_view> words = splitWords(requestLine);
  if (words.size() < 2) return failure();

  Text uriText;
  uriText.reserve(words[1].size());
  for (char c : words[1]) {
    if (c == '[') {
      uriText += "%5B";
    } else if (c == ']') {
      uriText += "%5D";
    } else {
      uriText += c;
    }
  }
  auto uri = Uri::tryParse(uriText);
  if (!uri) return failure();

  HttpRequest request;
  request.uri = std::move(*uri);
  request.method = methodFromWord(words[0]);
  if (request.method == Method::Custom) request.customMethod = Text(words[0]);
  request.headers = parseHeaderLines(std::vector<Text>(lines.begin() + 1, lines.end()));
  if (words.size() >= 3 && words[2] != "HTTP/1.1") {
    request.headers.insert(request.headers.begin(), {"X-HTTP-Version", Text(words[2])});
  }
  return request;
}

ReadResult<HttpRequest> receiveHTTP(HttpStream& stream, const BrowserReadLimits& limits,
                                    BodyBudget::Share* share) {
  ReadDeadline deadline(stream);
  deadline.start(limits.headDeadline);
  auto lines = readRequestHead(stream);
  if (!lines) {
    if (lines.error().isTimeout()) return timedOut(stream, "request head", limits.headDeadline);
    return lines.error();
  }
  auto request = parseRequestHead(*lines);
  if (!request) return request.error();
  deadline.start(limits.bodyDeadline);
  auto body = readRequestBody(stream, request->headers, limits, share);
  if (!body) {
    if (body.error().isTimeout()) return timedOut(stream, "request body", limits.bodyDeadline);
    return body.error();
  }
  request->body = std::move(*body);
  return request;
}

namespace {

// "HTTP/1.1 <code> <reason>", the header lines and the empty line.
Text responseHead(const HttpResponse& response) {
  char status[16];
  std::snprintf(status, sizeof status, "%03d", response.code < 0 ? 0 : response.code % 1000);
  Text head = "HTTP/1.1 ";
  head += status;
  head += ' ';
  head += response.reason;
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Drops the first `skip` bytes of the two parts.
void skipBytes(std::string_view& head, std::string_view& body, std::size_t skip) {
  const std::size_t fromHead = std::min(skip, head.size());
  head.remove_prefix(fromHead);
  body.remove_prefix(std::min(skip - fromHead, body.size()));
}

}  // namespace

void writeResponse(HttpStream& stream, const HttpResponse& response, std::size_t skip) {
  const Text head = responseHead(response);
  Bytes headScratch, bodyScratch;
  std::string_view headBytes = wireView(head, headScratch);
  std::string_view bodyBytes = wireView(response.body, bodyScratch);
  skipBytes(headBytes, bodyBytes, skip);
  // A large body goes out apart from the head: corked, the kernel fills whole
  // packets across the two (the sockets run without Nagle's delay).
  const int fd = stream.fd();
  int on = 1, off = 0;
  const bool corked = fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  try {
    stream.writeMessage({headBytes, bodyBytes});
  } catch (...) {
    if (corked) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    throw;
  }
  if (corked) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

EarlyWrite writeResponseEarly(HttpStream& stream, const HttpResponse& response) {
  EarlyWrite early;
  try {
    const Text head = responseHead(response);
    Bytes headScratch, bodyScratch;
    std::string_view headBytes = wireView(head, headScratch);
    std::string_view bodyBytes = wireView(response.body, bodyScratch);
    // One call sends both parts, so they share packets; the last one waits for
    // the end of the sending side (or the connection thread's write of the
    // rest), so the browser gets the reply and its end together.
    early.sent = stream.sendWithoutWaiting({headBytes, bodyBytes}, /*endFollows=*/true);
    early.complete = early.sent == headBytes.size() + bodyBytes.size() &&
                     ::shutdown(stream.fd(), SHUT_WR) == 0;
  } catch (...) {
    // What was not sent is the ordinary write's.
  }
  return early;
}

void closeConnection(HttpStream& stream) {
  stream.flush();
  stream.close();
}

namespace {

// True once the browser has acknowledged every byte of the reply. The send
// queue counts the end of the sending side as one more, until it too is
// acknowledged. When the queue cannot be told, the reply counts as taken.
bool replyTaken(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 1;
}

// Waits for input until `until`; false when none came by then.
bool awaitBrowserInput(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // for the recv that follows to report
  }
}

}  // namespace

void closeAfterReply(HttpStream& stream, std::chrono::milliseconds linger, bool sendingStopped) {
  stream.flush();
  const int fd = stream.fd();
  if (fd >= 0 && !stream.isClosed() && (sendingStopped || ::shutdown(fd, SHUT_WR) == 0)) {
    // First until the browser has the whole reply (or its deadline), then the
    // linger time, dropping whatever comes; the browser closing ends both.
    const std::optional<Clock::time_point> replyDeadline = stream.writeDeadline();
    bool taken = !replyDeadline || replyTaken(fd);
    Clock::time_point until = taken ? Clock::now() + linger : *replyDeadline;
    char dropped[16 * 1024];
    for (;;) {
      if (!awaitBrowserInput(fd, until)) {
        if (taken) break;
        taken = true;  // the deadline has passed: what is left is given up after the linger
        until = Clock::now() + linger;
        continue;
      }
      const ssize_t n = ::recv(fd, dropped, sizeof dropped, 0);  // poll says it will not wait
      if (n == 0) break;  // the browser has closed: nothing more can arrive
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (!taken && replyTaken(fd)) {
        taken = true;
        until = Clock::now() + linger;
      }
    }
  }
  stream.close();
}

}  // namespace zv

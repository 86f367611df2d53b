// The browser side of the wire: reading one request (head, then a chunked,
// length-delimited or empty body), writing one reply and closing.
//
// Everything a browser sends is outside input: every problem becomes a
// ReadError, never an exception, and every length is checked against the
// limits before anything is allocated for it. A body is taken from the stream
// in small parts into one buffer of its final size, so a large body costs
// about its own size while it is read.
//
// Time limits: one watchdog thread for the process holds the deadline of every
// socket read in progress and closes the stream of one that passes it, which
// wakes the blocked reader. A trickling peer therefore cannot hold a reader
// however it spaces its bytes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "GrV/HttpLowlevel.h"
#include "GrV/HttpLowlevelText.h"
#include "GrV/Util.h"
#include "GrV/Workers.h"

namespace zv {

using wire_detail::stripLineEnd;
using wire_detail::trimSpace;
using wire_detail::wireText;
using wire_detail::wireView;

namespace {

constexpr std::string_view kReceive = "receiveHTTP";

// A body is read in parts of this size; each part has the stall limit.
constexpr std::size_t kBodyPart = 16 * 1024;

using Clock = std::chrono::steady_clock;

// Closes streams whose read deadline has passed. Its thread runs while there
// are reads to watch and ends a moment after it finds none left.
class ReadWatchdog {
 public:
  static ReadWatchdog& instance() {
    static ReadWatchdog* watchdog = new ReadWatchdog();  // never destroyed: threads may read at exit
    return *watchdog;
  }

  // Watches `stream` until `deadline`; gives the watch's number.
  std::uint64_t watch(HttpStream* stream, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = ++lastId_;
    watches_.emplace(id, Watch{stream, deadline});
    byDeadline_.emplace(deadline, id);
    if (!running_) {
      try {
        std::thread([this] {
          nameThread("read watchdog");
          run();
        }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        // No thread to be had now: this read goes unwatched, the next one tries again.
      }
    } else if (deadline < wakesAt_) {
      wake_.notify_one();
    }
    return id;
  }

  // Moves the deadline of a watch that has not fired.
  void move(std::uint64_t id, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(id);
    if (found == watches_.end()) return;
    byDeadline_.erase({found->second.deadline, id});
    found->second.deadline = deadline;
    byDeadline_.emplace(deadline, id);
    if (deadline < wakesAt_) wake_.notify_one();
  }

  // Ends a watch; true when it had fired (the stream was closed). Once this
  // returns, the watchdog no longer touches the stream.
  bool end(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(id);
    if (found == watches_.end()) return fired_.erase(id) > 0;
    byDeadline_.erase({found->second.deadline, id});
    watches_.erase(found);
    return false;
  }

 private:
  struct Watch {
    HttpStream* stream;
    Clock::time_point deadline;
  };

  ReadWatchdog() = default;

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // It also looks every `idle` while it has watches, so that it finds an
    // emptied map soon without a wake-up from the last watch's end.
    const auto idle = std::chrono::milliseconds(200);
    for (;;) {
      if (byDeadline_.empty()) {
        wakesAt_ = Clock::now() + idle;
        const bool watched = wake_.wait_for(lock, idle, [this] { return !byDeadline_.empty(); });
        wakesAt_ = Clock::time_point::min();
        if (!watched) {
          running_ = false;
          return;
        }
        continue;
      }
      auto first = byDeadline_.begin();
      const Clock::time_point now = Clock::now();
      if (now < first->first) {
        wakesAt_ = std::min(first->first, now + idle);
        wake_.wait_until(lock, wakesAt_);
        wakesAt_ = Clock::time_point::min();
        continue;
      }
      const std::uint64_t id = first->second;
      byDeadline_.erase(first);
      auto found = watches_.find(id);
      // Closing only shuts the socket down; the reader wakes with Closed.
      found->second.stream->close();
      watches_.erase(found);
      fired_.insert(id);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  // When the waiting thread wakes by itself; min while it is awake (it looks
  // at the watches before it waits again). Only an earlier deadline wakes it:
  // a read's deadline is nearly always later, and a wake-up per read was one
  // more thread switch on every page.
  Clock::time_point wakesAt_ = Clock::time_point::min();
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, Watch> watches_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> byDeadline_;
  std::set<std::uint64_t> fired_;
};

// The deadline of one request read. Buffer streams never block and are not
// watched.
class ReadDeadline {
 public:
  ReadDeadline(HttpStream& stream, std::chrono::milliseconds limit) {
    if (stream.fd() >= 0) id_ = ReadWatchdog::instance().watch(&stream, Clock::now() + limit);
  }
  ~ReadDeadline() { finish(); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  void restart(std::chrono::milliseconds limit) {
    if (id_) ReadWatchdog::instance().move(id_, Clock::now() + limit);
  }
  // Ends the watch; true when the deadline had passed and the stream is closed.
  bool finish() {
    if (id_ == 0) return fired_;
    fired_ = ReadWatchdog::instance().end(id_);
    id_ = 0;
    return fired_;
  }

 private:
  std::uint64_t id_ = 0;
  bool fired_ = false;
};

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

Text lowerAscii(std::string_view text) {
  Text out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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

// Appends `count` bytes of the stream to `body`, in parts, each within the
// stall limit.
std::optional<ReadError> readBodyBytes(HttpStream& stream, std::size_t count, Bytes& body,
                                       ReadDeadline& deadline, const BrowserReadLimits& limits) {
  while (count > 0) {
    deadline.restart(limits.bodyStall);
    auto part = stream.readBlock(std::min(count, kBodyPart));
    if (!part) return part.error();
    body += *part;
    count -= part->size();
  }
  return std::nullopt;
}

// A chunked body; the trailer lines after the last chunk are appended to
// `headers`.
ReadResult<Text> readChunkedRequestBody(HttpStream& stream, Headers& headers, ReadDeadline& deadline,
                                        const BrowserReadLimits& limits) {
  Bytes body;
  for (;;) {
    deadline.restart(limits.bodyStall);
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
    if (auto error = readBodyBytes(stream, *size, body, deadline, limits)) return *error;
    auto end = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!end) return end.error();
    if (!stripLineEnd(*end).empty()) {
      return ReadError::parse("receiveHTTP chunk data not followed by a line end");
    }
  }
  std::vector<Text> trailer;
  for (;;) {
    deadline.restart(limits.bodyStall);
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

ReadResult<Text> readRequestBody(HttpStream& stream, Headers& headers, ReadDeadline& deadline,
                                 const BrowserReadLimits& limits) {
  if (auto coding = findHeader(headers, "Transfer-Encoding")) {
    if (lowerAscii(trimSpace(*coding)) == "chunked") {
      return readChunkedRequestBody(stream, headers, deadline, limits);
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
  Bytes body;
  body.reserve(static_cast<std::size_t>(*length));
  if (auto error = readBodyBytes(stream, static_cast<std::size_t>(*length), body, deadline, limits)) {
    return *error;
  }
  return wireText(std::move(body));
}

// A read that failed because its deadline closed the stream.
ReadError timedOut(const char* what, std::chrono::milliseconds limit) {
  return ReadError::misc(Text("receiveHTTP ") + what + " timed out after " +
                         std::to_string(limit.count() / 1000) + " s");
}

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

ReadResult<HttpRequest> receiveHTTP(HttpStream& stream, const BrowserReadLimits& limits) {
  ReadDeadline deadline(stream, limits.headDeadline);
  auto lines = readRequestHead(stream);
  if (!lines) {
    if (deadline.finish()) return timedOut("request head", limits.headDeadline);
    return lines.error();
  }
  auto request = parseRequestHead(*lines);
  if (!request) return request.error();
  auto body = readRequestBody(stream, request->headers, deadline, limits);
  if (deadline.finish()) return timedOut("request body", limits.bodyStall);
  if (!body) return body.error();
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

void writeResponse(HttpStream& stream, const HttpResponse& response) { writeResponse(stream, response, 0); }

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

void closeAfterReply(HttpStream& stream, std::chrono::milliseconds linger, bool sendingStopped) {
  stream.flush();
  const int fd = stream.fd();
  if (fd >= 0 && !stream.isClosed() && (sendingStopped || ::shutdown(fd, SHUT_WR) == 0)) {
    const auto until = Clock::now() + linger;
    char dropped[16 * 1024];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
      if (n == 0) break;  // the browser has closed: nothing more can arrive
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
  }
  stream.close();
}

}  // namespace zv

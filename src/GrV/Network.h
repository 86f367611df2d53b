// Pipelined upstream connections to the game server. A connection channel
// takes requests one at a time, in the order they come, and writes each onto
// the channel's current TCP connection without waiting for the answers to
// earlier ones. Answers are read in write order: a caller that waits for its
// answer reads it itself (and the answers due before it), and each TCP
// connection has one reader thread that reads those nobody comes for, or
// that reach their answer limit unread.
//
// A connection is replaced when it is more than 60 seconds old at the moment a
// request is to be written (the old one keeps its reader until every answer
// due on it has been delivered, then is closed), or when a check that does not
// wait finds input on it while nothing is due: the server closed or reset it
// while it was idle, or sent bytes nobody asked for, and it can carry no
// further answer. It is given up when an answer's head says "Connection:
// close" (nothing more is written on it from then on), when an answer cannot
// be read (the connection ended before or during it, it is broken, longer than
// its request allows, or late), and when a request cannot be written whole.
//
// What goes out again, in order, on a new connection: only what the server
// cannot have acted on, or may be asked again without harm:
// - a request never written (no byte of it left, or it waited for a
//   connection), or written behind an answer that said "Connection: close"
//   (the server takes nothing after that);
// - a GET or HEAD whose answer (or whose writing) the end of the connection
//   (end of stream or reset) cut off, and one written behind it or behind an
//   answer that could not be read; each at most once after an end, a second
//   is its failure.
// Everything else fails. A POST whose answer is lost gets "the game server
// closed the connection before answering; the request may have been carried
// out" (or the reason the connection was given up, with the same warning); a
// request whose answer was broken, too long or late fails and is never sent
// again. After a connection that failed (rather than closed after an answer
// that said so), the new one carries one request until its answer has come,
// and only then the others: a server that resets pipelined requests would
// cut that answer again.
//
// Connecting, writing one whole request (from its first byte) and reading one
// whole answer (from when its reading begins) have time limits, and a browser
// request waits for a game that does not answer one answer limit in all (see
// PageWaits). Every queued request gets exactly one outcome: an answer or a
// NetworkError.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"
#include "Settings.h"

namespace zv {

// A failure of an upstream connection: opening it, writing a request, or
// reading an answer. what() is the text the callers print. A channel that
// cannot connect says "cannot reach the game server <url>: <cause>".
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer longer than its request allows; it was not read.
class AnswerTooLongError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// One answer of the game server to a queued request. The body, headers (in
// response order) and status code are those of `response`; the body holds one
// character per byte received.
struct UpstreamAnswer {
  Uri uri;                // the URI the request was queued with
  HttpResponse response;

  int code() const { return response.code; }
  const Text& body() const { return response.body; }
  const Headers& headers() const { return response.headers; }
};

using UpstreamAnswerPtr = std::shared_ptr<const UpstreamAnswer>;

// Waits for the answer of one queued request: gives it, or throws the
// NetworkError that ended the exchange. May be run any number of times, from
// any thread, with the same outcome.
using AnswerWait = std::function<UpstreamAnswerPtr()>;

// The time source of a channel's 60-second rule; tests put a fake clock here.
using ChannelClock = std::function<std::chrono::steady_clock::time_point()>;

struct ChannelOptions {
  ChannelClock clock;     // empty: std::chrono::steady_clock::now
  // Connect, whole-request and whole-answer limits of the channel's
  // connections. An answer not complete within its limit fails its request and
  // gives the connection up (its late bytes must not be read as the next
  // answer); so does a request not written whole within its limit.
  UpstreamLimits limits;
};

// The waits for the game of one browser request, on the thread that handles
// it. While a PageWaits lives on a thread, a request queued from that thread
// after the game has let an answer limit pass on the channel (since the
// PageWaits began, with no answer since) fails at once, unwritten, and a wait
// run on that thread ends after the channel's answer limit: a game that
// accepts and never answers costs a browser request one answer limit in all,
// not one for each request it makes. Nests (the innermost counts); the
// request worker holds one for each browser request.
class PageWaits {
 public:
  PageWaits();
  ~PageWaits();
  PageWaits(const PageWaits&) = delete;
  PageWaits& operator=(const PageWaits&) = delete;

  // The innermost one of the calling thread, or null.
  static const PageWaits* current();
  std::chrono::steady_clock::time_point begun() const { return begun_; }

 private:
  const PageWaits* outer_;
  std::chrono::steady_clock::time_point begun_;
};

// A connection channel. Made by connchan, shared through ConnChan. Destroying
// it (when the last ConnChan goes) closes the channel's connections, fails
// every request still waiting and joins all its threads; in the program,
// channels live as long as the process.
class UpstreamChannel {
 public:
  struct Impl;
  explicit UpstreamChannel(std::shared_ptr<Impl> impl);
  ~UpstreamChannel();
  UpstreamChannel(const UpstreamChannel&) = delete;
  UpstreamChannel& operator=(const UpstreamChannel&) = delete;

  // TCP connections opened so far, the first one included.
  int connectionsOpened() const;
  // Reader threads running now (at most a few: the current connection and
  // replaced ones with answers still due).
  int liveReaders() const;

 private:
  friend AnswerWait queueRequest(const ConnChan& channel, std::pair<Uri, HttpRequest> request,
                                std::size_t answerLimit);
  std::shared_ptr<Impl> impl_;
};

// Opens a channel to the game server at `serverUrl` (an absolute http URL
// text): opens the first TCP connection before returning. A failure to open
// the connection is thrown (NetworkError) and no channel exists.
ConnChan connchan(const Text& serverUrl, ChannelOptions options = {});

// Writes (URI, request) on the channel and returns with the action that waits
// for its answer; a failure to write is that action's too. The request is
// written as built by makeRequest, on the channel's connection whatever its
// Host header says. An answer body longer than `answerLimit` bytes fails the
// request with AnswerTooLongError, unread. Any thread; a caller waits while
// another one's write blocks (up to the write limit), or a new connection is
// opened.
AnswerWait queueRequest(const ConnChan& channel, std::pair<Uri, HttpRequest> request,
                        std::size_t answerLimit = wire::kMaxBodyBytes);

// Connects to the host and port (80 when none) of the absolute URL text within
// the connect limit and gives the connected stream (TCP_NODELAY, the write
// limit set on its writes). Throws NetworkError: "openTCPConnection: host lookup failure for "
// and the host as a double-quoted printed text when the name does not resolve;
// "openTCPConnection: connect to ..." with the socket failure when connecting
// fails or times out; a program failure (std::invalid_argument) when the text
// has no host.
HttpStreamPtr openTCPConnection(const Text& url, const UpstreamLimits& limits = {});

// A new IPv4 TCP socket with keep-alive on; the caller owns the descriptor.
// Throws std::system_error on failure ("socket: Too many open files" when the
// process has no descriptors left).
int tcpSocket();

}  // namespace zv

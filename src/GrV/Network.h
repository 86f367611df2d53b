// Pipelined upstream connections to the game server. A connection channel
// takes requests one at a time, in the order they come, and writes each onto
// the channel's current TCP connection without waiting for the answers to
// earlier ones; every TCP connection has one reader thread that reads the
// answers in write order and hands each to the caller waiting for it.
//
// Connections are replaced in these ways: a new one is opened when the
// current one is more than 60 seconds old at the moment a request is to be
// written (the old one keeps its reader until every answer due on it has been
// delivered, then is closed), or when a check that does not wait finds that the
// server has closed an idle connection; a reader opens a new one when an answer
// says "Connection: close", writing again on it the requests still waiting; and
// a reader gives its connection up when it cannot read an answer:
// - the connection ended (end of stream, reset) before any byte of the answer
//   arrived: that request and every one waiting behind it are written again,
//   in order, on a new connection; each request at most once this way, a
//   second such end is its failure;
// - anything else (a broken answer, an answer cut off, the answer deadline):
//   that request fails and is never sent again; the requests written after it
//   go out again on a new connection, so no caller receives another's answer.
// Connecting, writing and each whole answer have time limits. Every queued
// request gets exactly one outcome: an answer or a NetworkError.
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
// reading an answer. what() is the text the callers print.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  // Connect, write and whole-answer limits of the channel's connections. An
  // answer not complete within its limit fails its request and gives the
  // connection up (its late bytes must not be read as the next answer).
  UpstreamLimits limits;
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

  // The game server URL text the channel connects to.
  const Text& serverUrl() const;
  // TCP connections opened so far, the first one included.
  int connectionsOpened() const;
  // Reader threads running now (at most a few: the current connection and
  // replaced ones with answers still due).
  int liveReaders() const;

 private:
  friend AnswerWait queueRequest(const ConnChan& channel, std::pair<Uri, HttpRequest> request);
  std::shared_ptr<Impl> impl_;
};

// Opens a channel to the game server at `serverUrl` (an absolute http URL
// text): opens the first TCP connection before returning. A failure to open
// the connection is thrown (NetworkError) and no channel exists.
ConnChan connchan(const Text& serverUrl, ChannelOptions options = {});

// Writes (URI, request) on the channel and returns with the action that waits
// for its answer; a failure to write is that action's too. The request is
// written as built by makeRequest, on the channel's connection whatever its
// Host header says. Any thread; a caller waits while another one's write
// blocks (up to the write limit), or a new connection is opened.
AnswerWait queueRequest(const ConnChan& channel, std::pair<Uri, HttpRequest> request);

// Connects to the host and port (80 when none) of the absolute URL text within
// the connect limit and gives the connected stream (TCP_NODELAY, the write
// limit set). Throws NetworkError: "openTCPConnection: host lookup failure for "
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

// An in-process stand-in for a Grimvale game server, for tests: listens on
// 127.0.0.1 at a port of its own choosing, answers each request with the
// handler registered for its path (or the default handler), and records every
// request it got.
//
// Threads: one accept thread; per connection one reader thread (parses and
// records requests as they arrive, so pipelined requests are seen at once) and
// one answering thread (runs the handlers and writes the answers in request
// order). Handlers run on the answering threads, never under the server's
// locks, so a handler may call any method of the server (for instance wait
// for a later request). The destructor stops everything and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GrV/HttpLowlevel.h"

namespace zv::test {

// One request as the server received it.
struct FakeRequest {
  Bytes raw;                   // the bytes of head and body as they came
  Text method;                 // the method word
  Text target;                 // the request target as parsed ("[" "]" percent-encoded)
  Text path;                   // the target's path
  Text query;                  // with its leading "?", or empty
  Headers headers;
  Text body;
  int connection = 0;          // connection number, 1 for the first accepted
  int indexOnConnection = 0;   // 0 for the first request of its connection
  std::chrono::steady_clock::time_point arrived;

  std::optional<Text> header(std::string_view name) const { return findHeader(headers, name); }
  // The body's form pairs (name, value), "+" and %XX decoded.
  FormPairs form() const;
  // The query's pairs, decoded the same way; empty without a query.
  FormPairs queryPairs() const;
};

// How an answer's body is framed.
enum class Framing {
  Length,   // a Content-Length header is added
  Chunked,  // "Transfer-Encoding: chunked" is added, the body sent in chunks
  Close,    // no length; the connection is closed after the body
  AsIs,     // nothing added: the headers and body exactly as given
};

// One canned answer.
struct FakeAnswer {
  int status = 200;
  Text reason = "OK";
  Headers headers;             // written in order, before anything added
  Text body;
  Framing framing = Framing::Length;
  // Chunked: the sizes of the leading chunks (the rest of the body is one more
  // chunk); empty sends the body as one chunk. `chunkExtension` is written
  // after every size (e.g. ";name=value"); `trailers` after the last chunk.
  std::vector<std::size_t> chunkSizes;
  Text chunkExtension;
  Headers trailers;
  // Adds "Connection: close" and closes the connection after the answer.
  bool closeAfter = false;
  // With closeAfter: when another request already waits on the connection,
  // only the first half of the answer goes out and the connection is reset,
  // as a server's kernel does when it closes with input unread.
  bool resetWhenPipelined = false;
  // Closes the connection without answering (and drops later requests on it).
  bool dropConnection = false;
  // Resets the connection (TCP RST) without answering.
  bool resetConnection = false;
  // Sends the answer one byte at a time, this long apart (zero: all at once).
  std::chrono::milliseconds trickle{0};
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // When set, these bytes are sent instead of the built answer.
  std::optional<Bytes> raw;

  static FakeAnswer page(Text body, int status = 200);
  static FakeAnswer redirect(Text location, int status = 302);
  static FakeAnswer notFound();
  // A closed connection, no answer.
  static FakeAnswer drop();
  // A reset connection, no answer.
  static FakeAnswer reset();
  // The raw bytes as they are, nothing added.
  static FakeAnswer rawBytes(Bytes bytes);
  FakeAnswer& withHeader(Text name, Text value);
  FakeAnswer& withCookie(Text setCookieValue);   // a Set-Cookie header
  FakeAnswer& chunked(std::vector<std::size_t> sizes = {}, Text extension = {});
  FakeAnswer& closing();
  // closing(), cut by a reset when another request waits behind it.
  FakeAnswer& closingWithReset();
  FakeAnswer& after(std::chrono::milliseconds wait);
  FakeAnswer& trickling(std::chrono::milliseconds interval);

  // The bytes this answer puts on the wire (without the close it may cause).
  Bytes wireBytes() const;
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

class FakeGameServer {
 public:
  // Starts listening on 127.0.0.1, port 0. Throws std::system_error on failure.
  // Without handlers, every path is answered 404.
  FakeGameServer();
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  Text baseUrl() const;
  Uri baseUri() const;

  // The handler for requests whose path is exactly `path` (no query); replaces
  // any earlier one. Callable at any time from any thread.
  void handle(const Text& path, FakeHandler handler);
  // Always the same answer for `path`.
  void serve(const Text& path, FakeAnswer answer);
  // Removes the handler of `path`.
  void forget(const Text& path);
  // The handler for paths without one of their own.
  void setDefault(FakeHandler handler);

  // Every request so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requestsFor(const Text& path) const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests have arrived; false on timeout.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clearRequests();

  // Connections accepted so far.
  int connectionCount() const;
  // Closes every open connection at once, without a word to the client.
  void dropConnections();
  // Resets every open connection at once (TCP RST), as a restarted server's
  // host does.
  void resetConnections();
  // Closes, without a word to the client, every connection on which nothing
  // has happened for `idle` (no request arriving, none waiting for its
  // answer), as common web servers do with kept-open connections. Zero (the
  // default): never. Applies to the waits that begin after the call.
  void setIdleClose(std::chrono::milliseconds idle);

 private:
  struct Connection;
  void acceptLoop();
  void readLoop(const std::shared_ptr<Connection>& conn);
  void answerLoop(const std::shared_ptr<Connection>& conn);
  FakeHandler handlerFor(const Text& path) const;
  // Waits for the next request's bytes, closing the connection when it stays
  // idle past the idle limit; false when it was closed.
  bool awaitRequest(Connection& conn);
  bool sleepUnlessStopped(std::chrono::milliseconds wait);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<Text, FakeHandler> handlers_;
  FakeHandler defaultHandler_;
  std::vector<FakeRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  int connectionCounter_ = 0;
  std::chrono::milliseconds idleClose_{0};
};

// A port that takes connections into its queue but never accepts or reads
// them: a server that has hung. With `full`, the queue is filled at once, so a
// new connection is never even answered and connecting times out.
class SilentServer {
 public:
  explicit SilentServer(bool full = false);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  Text baseUrl() const;

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
};

// A port that reads its connections as a struggling server does and never
// answers: `chunk` bytes (at least 1) every `interval` (a slow reader), and
// once it has read `hangUpAfter` bytes of a connection (0: never) it closes
// that connection with its input unread, which resets it. Connections are
// served one at a time.
class SlowReader {
 public:
  SlowReader(std::size_t chunk, std::chrono::milliseconds interval, std::size_t hangUpAfter = 0);
  ~SlowReader();
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  // "http://127.0.0.1:<port>/"
  Text baseUrl() const;
  // Connections accepted so far.
  int connections() const;

 private:
  void run();
  // Waits `wait` unless stopped first; false when stopped.
  bool pause(std::chrono::milliseconds wait);

  std::size_t chunk_;
  std::chrono::milliseconds interval_;
  std::size_t hangUpAfter_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  int connections_ = 0;
  int current_ = -1;
  std::thread thread_;
};

}  // namespace zv::test

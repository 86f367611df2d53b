// Pipelined upstream connections.
//
// Threads and what they touch:
// - Callers (any thread) write their requests themselves, one at a time under
//   the state lock, in the order they take it, and later block in the reply
//   cell of their own request. Each request goes on the current connection; a
//   new connection is opened first when the current one is over 60 seconds
//   old, given up or missing, or idle and already closed by the server (a poll
//   that does not wait tells). Writing puts the request on the connection's
//   response queue. Writing on the caller's thread spares every request a
//   thread hand-over before it goes out.
// - The reader (one per TCP connection) takes the requests of its response
//   queue in write order, reads one answer for each and fills its reply cell.
//   Ordinary answers are delivered without the state lock, so a caller that is
//   busy writing never holds up the answers that make room for its writes.
//   Everything that ends a connection is handled by its reader under the state
//   lock: a "Connection: close" answer, an end of stream or reset, a broken
//   answer, the answer deadline. The reader then gives the connection up and
//   writes the requests still waiting on it again, in order, on a new one.
//   A write that fails because the server went away leaves the request on the
//   response queue as if written, so the reader sends it again with the others,
//   in order; a write the server does not take in time fails its request.
//
// Every request ends with exactly one outcome. A replaced connection gets an
// end marker on its response queue behind the last request written on it; its
// reader delivers everything before the marker, then closes the connection and
// stops. A reply cell that is dropped unfilled (a path that forgot it) fails
// its request rather than leaving the caller waiting.
#include "GrV/Network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "GrV/Util.h"
#include "GrV/Workers.h"
#include "Settings.h"

namespace zv {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Connections older than this at the time of a write are replaced.
constexpr auto kConnectionMaxAge = std::chrono::seconds(settings::kUpstreamMaxAgeSeconds);

// How often one request is written again after its connection ended before
// any byte of its answer arrived.
constexpr int kMaxResends = 1;

// A one-slot cell filled once with an answer or a failure message.
class ReplyCell {
 public:
  // Fills the cell unless it is full already; false when it was.
  bool fill(UpstreamAnswerPtr answer, Text failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filled_) return false;
      answer_ = std::move(answer);
      failure_ = std::move(failure);
      filled_ = true;
    }
    ready_.notify_all();
    return true;
  }

  // Blocks until the cell is filled.
  UpstreamAnswerPtr wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return filled_; });
    if (!answer_) throw NetworkError(failure_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool filled_ = false;
  UpstreamAnswerPtr answer_;
  Text failure_;
};

// The request side's hold on a reply cell. Move-only; dropping it unfilled
// fails the request.
class ReplyHandle {
 public:
  explicit ReplyHandle(std::shared_ptr<ReplyCell> cell) : cell_(std::move(cell)) {}
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&& other) noexcept {
    if (this != &other) {
      dropUnfilled();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~ReplyHandle() { dropUnfilled(); }

  void answer(UpstreamAnswer answer) {
    if (cell_) cell_->fill(std::make_shared<const UpstreamAnswer>(std::move(answer)), {});
  }
  void fail(const Text& message) {
    if (cell_) cell_->fill(nullptr, message.empty() ? Text("upstream request failed") : message);
  }

 private:
  void dropUnfilled() {
    if (cell_) cell_->fill(nullptr, "upstream request dropped");
  }
  std::shared_ptr<ReplyCell> cell_;
};

// One queued request: (URI, request, reply cell), and how often it was written
// again after an unannounced end of its connection.
struct Pending {
  Uri uri;
  HttpRequest request;
  ReplyHandle reply;
  int resends = 0;
};

// An entry of a response queue; absent is the end marker (nothing more will
// be written on the connection).
using ResponseEntry = std::optional<Pending>;

// What reading one answer gave.
struct ReadOutcome {
  std::optional<UpstreamAnswer> answer;
  Text failure;
  // The connection ended (end of stream, reset) before any byte of the answer
  // arrived: the server never began it, so the request may go out again.
  bool endedBeforeAnswer = false;
};

}  // namespace

// One TCP connection of a channel with its response queue and reader thread.
struct TcpConnection {
  HttpStreamPtr stream;
  Channel<ResponseEntry> responses;
  std::thread reader;
  std::atomic<bool> finished{false};
  // Requests put on the response queue whose answers are not delivered yet.
  // Zero means the reader is not reading the socket.
  std::atomic<int> due{0};
  // Under the state lock: nothing more is written on it.
  bool givenUp = false;
};
using TcpConnectionPtr = std::shared_ptr<TcpConnection>;

struct UpstreamChannel::Impl {
  Text serverUrl;
  ChannelClock clock;
  UpstreamLimits limits;

  std::atomic<bool> stopping{false};

  // The connection state: the current connection (null only before the first)
  // and when it was opened.
  std::mutex stateMutex;
  TcpConnectionPtr current;
  SteadyTime openedAt;

  // Every connection whose reader may still run, for shutdown and for joining
  // the readers that have ended.
  mutable std::mutex registryMutex;
  std::list<TcpConnectionPtr> connections;
  int opened = 0;

  SteadyTime now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  // Opens a TCP connection to the server and starts its reader. Throws.
  TcpConnectionPtr openConnection();
  void registerConnection(const TcpConnectionPtr& conn);
  bool needsReplacing(SteadyTime time) const;
  void writeOn(TcpConnection& conn, Pending& pending);
  void dispatch(Pending pending);
  void readLoop(const TcpConnectionPtr& conn);
  void endConnection(const TcpConnectionPtr& conn, std::optional<Pending> head,
                     const ReadOutcome& outcome);
  void resendOnNewConnection(const TcpConnectionPtr& conn, std::vector<Pending> again,
                             const Text& why);
  void shutdown();
};

namespace {

// "60 seconds", "0.3 seconds".
Text secondsText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g seconds", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

Text describeReadError(const ReadError& error, std::chrono::milliseconds answerTimeout) {
  if (error.isTimeout()) {
    return "no complete answer from the game server within " + secondsText(answerTimeout);
  }
  switch (error.kind) {
    case ReadError::Kind::Closed:
      return "upstream connection closed by the server";
    case ReadError::Kind::Reset:
      return "upstream connection reset by the server";
    case ReadError::Kind::Misc:  // a socket failure, not the parser's
      return "upstream read failed: " + error.text;
    case ReadError::Kind::Parse:
      break;
  }
  // The parser's own complaint is not passed on.
  return "invalid answer from the game server";
}

// Reads one answer for the request within the answer limit.
ReadOutcome readAnswer(HttpStream& stream, const Pending& pending,
                       std::chrono::milliseconds answerTimeout) {
  const std::uint64_t startedAt = stream.bytesReceived() - stream.bufferedBytes();
  if (answerTimeout.count() > 0) {
    stream.setReadDeadline(std::chrono::steady_clock::now() + answerTimeout);
  }
  ReadOutcome outcome;
  std::optional<ReadError> error;
  try {
    ReadResult<ResponseHead> head = readResponseHead(stream);
    ReadResult<HttpResponse> response =
        switchResponse(stream, /*bodySent=*/true, std::move(head), pending.request);
    if (response) {
      outcome.answer = UpstreamAnswer{pending.uri, std::move(response.value())};
    } else {
      error = response.error();
    }
  } catch (const ReadErrorException& e) {
    error = e.error;
  } catch (const std::exception& e) {
    outcome.failure = Text("upstream read failed: ") + e.what();
  }
  stream.setReadDeadline(std::nullopt);
  if (error) {
    outcome.failure = describeReadError(*error, answerTimeout);
    const bool ended = error->kind == ReadError::Kind::Closed || error->kind == ReadError::Kind::Reset;
    outcome.endedBeforeAnswer = ended && stream.bytesReceived() == startedAt;
  }
  return outcome;
}

bool announcesClose(const HttpResponse& response) {
  std::optional<Text> value = findHeader(response.headers, "Connection");
  return value && *value == "close";
}

bool isWriteTimeout(const std::system_error& e) { return e.code().value() == ETIMEDOUT; }

}  // namespace

TcpConnectionPtr UpstreamChannel::Impl::openConnection() {
  auto conn = std::make_shared<TcpConnection>();
  conn->stream = openTCPConnection(serverUrl, limits);
  conn->reader = std::thread([this, conn] {
    nameThread("upstream read");
    readLoop(conn);
  });
  registerConnection(conn);
  return conn;
}

void UpstreamChannel::Impl::registerConnection(const TcpConnectionPtr& conn) {
  std::vector<TcpConnectionPtr> ended;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished.load()) {
        ended.push_back(*it);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    connections.push_back(conn);
    ++opened;
    // A connection opened while the channel shuts down must not outlive it.
    if (stopping.load()) conn->stream->close();
  }
  for (const TcpConnectionPtr& old : ended) {
    if (old->reader.joinable()) old->reader.join();
  }
}

// Under the state lock.
bool UpstreamChannel::Impl::needsReplacing(SteadyTime time) const {
  if (!current || current->givenUp || time - openedAt > kConnectionMaxAge) return true;
  // Nothing is due, so the reader is not reading: the socket may be checked.
  // A server that closed the idle connection is found here, not by a failed write.
  return current->due.load() == 0 && !current->stream->quietAndOpen();
}

// Under the state lock: writes the request on the connection and puts it on the
// connection's response queue. A write that fails because the server went away
// still queues the request: the reader finds the connection ended and writes it
// again with everything else waiting there, in order. A write the server does
// not take in time gives the connection up and throws.
void UpstreamChannel::Impl::writeOn(TcpConnection& conn, Pending& pending) {
  try {
    writeRequest(*conn.stream, pending.request);
  } catch (const std::system_error& e) {
    if (isWriteTimeout(e)) {
      conn.givenUp = true;
      conn.stream->close();
      throw NetworkError("the game server did not take the request within " +
                         secondsText(limits.write));
    }
  }
  conn.due.fetch_add(1);
  conn.responses.put(std::move(pending));
}

// Writes the request on the current connection, replacing that first when it
// needs it; a failure goes to the request's reply.
void UpstreamChannel::Impl::dispatch(Pending pending) {
  if (stopping.load()) {
    pending.reply.fail("upstream connection channel closed");
    return;
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  try {
    SteadyTime time = now();
    if (needsReplacing(time)) {
      TcpConnectionPtr fresh = openConnection();
      // The old connection's reader delivers what is due on it, then ends.
      if (current) current->responses.put(std::nullopt);
      current = std::move(fresh);
      openedAt = time;
    }
    writeOn(*current, pending);
  } catch (const std::exception& e) {
    printLine(Text("connchan error: ") + e.what());
    pending.reply.fail(e.what());
  }
}

void UpstreamChannel::Impl::readLoop(const TcpConnectionPtr& conn) {
  for (;;) {
    ResponseEntry entry = conn->responses.take();
    if (!entry) break;  // replaced and drained
    ReadOutcome outcome = readAnswer(*conn->stream, *entry, limits.answer);
    if (outcome.answer && !announcesClose(outcome.answer->response)) {
      entry->reply.answer(std::move(*outcome.answer));
      conn->due.fetch_sub(1);
      continue;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    if (outcome.answer) {
      entry->reply.answer(std::move(*outcome.answer));
      endConnection(conn, std::nullopt, outcome);
    } else {
      endConnection(conn, std::move(entry), outcome);
    }
    break;
  }
  conn->stream->close();
  conn->finished.store(true);
}

// Under the state lock, when `conn` can carry no more answers: after a "close"
// answer (no `head`), or after `head`'s answer could not be read. The
// connection is given up; the requests still waiting on it are written again,
// in order, on a new connection. After an end before any byte of the answer,
// `head` goes first, and each request goes again at most kMaxResends times;
// otherwise `head` fails.
void UpstreamChannel::Impl::endConnection(const TcpConnectionPtr& conn, std::optional<Pending> head,
                                          const ReadOutcome& outcome) {
  conn->givenUp = true;
  conn->stream->close();
  const bool countResends = head && outcome.endedBeforeAnswer;
  std::vector<Pending> again;
  auto goAgain = [&](Pending pending) {
    if (countResends && pending.resends >= kMaxResends) {
      pending.reply.fail(outcome.failure);
      return;
    }
    if (countResends) ++pending.resends;
    again.push_back(std::move(pending));
  };
  if (head) {
    if (outcome.endedBeforeAnswer) {
      goAgain(std::move(*head));
    } else {
      head->reply.fail(outcome.failure);
    }
  }
  while (std::optional<ResponseEntry> entry = conn->responses.tryTake()) {
    if (!*entry) break;  // the end marker of a replaced connection
    goAgain(std::move(**entry));
  }
  resendOnNewConnection(conn, std::move(again),
                        head ? outcome.failure : Text("upstream connection closed by the server"));
}

// Under the state lock. The new connection becomes current only when `conn`
// was; otherwise it serves just these requests and is released. With nothing
// to write, no connection is opened here: the next request replaces a given-up
// connection. When the new connection cannot be opened
// the requests fail.
void UpstreamChannel::Impl::resendOnNewConnection(const TcpConnectionPtr& conn,
                                                  std::vector<Pending> again, const Text& why) {
  if (again.empty()) return;
  const bool wasCurrent = current == conn;
  TcpConnectionPtr fresh;
  SteadyTime time = now();
  try {
    if (stopping.load()) throw NetworkError("upstream connection channel closed");
    fresh = openConnection();
  } catch (const std::exception& e) {
    Text message = why + "; reopening failed: " + e.what();
    for (Pending& pending : again) pending.reply.fail(message);
    return;
  }
  for (Pending& pending : again) {
    try {
      writeOn(*fresh, pending);
    } catch (const std::exception& e) {
      pending.reply.fail(e.what());
    }
  }
  if (wasCurrent) {
    current = fresh;
    openedAt = time;
  } else {
    fresh->responses.put(std::nullopt);
  }
}

void UpstreamChannel::Impl::shutdown() {
  stopping.store(true);
  // Closing the streams wakes every reader blocked in a read; what it was
  // doing fails. No caller writes any more: they all let go of the channel.
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const TcpConnectionPtr& conn : connections) conn->stream->close();
  }
  // Nothing is written any more: end every response queue and join the
  // readers. A reader busy reopening may register one more connection
  // meanwhile (closed at once); the next round takes it.
  for (;;) {
    std::list<TcpConnectionPtr> batch;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      batch.swap(connections);
    }
    if (batch.empty()) break;
    for (const TcpConnectionPtr& conn : batch) conn->responses.put(std::nullopt);
    for (const TcpConnectionPtr& conn : batch) {
      if (conn->reader.joinable()) conn->reader.join();
    }
  }
  current = nullptr;
}

UpstreamChannel::UpstreamChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UpstreamChannel::~UpstreamChannel() { impl_->shutdown(); }

const Text& UpstreamChannel::serverUrl() const { return impl_->serverUrl; }

int UpstreamChannel::connectionsOpened() const {
  std::lock_guard<std::mutex> lock(impl_->registryMutex);
  return impl_->opened;
}

int UpstreamChannel::liveReaders() const {
  std::lock_guard<std::mutex> lock(impl_->registryMutex);
  int live = 0;
  for (const TcpConnectionPtr& conn : impl_->connections) {
    if (!conn->finished.load()) ++live;
  }
  return live;
}

ConnChan connchan(const Text& serverUrl, ChannelOptions options) {
  auto impl = std::make_shared<UpstreamChannel::Impl>();
  impl->serverUrl = serverUrl;
  impl->clock = std::move(options.clock);
  impl->limits = options.limits;
  // The channel object owns the threads from here on: a failure below shuts
  // them down again.
  auto channel = std::make_shared<UpstreamChannel>(impl);
  {
    std::lock_guard<std::mutex> lock(impl->stateMutex);
    SteadyTime time = impl->now();
    impl->current = impl->openConnection();
    impl->openedAt = time;
  }
  return channel;
}

AnswerWait queueRequest(const ConnChan& channel, std::pair<Uri, HttpRequest> request) {
  auto cell = std::make_shared<ReplyCell>();
  channel->impl_->dispatch(
      Pending{std::move(request.first), std::move(request.second), ReplyHandle(cell)});
  return [cell] { return cell->wait(); };
}

int tcpSocket() {
  // The protocol number is fixed; looking it up in the protocol database would
  // need a file descriptor of its own and hide the real failure when the
  // process has none left.
  int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "setsockopt SO_KEEPALIVE");
  }
  return fd;
}

namespace {

// The IPv4 address of the host: a dotted address as it stands, else the first
// address the name resolves to.
in_addr resolveHost(const Text& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (found) ::freeaddrinfo(found);
    throw NetworkError("openTCPConnection: host lookup failure for " + showValue(host));
  }
  if (!found) throw NetworkError("openTCPConnection: no addresses in host entry for " + showValue(host));
  address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

HttpStreamPtr openTCPConnection(const Text& url, const UpstreamLimits& limits) {
  Uri uri = Uri::parse(url);
  Text host = uri.host();
  if (!uri.isAbsolute() || host.empty()) {
    throw std::invalid_argument("openTCPConnection: no host in " + showValue(url));
  }
  int port = uri.port().value_or(80);
  int fd = tcpSocket();
  try {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr = resolveHost(host);
    try {
      connectSocket(fd, address, limits.connect);
      setNoDelay(fd);
    } catch (const std::system_error& e) {
      throw NetworkError("openTCPConnection: connect to " + showValue(host) + " port " +
                         std::to_string(port) + ": " + std::strerror(e.code().value()));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  auto stream = std::make_shared<HttpStream>(fd);
  stream->setWriteTimeout(limits.write);
  stream->setQuickAck(true);
  return stream;
}

}  // namespace zv

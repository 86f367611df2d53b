// Pipelined upstream connections.
//
// Threads and what they touch:
// - Callers put requests on the channel's queue (any thread) and later block in
//   the reply cell of their own request.
// - The dispatcher (one per channel) takes requests in queue order and, under
//   the state lock, writes each one on the current connection, opening a new
//   connection first when the current one is over 60 seconds old (or missing,
//   after a failed reopen). Writing puts the request on the connection's
//   response queue.
// - The reader (one per TCP connection) takes the requests of its response
//   queue in write order, reads one answer for each and fills its reply cell.
//   Ordinary answers are delivered without the state lock, so a dispatcher that
//   is busy writing never holds up the answers that make room for its writes.
//   A "Connection: close" answer is handled under the state lock: the requests
//   still waiting on the connection are written again, in order, on a new one.
//   A server that goes quiet past the read timeout gets its connection
//   abandoned: its late answer must not be read as the next request's, so the
//   reader closes it and fails what waits on it; the dispatcher opens a new one.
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
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "GrV/Util.h"
#include "Settings.h"

namespace zv {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Connections older than this at the time of a write are replaced.
constexpr auto kConnectionMaxAge = std::chrono::seconds(settings::kUpstreamMaxAgeSeconds);

// A one-slot cell filled once with an answer or a failure message.
class ReplyCell {
 public:
  // Fills the cell unless it is full already; false when it was.
  bool fill(UpstreamAnswerPtr answer, Text failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filled_) return false;
      filled_ = true;
      answer_ = std::move(answer);
      failure_ = std::move(failure);
    }
    ready_.notify_all();
    return true;
  }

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

// One queued request: (URI, request, reply cell).
struct Pending {
  Uri uri;
  HttpRequest request;
  ReplyHandle reply;
};

// An entry of a response queue; absent is the end marker (nothing more will
// be written on the connection).
using ResponseEntry = std::optional<Pending>;

}  // namespace

// One TCP connection of a channel with its response queue and reader thread.
struct TcpConnection {
  HttpStreamPtr stream;
  Channel<ResponseEntry> responses;
  std::thread reader;
  std::atomic<bool> finished{false};
  // Set by the reader after a read timeout: the late answer would be taken for
  // the next request's, so the connection is closed and never written again.
  std::atomic<bool> abandoned{false};
};
using TcpConnectionPtr = std::shared_ptr<TcpConnection>;

struct UpstreamChannel::Impl {
  Text serverUrl;
  ChannelClock clock;
  std::chrono::milliseconds readTimeout{0};

  // Requests waiting for the dispatcher; absent stops it.
  Channel<std::optional<Pending>> queue;
  std::thread dispatcher;
  std::atomic<bool> stopping{false};

  // The connection state: the current connection (null after a failed reopen)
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
  void dispatchLoop();
  void readLoop(const TcpConnectionPtr& conn);
  void handleClose(const TcpConnectionPtr& conn);
  void shutdown();
};

namespace {

// Writes the request on the connection and puts it on its response queue.
// Throws the write failure; the request is then still the caller's.
void sendOn(TcpConnection& conn, Pending& pending) {
  writeRequest(*conn.stream, pending.request);
  conn.responses.put(std::move(pending));
}

Text describeReadError(const ReadError& error) {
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

// Reads one answer for the request; absent with the failure text when it
// cannot be read. `timedOut` tells that the server went quiet mid-answer.
std::optional<UpstreamAnswer> readAnswer(HttpStream& stream, const Pending& pending,
                                         Text& failure, bool& timedOut) {
  timedOut = false;
  try {
    ReadResult<ResponseHead> head = readResponseHead(stream);
    ReadResult<HttpResponse> response =
        switchResponse(stream, /*bodySent=*/true, std::move(head), pending.request);
    if (!response) {
      timedOut = response.error().isTimeout();
      failure = describeReadError(response.error());
      return std::nullopt;
    }
    return UpstreamAnswer{pending.uri, std::move(response.value())};
  } catch (const ReadErrorException& e) {
    timedOut = e.error.isTimeout();
    failure = describeReadError(e.error);
  } catch (const std::exception& e) {
    failure = Text("upstream read failed: ") + e.what();
  }
  return std::nullopt;
}

bool announcesClose(const HttpResponse& response) {
  std::optional<Text> value = findHeader(response.headers, "Connection");
  return value && *value == "close";
}

}  // namespace

TcpConnectionPtr UpstreamChannel::Impl::openConnection() {
  auto conn = std::make_shared<TcpConnection>();
  conn->stream = openTCPConnection(serverUrl);
  conn->stream->setReadTimeout(readTimeout);
  conn->reader = std::thread([this, conn] { readLoop(conn); });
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

void UpstreamChannel::Impl::dispatchLoop() {
  for (;;) {
    std::optional<Pending> next = queue.take();
    if (!next) return;
    if (stopping.load()) {
      next->reply.fail("upstream connection channel closed");
      continue;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    try {
      SteadyTime time = now();
      if (!current || current->abandoned.load() || time - openedAt > kConnectionMaxAge) {
        TcpConnectionPtr fresh = openConnection();
        // The old connection's reader delivers what is due on it, then ends.
        if (current) current->responses.put(std::nullopt);
        current = std::move(fresh);
        openedAt = time;
      }
      sendOn(*current, *next);
    } catch (const std::exception& e) {
      printLine(Text("connchan error: ") + e.what());
      next->reply.fail(e.what());
    }
  }
}

void UpstreamChannel::Impl::readLoop(const TcpConnectionPtr& conn) {
  for (;;) {
    ResponseEntry entry = conn->responses.take();
    if (!entry) break;  // replaced and drained
    if (conn->abandoned.load()) {
      entry->reply.fail("upstream connection abandoned after a read timeout");
      continue;
    }
    Text failure;
    bool timedOut = false;
    std::optional<UpstreamAnswer> answer = readAnswer(*conn->stream, *entry, failure, timedOut);
    if (!answer) {
      if (timedOut) {
        conn->abandoned.store(true);
        conn->stream->close();
      }
      entry->reply.fail(failure);
      continue;
    }
    if (!announcesClose(answer->response)) {
      entry->reply.answer(std::move(*answer));
      continue;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    entry->reply.answer(std::move(*answer));
    handleClose(conn);
    break;
  }
  conn->stream->close();
  conn->finished.store(true);
}

// Under the state lock, after a "close" answer on `conn`: the requests written
// after it go out again, in order, on a new connection. The new connection
// becomes current only when `conn` was; otherwise it serves just these and is
// released. When the new connection cannot be opened they fail.
void UpstreamChannel::Impl::handleClose(const TcpConnectionPtr& conn) {
  std::vector<Pending> waiting;
  while (std::optional<ResponseEntry> entry = conn->responses.tryTake()) {
    if (!*entry) break;  // the end marker of a replaced connection
    waiting.push_back(std::move(**entry));
  }
  const bool wasCurrent = current == conn;
  if (!wasCurrent && waiting.empty()) return;

  TcpConnectionPtr fresh;
  SteadyTime time = now();
  try {
    if (stopping.load()) throw NetworkError("upstream connection channel closed");
    fresh = openConnection();
  } catch (const std::exception& e) {
    Text message = Text("upstream connection closed by the server; reopening failed: ") + e.what();
    for (Pending& pending : waiting) pending.reply.fail(message);
    // The dispatcher opens a connection for the next request.
    if (wasCurrent) current = nullptr;
    return;
  }
  for (Pending& pending : waiting) {
    try {
      sendOn(*fresh, pending);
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
  // Closing the streams wakes a dispatcher blocked in a write and every reader
  // blocked in a read; what they were doing fails.
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const TcpConnectionPtr& conn : connections) conn->stream->close();
  }
  queue.put(std::nullopt);
  if (dispatcher.joinable()) dispatcher.join();
  // Nothing is written any more: end every response queue and join the
  // readers. A reader busy reopening after a "close" may register one more
  // connection meanwhile (closed at once); the next round takes it.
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
  impl->readTimeout = options.readTimeout;
  // The channel object owns the threads from here on: a failure below shuts
  // them down again.
  auto channel = std::make_shared<UpstreamChannel>(impl);
  {
    std::lock_guard<std::mutex> lock(impl->stateMutex);
    SteadyTime time = impl->now();
    impl->current = impl->openConnection();
    impl->openedAt = time;
  }
  impl->dispatcher = std::thread([raw = impl.get()] { raw->dispatchLoop(); });
  return channel;
}

AnswerWait queueRequest(const ConnChan& channel, std::pair<Uri, HttpRequest> request) {
  auto cell = std::make_shared<ReplyCell>();
  channel->impl_->queue.put(
      Pending{std::move(request.first), std::move(request.second), ReplyHandle(cell)});
  return [cell] { return cell->wait(); };
}

int tcpSocket() {
  struct protoent entry {};
  struct protoent* found = nullptr;
  char buffer[1024];
  if (getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    throw std::system_error(ENOENT, std::generic_category(), "getprotobyname: tcp");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, found->p_proto);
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

HttpStreamPtr openTCPConnection(const Text& url) {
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
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw NetworkError("openTCPConnection: connect to " + showValue(host) + " port " +
                         std::to_string(port) + ": " + std::strerror(errno));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::make_shared<HttpStream>(fd);
}

}  // namespace zv

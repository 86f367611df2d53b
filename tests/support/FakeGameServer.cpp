// The fake game server: accept loop, per-connection reader and answerer, and
// the canned answers' wire form.
#include "support/FakeGameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "GrV/Channel.h"
#include "GrV/Util.h"

namespace zv::test {

// ------------------------------------------------------------- requests --

FormPairs FakeRequest::form() const { return formDecode(body); }

// The guard matters because substr(1), which cuts the leading "?", throws std::out_of_range on an
// empty view. "?a=1&b=2" is decoded as "a=1&b=2".
FormPairs FakeRequest::queryPairs() const {
  if (query.empty()) return {};
  return formDecode(std::string_view(query).substr(1));
}

// -------------------------------------------------------------- answers --

FakeAnswer FakeAnswer::page(Text body, int status) {
  FakeAnswer answer;
  answer.status = status;
  // Other statuses get an empty reason, so a 500 page starts with "HTTP/1.1 500 " and nothing
  // after the space; notFound() fills in its own.
  answer.reason = status == 200 ? "OK" : "";
  answer.headers = {{"Content-Type", "text/html; charset=UTF-8"}};
  answer.body = std::move(body);
  return answer;
}

FakeAnswer FakeAnswer::redirect(Text location, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.reason = "Found";
  answer.headers = {{"Location", std::move(location)}};
  return answer;
}

FakeAnswer FakeAnswer::notFound() {
  FakeAnswer answer = page("<html><body>Not found</body></html>", 404);
  answer.reason = "Not Found";
  return answer;
}

FakeAnswer FakeAnswer::drop() {
  FakeAnswer answer;
  answer.dropConnection = true;
  return answer;
}

FakeAnswer FakeAnswer::reset() {
  FakeAnswer answer;
  answer.resetConnection = true;
  return answer;
}

// Only the bytes are replaced: delay, trickle and closeAfter still apply. The framing stays
// Length, so the connection is kept open afterwards unless closing() is added.
FakeAnswer FakeAnswer::rawBytes(Bytes bytes) {
  FakeAnswer answer;
  answer.raw = std::move(bytes);
  return answer;
}

FakeAnswer& FakeAnswer::trickling(std::chrono::milliseconds interval) {
  trickle = interval;
  return *this;
}

// Appends and never replaces, so calling it twice with one name sends two header lines, as several
// cookies need.
FakeAnswer& FakeAnswer::withHeader(Text name, Text value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeAnswer& FakeAnswer::withCookie(Text setCookieValue) {
  return withHeader("Set-Cookie", std::move(setCookieValue));
}

FakeAnswer& FakeAnswer::chunked(std::vector<std::size_t> sizes, Text extension) {
  framing = Framing::Chunked;
  chunkSizes = std::move(sizes);
  chunkExtension = std::move(extension);
  return *this;
}

FakeAnswer& FakeAnswer::closing() {
  closeAfter = true;
  return *this;
}

// Sets both flags because answerLoop looks at resetWhenPipelined only together with closeAfter.
// With no request waiting behind it, the answer goes out whole and the connection closes normally.
FakeAnswer& FakeAnswer::closingWithReset() {
  closeAfter = true;
  resetWhenPipelined = true;
  return *this;
}

FakeAnswer& FakeAnswer::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

Bytes FakeAnswer::wireBytes() const {
  if (raw) return *raw;
  Bytes payload = toWireBytes(body);
  char status[16];
  std::snprintf(status, sizeof status, "%03d", this->status);
  Text head = "HTTP/1.1 " + Text(status) + " " + reason + "\r\n";
  Headers all = headers;
  if (closeAfter) all.emplace_back("Connection", "close");
  // The length is taken from the converted payload, not from body, because the client counts the
  // bytes on the wire.
  if (framing == Framing::Length) all.emplace_back("Content-Length", std::to_string(payload.size()));
  if (framing == Framing::Chunked) all.emplace_back("Transfer-Encoding", "chunked");
  for (const auto& [name, value] : all) head += name + ": " + value + "\r\n";
  head += "\r\n";
  Bytes out = toWireBytes(head);
  if (framing != Framing::Chunked) return out + payload;

  // One chunk is the size in hex, the extension, CRLF, the data, CRLF. 26 bytes of data are
  // announced as "1a".
  auto appendChunk = [&](std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    out += size + toWireBytes(chunkExtension) + "\r\n";
    out += data;
    out += "\r\n";
  };
  std::size_t pos = 0;
  // With a 10-byte body, sizes {4, 0, 20} give chunks of 4 and 6: the 20 is cut to what is left.
  // Sizes {4, 3} give 4 and 3, and the remaining 3 bytes follow as one more chunk after the loop.
  for (std::size_t size : chunkSizes) {
    if (pos >= payload.size()) break;
    size = std::min(size, payload.size() - pos);
    // A chunk of size 0 marks the end of the body, so writing one here would cut the answer short.
    if (size == 0) continue;
    appendChunk(std::string_view(payload).substr(pos, size));
    pos += size;
  }
  if (pos < payload.size()) appendChunk(std::string_view(payload).substr(pos));
  // The last chunk, the trailers and an empty line end the body. An empty body consists of this
  // part alone.
  out += "0" + toWireBytes(chunkExtension) + "\r\n";
  for (const auto& [name, value] : trailers) out += toWireBytes(name + ": " + value + "\r\n");
  out += "\r\n";
  return out;
}

// --------------------------------------------------------------- server --

namespace {
// A socket listening on 127.0.0.1 at a port of the system's choosing, with
// `backlog`; sets `port`. Throws std::system_error naming `what`.
int listenOnLoopback(int backlog, int& port, const char* what) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0 from the zero initialisation, which makes bind pick a free one; getsockname
  // then reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(fd, backlog) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), what);
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Ends the connection with a TCP RST: no lingering, and disconnecting the
// socket (the descriptor stays with its stream).
void resetSocket(HttpStream& stream) {
  // Lingering switched on with a timeout of zero makes the kernel discard unsent output and send
  // RST instead of the usual FIN.
  linger noLinger{1, 0};
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  (void)::connect(stream.fd(), &unspecified, sizeof unspecified);
  stream.close();
}
}  // namespace

// What the two threads of a connection share. The reader puts requests into pending and the
// answerer takes them out; unanswered tells the reader whether the connection is really idle, and
// the answerer whether another request waits behind the current one. Entries stay in connections_
// after the connection ends, until the server's destructor joins their threads.
struct FakeGameServer::Connection {
  int number = 0;
  HttpStreamPtr stream;
  // Requests read and not answered yet.
  std::atomic<int> unanswered{0};
  // Parsed requests waiting for their answer; absent ends the answerer.
  Channel<std::optional<FakeRequest>> pending;
  std::thread reader;
  std::thread answerer;
};

// The socket listens before the thread starts, so a client may connect as soon as the constructor
// returns; the kernel queues it until accept runs.
FakeGameServer::FakeGameServer() {
  listenFd_ = listenOnLoopback(64, port_, "fake server listen");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeGameServer::~FakeGameServer() {
  {
    // Set under the lock so that a thread in sleepUnlessStopped cannot miss the change between
    // testing stopping_ and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  // Must come before the list is taken: once the accept thread is gone, no connection can be added
  // that nobody would join.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is moved out so that the joins below run without mutex_. The readers and answerers
    // take that lock themselves, and joining them while holding it would deadlock.
    connections.swap(connections_);
  }
  for (auto& conn : connections) {
    conn->stream->close();
    // Wakes an answerer that is blocked in take(). The reader puts its own end mark as well; the
    // one left over is never taken.
    conn->pending.put(std::nullopt);
    conn->reader.join();
    conn->answerer.join();
  }
}

Text FakeGameServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

Uri FakeGameServer::baseUri() const { return Uri::parse(baseUrl()); }

void FakeGameServer::handle(const Text& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void FakeGameServer::serve(const Text& path, FakeAnswer answer) {
  // Each request gets a fresh copy of the answer, so its delay, trickle and closing flags apply
  // every time.
  handle(path, [answer = std::move(answer)](const FakeRequest&) { return answer; });
}

void FakeGameServer::forget(const Text& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(path);
}

void FakeGameServer::setDefault(FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultHandler_ = std::move(handler);
}

// Returns a copy, so the handler runs without the lock and survives a handle() or forget() made
// meanwhile. The result is empty when neither a handler for the path nor a default is set;
// answerLoop turns that into a 404.
FakeHandler FakeGameServer::handlerFor(const Text& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(path);
  if (it != handlers_.end()) return it->second;
  return defaultHandler_;
}

std::vector<FakeRequest> FakeGameServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeGameServer::requestsFor(const Text& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FakeRequest> found;
  for (const auto& request : requests_) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

std::size_t FakeGameServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool FakeGameServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the requests now in the list, so after clearRequests() the count starts again from
  // zero.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeGameServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

int FakeGameServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts accepted connections and does not go down when one closes, so a test can tell a reused
  // connection from a new one.
  return connectionCounter_;
}

void FakeGameServer::dropConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& conn : connections_) conn->stream->close();
}

void FakeGameServer::resetConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& conn : connections_) {
    if (!conn->stream->isClosed()) resetSocket(*conn->stream);
  }
}

void FakeGameServer::setIdleClose(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idleClose_ = idle;
}

bool FakeGameServer::awaitRequest(Connection& conn) {
  for (;;) {
    std::chrono::milliseconds idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = idleClose_;
    }
    // Reading one request may already have pulled bytes of the next into the stream's buffer. poll
    // sees only the socket and would call such a connection idle.
    if (idle.count() <= 0 || conn.stream->bufferedBytes() > 0) return true;
    pollfd entry{conn.stream->fd(), POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(idle.count()));
    if (ready != 0) return true;  // bytes, end of stream or an error: the read tells
    // Starts another full idle period, with the limit read afresh.
    if (conn.unanswered.load() > 0) continue;  // busy answering, not idle
    conn.stream->close();
    return false;
  }
}

bool FakeGameServer::sleepUnlessStopped(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the whole wait has passed, false when the server is stopping. changed_ is also
  // notified for each request that arrives; the predicate makes the wait go on after those
  // wake-ups.
  return !changed_.wait_for(lock, wait, [this] { return stopping_; });
}

void FakeGameServer::acceptLoop() {
  for (;;) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    auto conn = std::make_shared<Connection>();
    conn->stream = std::make_shared<HttpStream>(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;  // the stream closes the socket
    conn->number = ++connectionCounter_;
    connections_.push_back(conn);
    // Both threads hold their own shared pointer, so the Connection lives at least as long as
    // either of them runs.
    conn->reader = std::thread([this, conn] { readLoop(conn); });
    conn->answerer = std::thread([this, conn] { answerLoop(conn); });
  }
}

void FakeGameServer::readLoop(const std::shared_ptr<Connection>& conn) {
  for (int index = 0;; ++index) {
    if (!awaitRequest(*conn)) break;
    Bytes raw;
    // The stream copies what it reads into raw while the request is parsed. The capture is
    // switched off right after, before raw is moved away or goes out of scope.
    conn->stream->setCapture(&raw);
    auto request = receiveHTTP(*conn->stream);
    conn->stream->setCapture(nullptr);
    if (!request) break;
    FakeRequest record;
    record.raw = std::move(raw);
    record.method = request->methodWord();
    record.target = request->uri.str();
    record.path = request->uri.path();
    record.query = request->uri.query();
    record.headers = std::move(request->headers);
    record.body = std::move(request->body);
    record.connection = conn->number;
    record.indexOnConnection = index;
    record.arrived = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before it is handed to the answerer, so a handler, or a client that has its
      // answer, finds the request already in the list.
      requests_.push_back(record);
    }
    changed_.notify_all();
    // Raised before the put: the answerer could otherwise finish the request and lower the count
    // first, or overlook a request waiting behind the current one.
    conn->unanswered.fetch_add(1);
    conn->pending.put(std::move(record));
  }
  conn->pending.put(std::nullopt);
}

void FakeGameServer::answerLoop(const std::shared_ptr<Connection>& conn) {
  for (;;) {
    std::optional<FakeRequest> request = conn->pending.take();
    if (!request) break;
    FakeHandler handler = handlerFor(request->path);
    FakeAnswer answer;
    // An exception leaving a thread's function would end the whole test program, so a failing
    // handler becomes a 500 page carrying its message.
    try {
      answer = handler ? handler(*request) : FakeAnswer::notFound();
    } catch (const std::exception& e) {
      answer = FakeAnswer::page(Text("fake handler failed: ") + e.what(), 500);
    }
    // The delay comes before the drop and reset checks, so it postpones those too.
    if (answer.delay.count() > 0 && !sleepUnlessStopped(answer.delay)) break;
    if (answer.dropConnection) break;
    if (answer.resetConnection) {
      resetSocket(*conn->stream);
      break;
    }
    try {
      const Bytes bytes = answer.wireBytes();
      // The current request is still counted, so 1 means it is alone and 2 means one more waits
      // behind it.
      if (answer.closeAfter && answer.resetWhenPipelined && conn->unanswered.load() > 1) {
        conn->stream->writeMessage({std::string_view(bytes).substr(0, bytes.size() / 2)});
        resetSocket(*conn->stream);
        break;
      }
      if (answer.trickle.count() > 0) {
        bool stopped = false;
        for (char byte : bytes) {
          conn->stream->writeMessage({std::string_view(&byte, 1)});
          if (!sleepUnlessStopped(answer.trickle)) {
            // The inner break leaves only the byte loop; the flag carries the stop out to the
            // connection's loop.
            stopped = true;
            break;
          }
        }
        if (stopped) break;
      } else {
        conn->stream->writeMessage({bytes});
      }
    } catch (const std::exception&) {
      break;  // the client went away
    }
    // Lowered only after the last byte is written, so awaitRequest does not take a slow or
    // trickled answer for idleness.
    conn->unanswered.fetch_sub(1);
    // With Framing::Close the client has no length to go by; the close itself marks the end of the
    // body.
    if (answer.closeAfter || answer.framing == Framing::Close) break;
  }
  conn->stream->close();
}

// --------------------------------------------------------- silent server --

SilentServer::SilentServer(bool full) {
  // A queue of one: the filler takes it, and later attempts get no answer.
  listenFd_ = listenOnLoopback(full ? 0 : 64, port_, "silent server listen");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (full) {
    // The filler stays connected until the destructor, which keeps the queue occupied for the
    // object's whole life.
    fillerFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fillerFd_ < 0 ||
        ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // A constructor that throws gets no destructor call, so both descriptors are closed here,
      // after errno is saved.
      int err = errno;
      if (fillerFd_ >= 0) ::close(fillerFd_);
      ::close(listenFd_);
      throw std::system_error(err, std::generic_category(), "silent server filler");
    }
  }
}

SilentServer::~SilentServer() {
  if (fillerFd_ >= 0) ::close(fillerFd_);
  ::close(listenFd_);
}

Text SilentServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// ---------------------------------------------------------- slow reader --

SlowReader::SlowReader(std::size_t chunk, std::chrono::milliseconds interval, std::size_t hangUpAfter)
    : chunk_(chunk), interval_(interval), hangUpAfter_(hangUpAfter) {
  listenFd_ = listenOnLoopback(64, port_, "slow reader listen");
  thread_ = std::thread([this] { run(); });
}

SlowReader::~SlowReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Done under the lock because run() sets current_ to -1 under the same lock before closing;
    // the number can therefore not yet belong to another descriptor.
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  thread_.join();
  ::close(listenFd_);
}

Text SlowReader::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

int SlowReader::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool SlowReader::pause(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, wait, [this] { return stopping_; });
}

void SlowReader::run() {
  std::vector<char> buffer(std::max<std::size_t>(chunk_, 1));
  for (;;) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
      current_ = fd;
      // The destructor ran its check while current_ was still -1, so this connection has to be
      // shut down here.
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
    }
    std::size_t read = 0;
    while (pause(interval_)) {
      // MSG_WAITALL blocks until a full chunk is there, the peer closes or an error occurs, so a
      // read may come back short only at the end.
      ssize_t n = ::recv(fd, buffer.data(), chunk_, MSG_WAITALL);
      if (n <= 0) break;
      read += static_cast<std::size_t>(n);
      // Tested after whole reads: with chunks of 1000 and a limit of 2500 the connection is closed
      // once 3000 bytes are read.
      if (hangUpAfter_ > 0 && read >= hangUpAfter_) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared before the close, so the destructor never shuts down a descriptor number that has
      // been given up.
      current_ = -1;
    }
    ::close(fd);  // with input unread: a reset
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
}

}  // namespace zv::test

// The buffered socket stream and outgoing TCP connections.
//
// Reads fill an input buffer with recv() in blocks and hand out lines and
// blocks from it; only one thread reads. Writes collect in an output buffer
// under the write lock and go out with send(MSG_NOSIGNAL), so a peer that went
// away gives EPIPE instead of a signal. close() shuts the socket down both ways
// but keeps the descriptor until destruction: a reader blocked on another
// thread wakes with end of stream and can never read from a socket that
// reused the number.
//
// Time limits: a read with a deadline or a read timeout first waits in poll()
// for what is left of them, then takes what has arrived with a blocking recv;
// a write with a limit or a deadline sends what the socket takes without
// waiting and waits in poll() for room, up to the earlier of the write call's
// own limit and the stream's write deadline (which several calls share, so a
// reply written in parts is bounded as a whole). No socket option is set per
// read or write, and a peer that trickles bytes (or takes them slowly) cannot
// stretch a limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "GrV/HttpLowlevel.h"
#include "GrV/Printed.h"

namespace zv {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Milliseconds from now until `deadline` for poll(), rounded up; 0 once passed.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
}

// Waits until `fd` has one of `events` or `waitMs` has passed (-1: no limit).
// False on timeout; any other outcome (also an error of the socket) is for
// the read or send that follows to report.
bool pollFor(int fd, short events, int waitMs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, waitMs);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}
}  // namespace

HttpStream::HttpStream(int fd) : fd_(fd) {}

std::unique_ptr<HttpStream> HttpStream::fromBytes(Bytes input) {
  std::unique_ptr<HttpStream> stream(new HttpStream());
  stream->in_ = std::move(input);
  stream->received_ = stream->in_.size();
  stream->inEof_ = true;
  return stream;
}

HttpStream::~HttpStream() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpStream::setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }

void HttpStream::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
}

void HttpStream::setWriteLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  writeLimit_ = limit;
}

void HttpStream::acknowledgeAtOnce() {
  if (fd_ < 0) return;
  // The kernel goes back to delayed acknowledgements when this side sends;
  // until then every segment of the answer is acknowledged as it comes.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool HttpStream::quietAndOpen() const {
  if (closed_ || inEof_) return false;
  if (bufferedBytes() > 0) return false;  // bytes nobody asked for
  if (fd_ < 0) return true;
  pollfd entry{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Input of any kind (end of stream, a reset, stray bytes) on a connection on
  // which nothing is due means it cannot carry the next answer.
  return ready == 0;
}

bool HttpStream::awaitInput() {
  if (!deadline_ && readTimeout_.count() <= 0) return true;  // the recv blocks as long as it takes
  int wait = readTimeout_.count() > 0 ? static_cast<int>(readTimeout_.count()) : -1;
  if (deadline_) {
    const int left = millisecondsUntil(*deadline_);
    // Past the deadline only what has already come is read: an answer that
    // was complete in time is not lost because it was read late.
    if (left == 0) return pollFor(fd_, POLLIN, 0);
    wait = wait < 0 ? left : std::min(wait, left);
  }
  return pollFor(fd_, POLLIN, wait);
}

bool HttpStream::fill(ReadError& error) {
  if (inEof_ || fd_ < 0 || closed_) {
    error = ReadError::closed();
    return false;
  }
  if (!awaitInput()) {
    error = ReadError::timedOut();
    return false;
  }
  // Drop what was consumed before the buffer grows.
  if (inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  } else if (inPos_ >= kReadChunk) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  // Received into the thread's scratch buffer and appended: growing the
  // buffer by a whole chunk for each recv would zero the chunk every time.
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch.reset(new char[kReadChunk]);
  for (;;) {
    ssize_t n = ::recv(fd_, scratch.get(), kReadChunk, 0);
    if (n > 0) {
      in_.append(scratch.get(), static_cast<std::size_t>(n));
      received_ += static_cast<std::uint64_t>(n);
      return true;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n == 0 || closed_) {
      inEof_ = true;
      error = ReadError::closed();
    } else if (err == ECONNRESET) {
      error = ReadError::reset();
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      error = ReadError::timedOut();
    } else {
      error = ReadError::misc(std::strerror(err));
    }
    return false;
  }
}

void HttpStream::consume(std::size_t count, Bytes& out) {
  out.assign(in_, inPos_, count);
  if (capture_) capture_->append(in_, inPos_, count);
  inPos_ += count;
}

ReadResult<Bytes> HttpStream::readLine(std::size_t maxBytes, std::string_view operation) {
  std::size_t scanned = 0;  // bytes after inPos_ known to hold no line feed
  for (;;) {
    std::size_t lf = in_.find('\n', inPos_ + scanned);
    if (lf != Bytes::npos) {
      std::size_t length = lf - inPos_ + 1;
      if (length > maxBytes) break;
      Bytes line;
      consume(length, line);
      return line;
    }
    scanned = in_.size() - inPos_;
    if (scanned >= maxBytes) break;
    ReadError error;
    if (!fill(error)) return error;
  }
  return ReadError::parse(Text(operation) + " line longer than " + std::to_string(maxBytes) +
                          " bytes");
}

void HttpStream::setLowWater(std::size_t bytes) {
  if (fd_ < 0 || bytes == lowWater_) return;
  // Only TCP's poll honours the low-water mark; a local socket's would say
  // "readable" while its recv waits for the mark, past any deadline.
  if (!tcp_) {
    int protocol = 0;
    socklen_t size = sizeof protocol;
    tcp_ = ::getsockopt(fd_, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
  }
  if (!*tcp_) return;
  const int value = static_cast<int>(bytes);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) lowWater_ = bytes;
}

ReadResult<Bytes> HttpStream::readBlock(std::size_t count) {
  // Blocks of a segment and more: two socket options cost far less than a
  // wake-up for each segment of a paced answer.
  constexpr std::size_t kWaitWhole = 1024;
  while (in_.size() - inPos_ < count) {
    const std::size_t missing = count - (in_.size() - inPos_);
    if (missing >= kWaitWhole || lowWater_ > 1) setLowWater(std::min(missing, kReadChunk));
    ReadError error;
    if (!fill(error)) {
      setLowWater(1);
      return error;
    }
  }
  setLowWater(1);
  Bytes block;
  consume(count, block);
  return block;
}

ReadResult<Bytes> HttpStream::readToEnd(std::size_t maxBytes) {
  for (;;) {
    if (in_.size() - inPos_ > maxBytes) {
      return ReadError::longerThanAllowed("readToEnd body longer than " + std::to_string(maxBytes) +
                                          " bytes");
    }
    ReadError error;
    if (!fill(error)) {
      if (error.kind != ReadError::Kind::Closed) return error;
      Bytes rest;
      consume(in_.size() - inPos_, rest);
      return rest;
    }
  }
}

// --------------------------------------------------------------- writing --

namespace {
[[noreturn]] void throwClosed() {
  throw std::system_error(EPIPE, std::generic_category(), "send on a closed stream");
}
[[noreturn]] void throwTimedOut() { throw std::system_error(ETIMEDOUT, std::generic_category(), "send"); }
}  // namespace

void HttpStream::setWriteDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  writeDeadline_ = deadline;
}

std::optional<HttpStream::Clock::time_point> HttpStream::writeDeadline() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return writeDeadline_;
}

std::optional<HttpStream::Clock::time_point> HttpStream::callDeadline() const {
  if (fd_ < 0) return std::nullopt;
  std::optional<Clock::time_point> deadline = writeDeadline_;
  if (writeLimit_.count() > 0) {
    const Clock::time_point limit = Clock::now() + writeLimit_;
    if (!deadline || limit < *deadline) deadline = limit;
  }
  return deadline;
}

// Under the write lock. With a deadline, sends without waiting and waits in
// poll() for room; without, each send blocks (up to the socket's own send
// timeout, if one is set). A buffer stream keeps the bytes.
void HttpStream::sendAll(std::string_view bytes, std::optional<Clock::time_point> deadline) {
  if (fd_ < 0) {
    memoryWritten_.append(bytes);
    sent_ += bytes.size();
    return;
  }
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags);
    if (n >= 0) {
      sent_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "send");
    }
    if (!deadline) throwTimedOut();  // the socket's send timeout ran out
    const int left = millisecondsUntil(*deadline);
    if (left == 0 || !pollFor(fd_, POLLOUT, left)) throwTimedOut();
  }
}

void HttpStream::flushLocked(std::optional<Clock::time_point> deadline) {
  if (out_.empty()) return;
  Bytes pending;
  pending.swap(out_);  // a failed send drops what it could not deliver
  sendAll(pending, deadline);
}

void HttpStream::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_) throwClosed();
  if (out_.size() + bytes.size() <= kWriteBuffer) {
    out_.append(bytes);
    return;
  }
  const auto deadline = callDeadline();
  flushLocked(deadline);
  sendAll(bytes, deadline);  // large parts go out directly, without a copy
}

void HttpStream::flush() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_) {
    if (!out_.empty()) throwClosed();
    return;
  }
  flushLocked(callDeadline());
}

void HttpStream::writeMessage(std::initializer_list<std::string_view> parts) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_) throwClosed();
  const auto deadline = callDeadline();
  for (std::string_view part : parts) {
    if (out_.size() + part.size() <= kWriteBuffer) {
      out_.append(part);
    } else {
      flushLocked(deadline);
      sendAll(part, deadline);
    }
  }
  flushLocked(deadline);
}

std::size_t HttpStream::sendWithoutWaiting(std::initializer_list<std::string_view> parts, bool endFollows) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_ || fd_ < 0 || !out_.empty()) return 0;
  iovec vectors[4];
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (count == 4) break;
    if (!part.empty()) vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  std::size_t sent = 0;
  std::size_t first = 0;
  while (first < count) {
    msghdr message{};
    message.msg_iov = vectors + first;
    message.msg_iovlen = count - first;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (endFollows ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // full, or failed: the ordinary write takes over
    }
    sent += static_cast<std::size_t>(n);
    sent_ += static_cast<std::uint64_t>(n);
    for (std::size_t left = static_cast<std::size_t>(n); left > 0 && first < count;) {
      const std::size_t taken = std::min(left, vectors[first].iov_len);
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + taken;
      vectors[first].iov_len -= taken;
      left -= taken;
      if (vectors[first].iov_len == 0) ++first;
    }
  }
  return sent;
}

void HttpStream::close() {
  // A writer blocked in send() holds the lock; shutting down wakes it, so the
  // pending bytes are flushed only when no write is under way.
  std::unique_lock<std::mutex> lock(writeMutex_, std::try_to_lock);
  if (closed_.exchange(true)) return;
  if (lock.owns_lock()) {
    try {
      flushLocked(callDeadline());
    } catch (const std::exception&) {
      // The peer is gone; nothing left to deliver.
    }
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool HttpStream::isClosed() const { return closed_; }

Bytes HttpStream::written() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return memoryWritten_;
}

// ------------------------------------------------------------ connecting --

void connectSocket(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int err = result == 0 ? 0 : errno;
  if (result != 0 && (err == EINPROGRESS || err == EINTR)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const int wait = timeout.count() > 0 ? millisecondsUntil(deadline) : -1;
      pollfd entry{fd, POLLOUT, 0};
      int ready = ::poll(&entry, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        err = errno;
        break;
      }
      if (ready == 0) {
        err = ETIMEDOUT;
        break;
      }
      socklen_t length = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
      break;
    }
  }
  if (err != 0) throw std::system_error(err, std::generic_category(), "connect");
  if (::fcntl(fd, F_SETFL, flags) < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
}

void setNoDelay(int fd) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt TCP_NODELAY");
  }
}

HttpStreamPtr openStream(const Text& host, int port, const UpstreamLimits& limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      if (found) ::freeaddrinfo(found);
      throw std::runtime_error("connect: host lookup failure for " + showValue(host));
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  try {
    connectSocket(fd, address, limits.connect);
    setNoDelay(fd);
  } catch (const std::system_error& e) {
    ::close(fd);
    throw std::system_error(e.code(), "connect to " + host + ":" + std::to_string(port));
  }
  auto stream = std::make_shared<HttpStream>(fd);
  stream->setWriteLimit(limits.write);
  return stream;
}

}  // namespace zv

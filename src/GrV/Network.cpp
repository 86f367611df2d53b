// Pipelined upstream connections.
//
// Threads and what they touch:
// - Callers (any thread) write their requests themselves, one at a time under
//   the state lock, in the order they take it, and later block in the reply
//   cell of their own request. Each request goes on the current connection; a
//   new connection is opened first when the current one is over 60 seconds
//   old, given up or missing, or idle and no longer quiet (a poll that does
//   not wait tells). Writing puts the request on the connection's response
//   queue. Writing on the caller's thread spares every request a thread
//   hand-over before it goes out. A connection that holds its requests (it
//   resends after a failed one and carries one request until its answer, or
//   its answer said "Connection: close") takes them into its held list
//   instead; whoever reads its first answer writes them, or its reader
//   passes them on when it ends.
// - Answers are read by the callers that wait for them. A caller that waits
//   while its request is in its connection's response queue reads its answer
//   itself, and the answers due before it: the answer then wakes that one
//   thread. Whoever reads holds the connection's read lock, so answers are
//   read one at a time and in order.
// - The reader (one per TCP connection) sleeps on a condition variable, not
//   on the socket, and reads only what no caller comes for: an answer whose
//   wait was dropped or gave up, every answer due while some caller waits for
//   one it cannot read itself (its request waits for a connection or went
//   again on another), and a first answer that reaches its limit unread. It
//   takes the end marker and stops.
// - Ordinary answers are delivered without the state lock, so a caller that
//   is busy writing never holds up the answers that make room for its
//   writes. Everything that ends a connection is handled by whoever read the
//   answer, under the state lock: a "Connection: close" answer, an end of
//   stream or reset, a broken, too long or late answer. The connection is
//   then given up, each request still waiting on it settled by the rules of
//   Network.h (again, or its failure) and the ones that go again written, in
//   order, on a new one; a caller that did this leaves an end marker for the
//   reader, which then stops.
// - A write that fails gives its connection up too: what was written before it
//   is still answered there. A request of which no byte left goes out once
//   more on a new connection; one cut in the middle only when it is a GET or
//   HEAD; one the server did not take in time fails.
//
// Every request ends with exactly one outcome. A replaced connection gets an
// end marker on its response queue behind the last request written on it; its
// reader delivers everything before the marker, passes on what it held, then
// closes the connection and stops. A reply cell that is dropped unfilled (a
// path that forgot it) fails its request rather than leaving the caller
// waiting.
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
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "GrV/Util.h"
#include "GrV/Workers.h"
#include "Settings.h"

namespace zv {

struct TcpConnection;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Connections older than this at the time of a write are replaced.
constexpr auto kConnectionMaxAge = std::chrono::seconds(settings::kUpstreamMaxAgeSeconds);

// How often one request is written again after its connection ended during
// its answer or before it.
constexpr int kMaxResends = 1;

constexpr const char* kMayHaveActed = "; the request may have been carried out";

thread_local const PageWaits* currentPageWaits = nullptr;

// A one-slot cell filled once with an answer or a failure.
class ReplyCell {
 public:
  // Fills the cell unless it is full already; false when it was.
  bool fill(UpstreamAnswerPtr answer, std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filled_) return false;
      answer_ = std::move(answer);
      failure_ = std::move(failure);
      filled_ = true;
    }
    abandoned_.store(true);
    ready_.notify_all();
    return true;
  }

  // Nobody waits for the answer any more, or ever will: its wait action is
  // gone, or its waiter gave up. Its connection's reader reads it then.
  void abandon() { abandoned_.store(true); }
  // Abandoned, or filled: no caller comes to read this answer.
  bool abandoned() const { return abandoned_.load(); }

  // Blocks until the cell is filled, or until `until` when given (false then).
  // What the waiting thread held back for other threads is handed over first.
  bool await(std::optional<SteadyTime> until) {
    HeldWakes::flush();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!until) {
      ready_.wait(lock, [this] { return filled_; });
      return true;
    }
    return ready_.wait_until(lock, *until, [this] { return filled_; });
  }

  // Whether the cell holds its outcome.
  bool filled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return filled_;
  }

  // The connection its caller wrote the request on, while it lives.
  void setWrittenOn(const std::shared_ptr<TcpConnection>& conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    writtenOn_ = conn;
  }
  std::shared_ptr<TcpConnection> writtenOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writtenOn_.lock();
  }

  // The outcome of a filled cell.
  UpstreamAnswerPtr outcome() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answer_) std::rethrow_exception(failure_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool filled_ = false;
  std::atomic<bool> abandoned_{false};
  UpstreamAnswerPtr answer_;
  std::exception_ptr failure_;
  std::weak_ptr<TcpConnection> writtenOn_;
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

  ReplyCell* cell() const { return cell_.get(); }
  void answer(UpstreamAnswer answer) {
    if (cell_) cell_->fill(std::make_shared<const UpstreamAnswer>(std::move(answer)), nullptr);
  }
  void fail(std::exception_ptr failure) {
    if (cell_) cell_->fill(nullptr, std::move(failure));
  }
  void fail(const Text& message) {
    fail(std::make_exception_ptr(NetworkError(message.empty() ? Text("upstream request failed") : message)));
  }

 private:
  void dropUnfilled() {
    if (cell_) cell_->fill(nullptr, std::make_exception_ptr(NetworkError("upstream request dropped")));
  }
  std::shared_ptr<ReplyCell> cell_;
};

// One queued request: (URI, request, reply cell), the longest answer body it
// takes, and how often it went out again after its connection ended.
struct Pending {
  Uri uri;
  HttpRequest request;
  ReplyHandle reply;
  std::size_t answerLimit = wire::kMaxBodyBytes;
  int resends = 0;
  // When it last went onto the wire: its answer's time runs from then (or
  // from when the reader is done with the answer before it).
  SteadyTime writtenAt{};

  // Asking again cannot do what the first asking did not.
  bool harmlessToRepeat() const {
    return request.method == Method::Get || request.method == Method::Head;
  }
};

// An entry of a response queue; absent is the end marker (nothing more will
// be written on the connection).
using ResponseEntry = std::optional<Pending>;

// Why an answer did not arrive.
enum class Loss {
  Ended,    // the server closed or reset the connection before or during it
  Broken,   // unreadable (framing, parse, a socket failure)
  TooLong,  // longer than its request allows
  Late,     // not complete within the answer limit
};

// What reading one answer gave.
struct ReadOutcome {
  std::optional<UpstreamAnswer> answer;
  Loss loss = Loss::Broken;   // without an answer
  Text failure;
  bool began = false;          // a byte of the answer had arrived
  bool closeAnnounced = false; // its head said "Connection: close"
};

// Why a write failed.
enum class WriteLoss {
  NoByteLeft,  // the connection was dead before any byte of it went
  Cut,         // it ended while the request was going out
  Late,        // the server did not take it within the write limit
};

struct WriteFailure {
  WriteLoss loss;
  Text text;
};

// Whether a request whose write failed goes once more on a new connection:
// when the server cannot have taken it (no byte left), or when it was cut and
// may be asked again; the latter counts as one of its resends.
bool writeAgain(const WriteFailure& failure, Pending& pending) {
  if (failure.loss == WriteLoss::NoByteLeft) return true;
  if (failure.loss != WriteLoss::Cut || !pending.harmlessToRepeat() || pending.resends >= kMaxResends) {
    return false;
  }
  ++pending.resends;
  return true;
}

// When the game last let an answer limit pass on a channel, and when it last
// answered. Shared with the wait actions, which may outlive the channel.
struct AnswerTimes {
  std::atomic<SteadyTime::rep> lastLate{0};
  std::atomic<SteadyTime::rep> lastAnswer{0};

  static SteadyTime::rep now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  void markLate() { lastLate.store(now()); }
  void markAnswer() { lastAnswer.store(now()); }
  // The game let an answer limit pass after `since` and has not answered since.
  bool silentSince(SteadyTime since) const {
    const SteadyTime::rep late = lastLate.load();
    return late != 0 && late >= since.time_since_epoch().count() && late > lastAnswer.load();
  }
};

}  // namespace

// The right to read a connection's socket. A caller that waits for it stops
// waiting when its own answer was read for it meanwhile, or at its deadline.
// A plain mutex and condition variable, so that thread checkers see it;
// lock and unlock as std::unique_lock takes them.
class ReadLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  // Takes the lock once it is free; false, without it, when `done` holds
  // first or `until` (when given) passes. `done` is checked at every wake.
  template <typename P>
  bool lockUnless(std::optional<SteadyTime> until, P&& done) {
    std::unique_lock<std::mutex> guard(mutex_);
    auto freeOrDone = [&] { return !held_ || done(); };
    if (!until) {
      freed_.wait(guard, freeOrDone);
    } else if (!freed_.wait_until(guard, *until, freeOrDone)) {
      return false;
    }
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    freed_.notify_all();
  }
  // The holder read an answer another thread may wait for here.
  void wakeWaiters() {
    { std::lock_guard<std::mutex> guard(mutex_); }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// One TCP connection of a channel with its response queue and reader thread.
struct TcpConnection {
  HttpStreamPtr stream;
  Channel<ResponseEntry> responses;
  std::thread reader;
  std::atomic<bool> finished{false};
  // The reader sleeps on `readerWake` while every answer due here has a
  // caller that reads it itself. Under `wakeMutex`: the latest time at which
  // it looks again on its own (the answer limit of the first answer due;
  // SteadyTime::max() while nothing is due or it has no limit, min() while
  // it is looking).
  std::mutex wakeMutex;
  std::condition_variable readerWake;
  SteadyTime readerLooksBy = SteadyTime::max();
  // Held by whoever reads answers from the socket: a caller that waits for
  // its own answer, or the reader. Under it and `wakeMutex` (either one to
  // read it): when the last answer read here was settled.
  ReadLock readLock;
  SteadyTime lastRead{};
  // Requests put on the response queue whose answers are not delivered yet.
  // Zero means nobody is reading the socket.
  std::atomic<int> due{0};
  // Requests go into `held` instead of onto the wire: it resends after a
  // failed connection and waits for its first answer, or an answer said
  // "Connection: close". Callers look under the state lock, the reader before
  // it takes the lock.
  std::atomic<bool> holding{false};
  // Under the state lock: nothing more is written on it; the requests that
  // wait for its first answer (or for the connection after it).
  bool givenUp = false;
  std::vector<Pending> held;
};
using TcpConnectionPtr = std::shared_ptr<TcpConnection>;

namespace {

// When the time of `entry`'s answer, the first one due on `conn`, began,
// whoever reads it: at its write, or when the answer before it was read if
// that is later. Under the read lock or the wake lock.
SteadyTime answerStart(const TcpConnection& conn, const Pending& entry) {
  return std::max(entry.writtenAt, conn.lastRead);
}

}  // namespace

struct UpstreamChannel::Impl {
  Text serverUrl;
  ChannelClock clock;
  UpstreamLimits limits;
  std::shared_ptr<AnswerTimes> times = std::make_shared<AnswerTimes>();

  std::atomic<bool> stopping{false};
  // Callers that wait for an answer they cannot read themselves: while there
  // are any, every reader reads what is due on its connection.
  std::atomic<int> readersWanted{0};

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

  // Opens a TCP connection to the server and starts its reader. Throws
  // NetworkError "cannot reach the game server ...".
  TcpConnectionPtr openConnection();
  void registerConnection(const TcpConnectionPtr& conn);
  bool needsReplacing(SteadyTime time) const;
  void replaceCurrent(SteadyTime time);
  std::optional<WriteFailure> writeOn(const TcpConnectionPtr& conn, Pending& pending);
  void dispatch(Pending pending);
  std::optional<SteadyTime> readerTime(const TcpConnection& conn, const ResponseEntry* head) const;
  void lookAgain(TcpConnection& conn);
  void endQueue(TcpConnection& conn);
  void giveUp(TcpConnection& conn);
  void leaveToReader(ReplyCell& cell);
  void readLoop(const TcpConnectionPtr& conn);
  void awaitReaderWork(TcpConnection& conn);
  void awaitAnswer(ReplyCell& cell, std::optional<SteadyTime> until);
  bool readAndSettle(const TcpConnectionPtr& conn, Pending& entry);
  void readOwnAnswer(ReplyCell& cell, std::optional<SteadyTime> until);
  void releaseHeld(const TcpConnectionPtr& conn);
  void endConnection(const TcpConnectionPtr& conn, std::optional<Pending> head,
                     const ReadOutcome& outcome);
  void resendOnNewConnection(const TcpConnectionPtr& conn, std::vector<Pending> again,
                             bool oneAtFirst, const Text& why);
  void shutdown();
};

namespace {

// "60 seconds", "0.3 seconds".
Text secondsText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g seconds", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// "1 MB", "64 KB", "100 bytes".
Text sizeText(std::size_t bytes) {
  constexpr std::size_t kKilo = 1024;
  if (bytes >= kKilo * kKilo && bytes % (kKilo * kKilo) == 0) return std::to_string(bytes / kKilo / kKilo) + " MB";
  if (bytes >= kKilo && bytes % kKilo == 0) return std::to_string(bytes / kKilo) + " KB";
  return std::to_string(bytes) + " bytes";
}

Text lateAnswerText(std::chrono::milliseconds limit) {
  return "no complete answer from the game server within " + secondsText(limit);
}

Loss lossOf(const ReadError& error) {
  if (error.isTimeout()) return Loss::Late;
  if (error.tooLong) return Loss::TooLong;
  switch (error.kind) {
    case ReadError::Kind::Closed:
    case ReadError::Kind::Reset:
      return Loss::Ended;
    case ReadError::Kind::Misc:
    case ReadError::Kind::Parse:
      break;
  }
  return Loss::Broken;
}

Text describeReadError(const ReadError& error, const Pending& pending,
                       std::chrono::milliseconds answerLimit) {
  switch (lossOf(error)) {
    case Loss::Late:
      return lateAnswerText(answerLimit);
    case Loss::TooLong:
      return "the game server's answer to " + pending.uri.path() + " is longer than " +
             sizeText(pending.answerLimit) + "; it was not read";
    case Loss::Ended:
      return error.kind == ReadError::Kind::Reset ? "upstream connection reset by the server"
                                                  : "upstream connection closed by the server";
    case Loss::Broken:
      break;
  }
  if (error.kind == ReadError::Kind::Misc) return "upstream read failed: " + error.text;
  // The parser's own complaint is not passed on.
  return "invalid answer from the game server";
}

bool announcesClose(const Headers& headers) {
  std::optional<Text> value = findHeader(headers, "Connection");
  return value && *value == "close";
}

// Reads one answer for the request within the answer limit. `onClose` runs as
// soon as the head says "Connection: close", before the body is read.
template <typename OnClose>
ReadOutcome readAnswer(HttpStream& stream, const Pending& pending,
                       std::chrono::milliseconds answerLimit, SteadyTime readFrom, OnClose&& onClose) {
  const std::uint64_t startedAt = stream.bytesReceived() - stream.bufferedBytes();
  if (answerLimit.count() > 0) stream.setReadDeadline(readFrom + answerLimit);
  ReadOutcome outcome;
  std::optional<ReadError> error;
  try {
    ReadResult<ResponseHead> head = readResponseHead(stream);
    if (head && announcesClose(head->headers)) {
      outcome.closeAnnounced = true;
      onClose();
    }
    ReadResult<HttpResponse> response = switchResponse(
        stream, /*bodySent=*/true, std::move(head), pending.request, pending.answerLimit);
    if (response) {
      outcome.closeAnnounced = outcome.closeAnnounced || announcesClose(response->headers);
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
  outcome.began = stream.bytesReceived() != startedAt;
  if (error) {
    outcome.loss = lossOf(*error);
    outcome.failure = describeReadError(*error, pending, answerLimit);
  }
  return outcome;
}

// The failure of a request whose answer was not read.
std::exception_ptr failureOf(const ReadOutcome& outcome) {
  if (outcome.loss == Loss::TooLong) return std::make_exception_ptr(AnswerTooLongError(outcome.failure));
  return std::make_exception_ptr(NetworkError(outcome.failure));
}

// What a request that may not go again is told when the answer it waited for
// will not come: it may have been carried out.
Text lostAnswerText(const ReadOutcome& outcome, bool wasHead) {
  if (outcome.loss == Loss::Ended) {
    if (wasHead && outcome.began) {
      return Text("the game server closed the connection in the middle of its answer") + kMayHaveActed;
    }
    return Text("the game server closed the connection before answering") + kMayHaveActed;
  }
  return "the connection to the game server was given up before this request was answered (" +
         outcome.failure + ")" + kMayHaveActed;
}

}  // namespace

PageWaits::PageWaits() : outer_(currentPageWaits), begun_(std::chrono::steady_clock::now()) {
  currentPageWaits = this;
}

PageWaits::~PageWaits() { currentPageWaits = outer_; }

const PageWaits* PageWaits::current() { return currentPageWaits; }

namespace {

// A failed connect: the cause alone ("Connection refused", "host lookup
// failure for \"h\"", ...); the callers say what could not be reached.
class ConnectError : public NetworkError {
 public:
  ConnectError(const Text& cause, bool lookupFailed) : NetworkError(cause), lookupFailed(lookupFailed) {}
  bool lookupFailed;
};

HttpStreamPtr connectStream(const Text& url, const UpstreamLimits& limits);

}  // namespace

TcpConnectionPtr UpstreamChannel::Impl::openConnection() {
  auto conn = std::make_shared<TcpConnection>();
  try {
    conn->stream = connectStream(serverUrl, limits);
  } catch (const ConnectError& e) {
    throw NetworkError("cannot reach the game server " + serverUrl + ": " + e.what());
  }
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
  // A server that closed the idle connection, or sent bytes nobody asked for,
  // is found here, not by a failed write or a shifted answer.
  return current->due.load() == 0 && !current->stream->quietAndOpen();
}

// Under the state lock. The old connection's reader, if there is one,
// delivers what is due on it, then ends.
void UpstreamChannel::Impl::replaceCurrent(SteadyTime time) {
  TcpConnectionPtr fresh = openConnection();
  if (current) giveUp(*current);
  current = std::move(fresh);
  openedAt = time;
}

// Under the state lock: writes the request on the connection and puts it on
// the connection's response queue. A failed write gives the connection up
// (an end marker goes behind what was written on it) and is given back; the
// request stays with the caller.
std::optional<WriteFailure> UpstreamChannel::Impl::writeOn(const TcpConnectionPtr& connPtr, Pending& pending) {
  TcpConnection& conn = *connPtr;
  const std::uint64_t before = conn.stream->bytesSent();
  try {
    writeRequest(*conn.stream, pending.request);
  } catch (const std::system_error& e) {
    giveUp(conn);
    if (e.code().value() == ETIMEDOUT) {
      return WriteFailure{WriteLoss::Late,
                          "the game server did not take the request within " + secondsText(limits.write)};
    }
    if (conn.stream->bytesSent() == before) return WriteFailure{WriteLoss::NoByteLeft, e.what()};
    return WriteFailure{WriteLoss::Cut,
                        "the game server closed the connection while the request was being sent"};
  }
  // Written behind an answer still due: the answers come back to back, and
  // sending put the socket back to delayed acknowledgements.
  if (conn.due.fetch_add(1) > 0) conn.stream->acknowledgeAtOnce();
  pending.writtenAt = std::chrono::steady_clock::now();
  if (ReplyCell* cell = pending.reply.cell()) cell->setWrittenOn(connPtr);
  conn.responses.put(std::move(pending));
  lookAgain(conn);
  return std::nullopt;
}

// Writes the request on the current connection, replacing that first when it
// needs it; a failure goes to the request's reply.
void UpstreamChannel::Impl::dispatch(Pending pending) {
  if (stopping.load()) {
    pending.reply.fail("upstream connection channel closed");
    return;
  }
  // A game that let this browser request's earlier wait run out is not asked
  // again within the same request.
  if (const PageWaits* waits = PageWaits::current(); waits && times->silentSince(waits->begun())) {
    pending.reply.fail(lateAnswerText(limits.answer));
    return;
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  try {
    if (current && current->holding.load()) {
      current->held.push_back(std::move(pending));
      return;
    }
    SteadyTime time = now();
    if (needsReplacing(time)) replaceCurrent(time);
    std::optional<WriteFailure> failure = writeOn(current, pending);
    if (failure && writeAgain(*failure, pending)) {
      replaceCurrent(time);
      failure = writeOn(current, pending);
    }
    if (failure) {
      printLine("connchan error: " + failure->text);
      pending.reply.fail(failure->text);
    }
  } catch (const std::exception& e) {
    printLine(Text("connchan error: ") + e.what());
    pending.reply.fail(e.what());
  }
}

// From when the reader reads `head`, the first entry of `conn`'s response
// queue, rather than leave it to its caller; absent: never on its own
// (nothing is due, or its caller reads it and there is no answer limit).
// At once (SteadyTime::min()): the end marker; an answer no caller comes to
// read; any answer while a caller waits for one it cannot read itself, or
// while the channel shuts down. Else once the answer's limit has passed.
// Under the wake lock or the read lock.
std::optional<SteadyTime> UpstreamChannel::Impl::readerTime(const TcpConnection& conn,
                                                            const ResponseEntry* head) const {
  if (!head) return std::nullopt;
  const ReplyCell* cell = *head ? (*head)->reply.cell() : nullptr;
  if (!*head || !cell || cell->abandoned() || stopping.load() || readersWanted.load() > 0) {
    return SteadyTime::min();
  }
  if (limits.answer.count() == 0) return std::nullopt;
  return answerStart(conn, **head) + limits.answer;
}

// After a change to what is due on `conn` or to who reads it: wakes its
// reader unless it looks at the first entry by then on its own (or is
// looking now: SteadyTime::min()).
void UpstreamChannel::Impl::lookAgain(TcpConnection& conn) {
  {
    std::lock_guard<std::mutex> lock(conn.wakeMutex);
    std::optional<SteadyTime> at =
        conn.responses.withFront([&](const ResponseEntry* head) { return readerTime(conn, head); });
    if (!at || conn.readerLooksBy <= *at) return;
  }
  conn.readerWake.notify_one();
}

// Puts the end marker on the response queue: once what is due before it is
// read, the reader takes it and ends.
void UpstreamChannel::Impl::endQueue(TcpConnection& conn) {
  conn.responses.put(std::nullopt);
  lookAgain(conn);
}

// Under the state lock: nothing more is written on `conn`.
void UpstreamChannel::Impl::giveUp(TcpConnection& conn) {
  conn.givenUp = true;
  endQueue(conn);
}

// Nobody comes to read the answer in `cell` now: it is its connection's
// reader's.
void UpstreamChannel::Impl::leaveToReader(ReplyCell& cell) {
  if (TcpConnectionPtr conn = cell.writtenOn()) lookAgain(*conn);
}

// Blocks until the reader is to read the first entry of the response queue.
// The answers callers wait for are theirs to read: the reader sleeps through
// them, on a condition variable rather than the socket, so an answer wakes
// its caller alone. lookAgain wakes it when that changes.
void UpstreamChannel::Impl::awaitReaderWork(TcpConnection& conn) {
  std::unique_lock<std::mutex> lock(conn.wakeMutex);
  for (;;) {
    std::optional<SteadyTime> at =
        conn.responses.withFront([&](const ResponseEntry* head) { return readerTime(conn, head); });
    if (at && std::chrono::steady_clock::now() >= *at) {
      conn.readerLooksBy = SteadyTime::min();  // it looks now, and again before it sleeps
      return;
    }
    conn.readerLooksBy = at.value_or(SteadyTime::max());
    if (at) {
      conn.readerWake.wait_until(lock, *at);
    } else {
      conn.readerWake.wait(lock);
    }
  }
}

// Reads the answer of `entry`, the next one due on the connection, and
// settles it; the read lock is held. False when the connection can carry no
// more answers (it is given up and what waited on it is settled).
bool UpstreamChannel::Impl::readAndSettle(const TcpConnectionPtr& conn, Pending& entry) {
  // From a "close" head on nothing more goes on it: later requests wait for
  // the new connection. (One written meanwhile is behind the close and goes
  // again like the others; the lock may be held by a long write.)
  ReadOutcome outcome = readAnswer(*conn->stream, entry, limits.answer,
                                   answerStart(*conn, entry),
                                   [&] { conn->holding.store(true); });
  if (outcome.answer && !outcome.closeAnnounced) {
    conn->due.fetch_sub(1);
    times->markAnswer();
    entry.reply.answer(std::move(*outcome.answer));
    if (conn->holding.load()) releaseHeld(conn);
    {
      std::lock_guard<std::mutex> lock(conn->wakeMutex);
      conn->lastRead = std::chrono::steady_clock::now();
    }
    return true;
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  if (outcome.answer) {
    times->markAnswer();
    entry.reply.answer(std::move(*outcome.answer));
    endConnection(conn, std::nullopt, outcome);
  } else {
    if (outcome.loss == Loss::Late) times->markLate();
    endConnection(conn, std::move(entry), outcome);
  }
  return false;
}

void UpstreamChannel::Impl::readLoop(const TcpConnectionPtr& conn) {
  for (;;) {
    awaitReaderWork(*conn);
    std::unique_lock<ReadLock> reading(conn->readLock);
    // Unless a caller read the answer meanwhile, or it is still in time.
    std::optional<ResponseEntry> entry = conn->responses.tryTakeIf([&](const ResponseEntry& head) {
      std::optional<SteadyTime> at = readerTime(*conn, &head);
      return at && std::chrono::steady_clock::now() >= *at;
    });
    if (!entry) continue;
    if (!*entry) {
      // Replaced and drained, or ended by a caller's read; what it held goes
      // on a connection of its own.
      reading.unlock();
      std::lock_guard<std::mutex> lock(stateMutex);
      conn->holding.store(false);
      resendOnNewConnection(conn, std::exchange(conn->held, {}), false,
                            "upstream connection replaced");
      break;
    }
    if (!readAndSettle(conn, **entry)) break;
  }
  conn->stream->close();
  conn->finished.store(true);
}

// A caller that waits for its answer reads it itself while its request is
// queued on the connection it was written on: it takes the read lock, waiting
// (until `until`, when given) while another thread reads there, and then
// reads the answers due before its own as well. Those come first on the
// wire, so reading them costs it no time. The answer then wakes the caller
// alone.
void UpstreamChannel::Impl::readOwnAnswer(ReplyCell& cell, std::optional<SteadyTime> until) {
  TcpConnectionPtr conn = cell.writtenOn();
  if (!conn) return;
  if (!conn->readLock.lockUnless(until, [&] { return cell.filled(); })) return;
  std::unique_lock<ReadLock> reading(conn->readLock, std::adopt_lock);
  // Gone when another thread read its answer meanwhile, or when it went
  // again on another connection; the end marker comes after every request.
  if (!conn->responses.any([&](const ResponseEntry& e) { return e && e->reply.cell() == &cell; })) return;
  for (;;) {
    std::optional<ResponseEntry> next = conn->responses.tryTake();  // its own is still behind
    Pending& entry = **next;
    const bool own = entry.reply.cell() == &cell;
    if (!readAndSettle(conn, entry)) {
      endQueue(*conn);  // its reader ends
      return;
    }
    if (own) break;
    conn->readLock.wakeWaiters();  // its caller may wait for the lock
  }
  // What is left first may be the reader's: the end marker of a replaced
  // connection, or an answer nobody waits for.
  lookAgain(*conn);
}

// Waits for the answer in `cell`, reading it itself where it can. A caller
// that cannot (its request waits for a connection, or went again on another
// one) has every reader read for it meanwhile.
void UpstreamChannel::Impl::awaitAnswer(ReplyCell& cell, std::optional<SteadyTime> until) {
  readOwnAnswer(cell, until);
  if (cell.filled()) return;
  readersWanted.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const TcpConnectionPtr& conn : connections) lookAgain(*conn);
  }
  cell.await(until);
  readersWanted.fetch_sub(1);
}

// The first answer on a connection that resent after a failed one has come:
// what waited for it is written now, in order. A write that fails gives the
// connection up; what was not written then goes on with the end marker.
void UpstreamChannel::Impl::releaseHeld(const TcpConnectionPtr& conn) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (conn->givenUp) return;
  conn->holding.store(false);
  std::vector<Pending> held = std::exchange(conn->held, {});
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::optional<WriteFailure> failure = writeOn(conn, held[i]);
    if (!failure) continue;
    // The connection is given up: the rest never left and go on after it.
    if (!writeAgain(*failure, held[i])) {
      printLine("connchan error: " + failure->text);
      held[i].reply.fail(failure->text);
      ++i;
    }
    for (; i < held.size(); ++i) conn->held.push_back(std::move(held[i]));
    conn->holding.store(true);
    return;
  }
}

// Under the state lock, when `conn` can carry no more answers: after a "close"
// answer (no `head`), or after `head`'s answer could not be read. The
// connection is given up; each request still waiting on it goes again or gets
// its failure (see Network.h), and those that go again are written, in order,
// on a new connection.
void UpstreamChannel::Impl::endConnection(const TcpConnectionPtr& conn, std::optional<Pending> head,
                                          const ReadOutcome& outcome) {
  conn->givenUp = true;
  conn->holding.store(false);
  conn->stream->close();
  const bool ended = !outcome.answer && outcome.loss == Loss::Ended;
  std::vector<Pending> again;
  // After an end, a GET or HEAD goes again at most kMaxResends times.
  auto afterEnd = [&](Pending pending, bool isHead) {
    if (!pending.harmlessToRepeat()) {
      pending.reply.fail(lostAnswerText(outcome, isHead));
    } else if (pending.resends >= kMaxResends) {
      pending.reply.fail(outcome.failure);
    } else {
      ++pending.resends;
      again.push_back(std::move(pending));
    }
  };
  if (head) {
    if (ended) {
      afterEnd(std::move(*head), true);
    } else if (head->harmlessToRepeat()) {
      head->reply.fail(failureOf(outcome));
    } else {
      head->reply.fail(outcome.failure + kMayHaveActed);
    }
  }
  while (std::optional<ResponseEntry> entry = conn->responses.tryTake()) {
    if (!*entry) break;  // the end marker of a replaced connection
    Pending pending = std::move(**entry);
    if (outcome.closeAnnounced) {
      again.push_back(std::move(pending));  // the server took nothing after the close
    } else if (ended) {
      afterEnd(std::move(pending), false);
    } else if (pending.harmlessToRepeat()) {
      again.push_back(std::move(pending));
    } else {
      pending.reply.fail(lostAnswerText(outcome, false));
    }
  }
  for (Pending& pending : conn->held) again.push_back(std::move(pending));
  conn->held.clear();
  resendOnNewConnection(conn, std::move(again), !outcome.answer,
                        head ? outcome.failure : Text("upstream connection closed by the server"));
}

// Under the state lock. The new connection becomes current only when `conn`
// was; otherwise it serves just these requests and is released. With
// `oneAtFirst`, the first request goes alone and the others wait for its
// answer. With nothing to write, no connection is opened here: the next
// request replaces a given-up connection. When the new connection cannot be
// opened, or fails at once, the requests fail.
void UpstreamChannel::Impl::resendOnNewConnection(const TcpConnectionPtr& conn,
                                                  std::vector<Pending> again, bool oneAtFirst,
                                                  const Text& why) {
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
  // The held ones are in place before the first goes out: its reader may
  // answer it at once, and then writes them.
  const std::size_t alone = oneAtFirst ? 1 : again.size();
  if (again.size() > alone) {
    fresh->holding.store(true);
    for (std::size_t i = alone; i < again.size(); ++i) fresh->held.push_back(std::move(again[i]));
  }
  for (std::size_t i = 0; i < alone && i < again.size(); ++i) {
    if (std::optional<WriteFailure> failure = writeOn(fresh, again[i])) {
      const Text message = why + "; " + failure->text;
      for (; i < alone && i < again.size(); ++i) again[i].reply.fail(message);
      for (Pending& pending : fresh->held) pending.reply.fail(message);
      fresh->held.clear();
      fresh->holding.store(false);
      break;
    }
  }
  if (wasCurrent) {
    current = fresh;
    openedAt = time;
  } else if (!fresh->givenUp) {
    giveUp(*fresh);
  }
}

void UpstreamChannel::Impl::shutdown() {
  stopping.store(true);
  // Closing the streams wakes every reader blocked in a read; what it was
  // doing fails. No caller writes any more: they all let go of the channel.
  std::list<TcpConnectionPtr> all;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const TcpConnectionPtr& conn : connections) conn->stream->close();
    all = connections;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const TcpConnectionPtr& conn : all) {
      for (Pending& pending : conn->held) pending.reply.fail("upstream connection channel closed");
      conn->held.clear();
    }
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
    for (const TcpConnectionPtr& conn : batch) endQueue(*conn);
    for (const TcpConnectionPtr& conn : batch) {
      if (conn->reader.joinable()) conn->reader.join();
    }
  }
  current = nullptr;
}

UpstreamChannel::UpstreamChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UpstreamChannel::~UpstreamChannel() { impl_->shutdown(); }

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
    impl->replaceCurrent(impl->now());
  }
  return channel;
}

AnswerWait queueRequest(const ConnChan& channel, std::pair<Uri, HttpRequest> request,
                        std::size_t answerLimit) {
  auto cell = std::make_shared<ReplyCell>();
  UpstreamChannel::Impl& impl = *channel->impl_;
  impl.dispatch(Pending{std::move(request.first), std::move(request.second), ReplyHandle(cell),
                        answerLimit});
  // When the wait action's last copy goes before the answer came, nobody
  // comes for it: its connection's reader reads it.
  std::weak_ptr<UpstreamChannel::Impl> weakImpl = channel->impl_;
  std::shared_ptr<void> claim(nullptr, [cell, weakImpl](void*) {
    if (cell->abandoned()) return;
    cell->abandon();
    if (std::shared_ptr<UpstreamChannel::Impl> live = weakImpl.lock()) live->leaveToReader(*cell);
  });
  return [cell, claim = std::move(claim), channel = std::move(weakImpl), times = impl.times,
          limit = impl.limits.answer] {
    // On a thread that handles a browser request, a wait ends at the answer
    // limit even when the request went out again behind a late one.
    std::optional<SteadyTime> until;
    if (PageWaits::current() && limit.count() > 0) until = std::chrono::steady_clock::now() + limit;
    std::shared_ptr<UpstreamChannel::Impl> open = channel.lock();
    if (!cell->filled() && open) {
      HeldWakes::flush();
      open->awaitAnswer(*cell, until);
    }
    if (!cell->await(until) &&
        cell->fill(nullptr, std::make_exception_ptr(NetworkError(lateAnswerText(limit))))) {
      times->markLate();
      if (open) open->leaveToReader(*cell);
    }
    return cell->outcome();
  };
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
    throw ConnectError("host lookup failure for " + showValue(host), true);
  }
  if (!found) throw ConnectError("no addresses in host entry for " + showValue(host), true);
  address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

HttpStreamPtr connectStream(const Text& url, const UpstreamLimits& limits) {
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
      throw ConnectError(std::strerror(e.code().value()), false);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  auto stream = std::make_shared<HttpStream>(fd);
  stream->setWriteLimit(limits.write);
  return stream;
}

}  // namespace

HttpStreamPtr openTCPConnection(const Text& url, const UpstreamLimits& limits) {
  try {
    return connectStream(url, limits);
  } catch (const ConnectError& e) {
    if (e.lookupFailed) throw NetworkError(Text("openTCPConnection: ") + e.what());
    Uri uri = Uri::parse(url);
    throw NetworkError("openTCPConnection: connect to " + showValue(uri.host()) + " port " +
                       std::to_string(uri.port().value_or(80)) + ": " + e.what());
  }
}

}  // namespace zv

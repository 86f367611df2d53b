// One browser connection: read the request, find its session and game server,
// hand it to a worker and write what comes back. The request target is outside
// input and is reduced to a path and query before anything uses it, so the
// upstream host is always the chosen game server.
#include "ZorvaneServer/Connections.h"

#include <poll.h>
#include <sys/resource.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "GrV/Http.h"
#include "GrV/Network.h"
#include "GrV/Util.h"
#include "GrV/Workers.h"
#include "HardcodedGameStuff/Environment.h"
#include "Settings.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

namespace {

// Requests for these paths use the session's chat connection and the chat worker, so they don't
// queue behind page requests.
const char* const kChatPaths[] = {"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"};

Text lowerAscii(const Text& text) {
  Text out = text;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
  // char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "//x" and "///x" become "/x".
Text collapseLeadingSlashes(Text text) {
  size_t slashes = 0;
  while (slashes < text.size() && text[slashes] == '/') ++slashes;
  // One slash stays: "///x" counts three and loses two. With one slash or none the text is left as
  // it came.
  if (slashes > 1) text.erase(0, slashes - 1);
  return text;
}

}  // namespace

// Pairs are counted from the separators before anything is decoded, so an oversized form is
// refused before its pairs take memory: "a=1&b=2" has one "&" and counts as two. An empty body
// gives absent parameters, not an empty list, and serveConnection relies on that to tell a login
// post from a plain request for the login page.
ReadResult<Params> bodyParameters(Text&& body, std::size_t maxPairs) {
  if (body.empty()) return Params(std::nullopt);
  const std::size_t pairs = static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1;
  if (pairs > maxPairs) {
    return ReadError::parse("receiveHTTP form body of more than " + std::to_string(maxPairs) + " pairs");
  }
  Params params = formDecode(body);
  // Swapping with a temporary gives the buffer back at once; clear() could keep its capacity.
  Text().swap(body);  // the pairs hold it all now
  return params;
}

SessionMap::SessionMap(SessionMapOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point SessionMap::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

ServerSessionType SessionMap::findOrCreate(const SessionKey& key,
                                           const std::function<ServerSessionType()>& create) {
  // Released entries are destroyed here, after the lock: closing their channels
  // waits for their threads.
  std::vector<ServerSessionType> released;
  ServerSessionType session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      // create() runs before emplace is entered, so an exception from it leaves the map untouched.
      // The time and order given here are placeholders, set below for new and found entries alike.
      found = entries_.emplace(key, Entry{create(), {}, 0}).first;
      // The second condition keeps the new entry even when maxEntries is 0.
      while (entries_.size() > options_.maxEntries && entries_.size() > 1) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          // The new entry still has order 0, the lowest of all, so it must be skipped or it would
          // evict itself. With a limit of 2 and orders 5 and 7 present, adding a third entry
          // releases the one with 5.
          if (it != found && (oldest == entries_.end() || it->second.useOrder < oldest->second.useOrder)) {
            oldest = it;
          }
        }
        released.push_back(std::move(oldest->second.session));
        // Erasing from a std::map invalidates only the erased iterator, so `found` stays usable
        // after the loop.
        entries_.erase(oldest);
      }
    }
    found->second.lastUsed = now();
    // A counter gives a strict order even when two uses read the same clock value.
    found->second.useOrder = ++uses_;
    // Copied under the lock: once it is released, another thread may evict this entry, and the
    // copy keeps its channels open.
    session = found->second.session;
  }
  return session;
}

std::optional<ServerSessionType> SessionMap::find(const SessionKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.session;
}

std::size_t SessionMap::releaseIdle() {
  std::vector<ServerSessionType> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto current = now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      // An entry exactly as old as the limit goes too. The sessions move to `released`, which is
      // destroyed on return, after the lock.
      if (current - it->second.lastUsed >= options_.idleLimit) {
        released.push_back(std::move(it->second.session));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return released.size();
}

std::size_t SessionMap::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

Uri browserRequestUri(const Uri& target) {
  // Collapsing has to come before parsing, because "//host/x" would otherwise be read as a host
  // followed by a path. It is repeated on the path of an absolute target, which may itself begin
  // with "//".
  Text text = collapseLeadingSlashes(target.str());
  Uri uri = uriFromString(text);
  if (uri.isAbsolute() || !uri.host().empty()) {
    // Absolute form: only the path and query are ours to forward.
    uri = uriFromString(collapseLeadingSlashes(uri.pathAndQuery()));
  }
  return uri;
}

bool isChatPath(const Text& path) {
  for (const char* chat : kChatPaths) {
    if (path == chat) return true;
  }
  return false;
}

Text upstreamUserAgent(const std::optional<Text>& browserAgent) {
  Text agent = zorvaneUserAgent() + " (" + platformName() + ")";
  if (browserAgent) agent += " " + *browserAgent;
  return agent;
}

bool isDeveloperName(const Text& characterName) {
  const Text name = lowerAscii(characterName);
  const Text developer = lowerAscii(settings::kDeveloperName);
  // Comparing with each full name, not parsing the digits, is what rules out "01", "11" and
  // trailing text.
  for (int n = 1; n <= 10; ++n) {
    if (name == developer + std::to_string(n)) return true;
  }
  return false;
}

namespace {

// The stamps of the database file and of its write-ahead log (absent when
// there is none): any commit changes one of them.
std::pair<std::optional<FileStamp>, std::optional<FileStamp>> databaseStamps(sqlite3* db) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (file == nullptr || *file == '\0') return {};
  const std::string path = file;
  return {stampOf(path), stampOf(path + "-wal")};
}

bool settledStamps(const std::pair<std::optional<FileStamp>, std::optional<FileStamp>>& stamps) {
  return stamps.first && settled(*stamps.first) && (!stamps.second || settled(*stamps.second));
}

}  // namespace

std::optional<SessionRow> lookupSession(SessionsDatabase& sessionsDb, const std::optional<Text>& sessionId) {
  if (!sessionId) return std::nullopt;
  std::lock_guard<std::mutex> lock(sessionsDb.mutex);
  const auto stamps = databaseStamps(sessionsDb.db);
  if (sessionsDb.knownStamp != stamps || !settledStamps(stamps)) {
    sessionsDb.known.clear();
    sessionsDb.knownStamp.reset();
  }
  if (auto found = sessionsDb.known.find(*sessionId); found != sessionsDb.known.end()) return found->second;
  auto rows = sqlQuery(sessionsDb.db, "SELECT charactername, serverurl FROM sessions WHERE sessionid = ?;",
                       {*sessionId});
  std::optional<SessionRow> row;
  if (rows.size() == 1 && rows[0].size() == 2) row = SessionRow{rows[0][0], rows[0][1]};
  // Kept only when the files had settled before the query: then any later
  // commit gives them another stamp.
  if (settledStamps(stamps)) {
    if (sessionsDb.known.size() >= SessionsDatabase::kMaxKnown) sessionsDb.known.clear();
    sessionsDb.known.emplace(*sessionId, row);
    sessionsDb.knownStamp = stamps;
  }
  return row;
}

std::optional<Text> requestCharacter(const Text& path, const Params& params, const std::optional<SessionRow>& row) {
  if (path == "/login.php" && params) {
    for (const auto& [name, value] : *params) {
      if (name == "loginname") return value;
    }
    return std::nullopt;
  }
  return row ? row->character : std::nullopt;
}

std::optional<Text> requestCharacter(SessionsDatabase& sessionsDb, const Text& path,
                                     const Params& params, const std::optional<Text>& sessionId) {
  const bool loginPost = path == "/login.php" && params;
  return requestCharacter(path, params, loginPost ? std::nullopt : lookupSession(sessionsDb, sessionId));
}

std::optional<Text> storedServerUrl(SessionsDatabase& sessionsDb,
                                    const std::optional<Text>& sessionId) {
  std::optional<SessionRow> row = lookupSession(sessionsDb, sessionId);
  return row ? row->server : std::nullopt;
}

std::optional<Text> environmentGameServer() {
  std::optional<Text> value = lookupEnvVar("ZORVANE_SERVER");
  if (!value || value->empty()) return std::nullopt;
  bool usable = false;
  try {
    Uri uri = Uri::parse(*value);
    usable = lowerAscii(uri.scheme()) == "http" && !uri.host().empty();
  } catch (const std::exception&) {
  }
  if (!usable)
    throw UserError("ZORVANE_SERVER must be an http URL with a host, like http://127.0.0.1:8080/ ; it is " +
                    showValue(*value));
  return value;
}

Text chooseGameServerUrl(const std::optional<Text>& environmentServer,
                         const std::optional<Text>& storedServer,
                         const std::optional<Text>& character) {
  if (environmentServer) return *environmentServer;
  if (storedServer) return *storedServer;
  if (character && isDeveloperName(*character)) return settings::kDevServerUrl;
  return settings::kMainServerUrl;
}

ServerSessionType findOrCreateSession(SessionMap& sessions, const SessionKey& key,
                                      const ChannelOpener& openChannel,
                                      const DatabaseOpener& logDatabases,
                                      const DatabaseOpener& stateDatabases) {
  // The lambda may capture by reference because findOrCreate runs it before returning. If the
  // second channel fails to open, unwinding drops the first with the unfinished entry. Other users
  // of the map wait while this runs.
  return sessions.findOrCreate(key, [&] {
    ServerSessionType entry;
    entry.pageConnection = openChannel(key.second);
    entry.chatConnection = openChannel(key.second);
    entry.serverSessionData =
        makeSessionData(withLogDatabase(logDatabases), withStateDatabase(stateDatabases));
    return entry;
  });
}

void registerSession(SessionsDatabase& sessionsDb, const Text& sessionId, const Uri& serverUri,
                     const Text& characterName, long long ascension) {
  std::lock_guard<std::mutex> lock(sessionsDb.mutex);
  sqlExec(sessionsDb.db,
          "INSERT INTO sessions (sessionid, timestamp, serverurl, charactername, ascension) "
          "VALUES(?, datetime('now'), ?, ?, ?);",
          {sessionId, serverUri.str(), characterName, std::to_string(ascension)});
  sessionsDb.known.clear();
  sessionsDb.knownStamp.reset();
}

namespace {

// Tells whether the process may still open a number of descriptors. Cheap
// while the highest numbers are all free (descriptors are handed out lowest
// first); otherwise every descriptor below the limit is looked at.
class DescriptorGauge {
 public:
  DescriptorGauge() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      limit_ = static_cast<std::size_t>(limit.rlim_cur);
    }
  }
  // 0 when the process has no limit worth watching.
  std::size_t limit() const { return limit_; }

  // True when at least `wanted` more descriptors can be opened now.
  bool atLeastFree(std::size_t wanted) const {
    if (limit_ == 0) return true;
    if (wanted > limit_) return false;
    if (openIn(limit_ - wanted, limit_) == 0) return true;
    if (limit_ > kCountedLimit) return true;  // too many to look at, and far beyond any reserve
    return limit_ - openIn(0, limit_) >= wanted;
  }

 private:
  static constexpr std::size_t kCountedLimit = 1 << 16;

  // Descriptors in [first, end) that are open, by one poll() that asks for no
  // event: a closed one comes back as POLLNVAL.
  static std::size_t openIn(std::size_t first, std::size_t end) {
    std::vector<pollfd> entries(end - first);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = pollfd{static_cast<int>(first + i), 0, 0};
    while (::poll(entries.data(), entries.size(), 0) < 0) {
      if (errno != EINTR) return 0;
    }
    std::size_t open = 0;
    for (const pollfd& entry : entries) open += (entry.revents & POLLNVAL) ? 0 : 1;
    return open;
  }

  std::size_t limit_ = 0;
};

// How often a thread looks again while descriptors are short.
constexpr auto kShortageRecheck = std::chrono::milliseconds(500);

// Accept failures that end when descriptors or memory come back.
bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

struct ConnectionThreads::State {
  std::mutex mutex;
  std::condition_variable called;  // an idle thread is wanted in accept
  std::condition_variable ended;   // a thread ended
  ConnectionLimits limits;
  DescriptorGauge descriptors;
  std::size_t reserve = 0;         // the reserve, at most a quarter of the limit
  std::size_t accepting = 0;       // threads in accept
  std::size_t serving = 0;         // connections being served
  std::size_t idle = 0;            // threads waiting for a call
  std::size_t calls = 0;           // calls not yet taken by an idle thread
  std::size_t alive = 0;
  bool stopped = false;            // the listener is gone
  bool acceptFailing = false;      // accept failed for want of descriptors or memory
  long failedAccepts = 0;          // the current run of failed accepts
  // While a refusal has been said: half the connections served when it was.
  std::optional<std::size_t> saidUntil;

  enum class Turn { Take, NoRoom, Full, Short };

  // Whether a thread may go to accept now. Says a refusal once, until the
  // connections served have fallen to half of what they were when it was said.
  // The caller of acceptOn goes to accept whenever the limits allow, so that
  // it is the one left there when the others end for idleness.
  Turn turn(bool lasting) {
    const std::size_t held = serving + accepting;
    if (saidUntil && held <= *saidUntil) saidUntil.reset();
    if (accepting >= kAccepting && !lasting) return Turn::NoRoom;
    if (held >= limits.maxConnections) {
      say("browser connections: " + std::to_string(limits.maxConnections) +
          " served at once, the most allowed; new ones wait");
      return Turn::Full;
    }
    if (acceptFailing) return Turn::Short;
    if (held > 0 && !descriptors.atLeastFree(reserve + accepting + 1)) {
      say("browser connections: fewer than " + std::to_string(reserve) + " of " +
          std::to_string(descriptors.limit()) + " file descriptors free; new ones wait until some are given back");
      return Turn::Short;
    }
    return Turn::Take;
  }
  void say(const Text& refusal) {
    if (saidUntil) return;
    saidUntil = (serving + accepting) / 2;
    printLine(refusal);
  }
  void endThread() {
    --alive;
    ended.notify_all();
  }
};

ConnectionThreads::ConnectionThreads(ConnectionLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  const std::size_t limit = state_->descriptors.limit();
  state_->reserve = limit == 0 ? limits.descriptorReserve : std::min(limits.descriptorReserve, limit / 4);
}

void ConnectionThreads::acceptOn(int listenFd, std::function<void(int)> serve) {
  // An accept that waits longer than the idle wait returns EAGAIN, so a
  // thread can see that it is not needed.
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(state_->limits.idleWait).count();
  timeval idle{};
  idle.tv_sec = static_cast<time_t>(micros / 1000000);
  idle.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  ::setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->alive;
  }
  acceptLoop(state_, listenFd, std::make_shared<const std::function<void(int)>>(std::move(serve)), true);
}

std::size_t ConnectionThreads::threads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->alive;
}

std::size_t ConnectionThreads::serving() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->serving;
}

void ConnectionThreads::descriptorsReleased() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->acceptFailing = false;
  if (state_->accepting == 0 && state_->idle > state_->calls) {
    ++state_->calls;
    state_->called.notify_one();
  }
}

void ConnectionThreads::stopAccepting() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->called.notify_all();
}

bool ConnectionThreads::waitUntilIdle(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->called.notify_all();
  return state_->ended.wait_for(lock, grace, [this] { return state_->alive == 0; });
}

void ConnectionThreads::startThread(const std::shared_ptr<State>& state, int listenFd, const Serve& serve) {
  try {
    std::thread([state, listenFd, serve] {
      nameThread("connection");
      acceptLoop(state, listenFd, serve, false);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the next connection waits for a thread whose
    // connection ends.
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->endThread();
    }
    printLine("proxyError IO: " + describeException(e));
  }
}

void ConnectionThreads::acceptLoop(const std::shared_ptr<State>& state, int listenFd, const Serve& serve,
                                   bool lasting) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    // Accept when there is room; otherwise wait for a call, for the idle
    // time at most. A thread back from a connection looks at once.
    const auto idleUntil = std::chrono::steady_clock::now() + state->limits.idleWait;
    for (;;) {
      if (state->stopped) return state->endThread();
      const State::Turn turn = state->turn(lasting);
      if (turn == State::Turn::Take) break;
      // Descriptors come back without a word when a page's own work closes
      // its files after the reply: while short of them, look again now and then.
      const bool short_ = turn == State::Turn::Short;
      const auto until = short_ ? std::min(idleUntil, std::chrono::steady_clock::now() + kShortageRecheck)
                                : idleUntil;
      ++state->idle;
      const auto wanted = [&] { return state->calls > 0 || state->stopped; };
      bool woken = true;
      if (lasting && !short_) {
        state->called.wait(lock, wanted);
      } else {
        woken = state->called.wait_until(lock, until, wanted);
      }
      --state->idle;
      if (!woken && (lasting || std::chrono::steady_clock::now() < idleUntil)) continue;
      if (!woken) return state->endThread();
      if (state->calls > 0) --state->calls;
    }
    ++state->accepting;
    lock.unlock();
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    lock.lock();
    --state->accepting;
    if (fd < 0) {
      if (error == EINVAL || error == EBADF || error == ENOTSOCK) {
        state->stopped = true;  // the listening socket is shut down
        state->called.notify_all();
        return state->endThread();
      }
      // Idle in accept for the idle time: not needed, unless no other accepts.
      if ((error == EAGAIN || error == EWOULDBLOCK) && !lasting && state->accepting > 0) {
        return state->endThread();
      }
      if (isShortage(error)) {
        // Out of descriptors (or memory): no thread accepts until a
        // connection ends or descriptors are released. Said once per run.
        if (state->failedAccepts++ == 0) {
          printLine("accept error: " + std::system_category().message(error) +
                    " (new connections wait until a connection ends)");
        }
        state->acceptFailing = true;
      }
      continue;
    }
    if (state->failedAccepts > 0) {
      printLine("accepting again after " + std::to_string(state->failedAccepts) + " failed tries");
      state->failedAccepts = 0;
    }
    ++state->serving;
    bool startAnother = false;
    if (state->accepting == 0 && state->turn(false) == State::Turn::Take) {
      if (state->idle > state->calls) {
        ++state->calls;
        state->called.notify_one();
      } else {
        ++state->alive;
        startAnother = true;
      }
    }
    lock.unlock();
    if (startAnother) startThread(state, listenFd, serve);
    try {
      (*serve)(fd);
    } catch (...) {
    }
    lock.lock();
    --state->serving;
    state->acceptFailing = false;  // its descriptor is back
  }
}

namespace {

// The reply's deadline runs from its first byte, whichever thread writes it.
void startReplyDeadline(HttpStream& stream, std::chrono::milliseconds limit) {
  if (limit.count() > 0 && !stream.writeDeadline()) {
    stream.setWriteDeadline(std::chrono::steady_clock::now() + limit);
  }
}

}  // namespace

void writeReplyAndClose(HttpStream& stream, const HttpResponse& response, const ServerShared& shared) {
  startReplyDeadline(stream, shared.replyDeadline);
  writeResponse(stream, response);
  closeAfterReply(stream, shared.linger);
}

void serveConnection(HttpStream& stream, const ServerShared& shared) {
  // The body's room in the budget is held until the reply is written.
  BodyBudget::Share bodyShare(shared.bodyBudget.get());
  ReadResult<HttpRequest> received = receiveHTTP(stream, shared.readLimits, &bodyShare);
  ReadResult<Params> decoded =
      received ? bodyParameters(std::move(received->body)) : ReadResult<Params>(received.error());
  if (!decoded) {
    printLine("recverror " + printReadError(decoded.error()));
    closeConnection(stream);
    return;
  }
  HttpRequest& request = received.value();

  std::optional<Text> cookie = findHeader(request.headers, "Cookie");
  Uri uri = browserRequestUri(request.uri);
  Params params = std::move(decoded.value());
  Text userAgent = upstreamUserAgent(findHeader(request.headers, "User-Agent"));
  const Text path = uri.path();
  const bool loginPost = path == "/login.php" && params.has_value();

  std::optional<Text> sessionId = sessionIdFromCookie(cookie);
  // One look at the sessions table gives the character and the stored server
  // (a login post needs neither).
  const std::optional<SessionRow> row = loginPost ? std::nullopt : lookupSession(*shared.sessionsDb, sessionId);
  std::optional<Text> character = requestCharacter(path, params, row);
  std::optional<Text> environmentServer = environmentGameServer();
  std::optional<Text> stored;
  if (!environmentServer && row) stored = row->server;
  Text serverUrl = chooseGameServerUrl(environmentServer, stored, character);

  ServerSessionType entry;
  try {
    entry = findOrCreateSession(*shared.sessions, SessionKey(sessionId, serverUrl),
                                shared.openChannel, shared.logDatabases, shared.stateDatabases);
  } catch (const NetworkError& e) {
    // The game server cannot be reached: the browser is told which and why
    // (the failure's text names both, as it does on every later request);
    // the connection boundary still prints the failure.
    try {
      writeReplyAndClose(stream,
                         mkResponse(502, {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                                    Text("Error: ") + e.what()),
                         shared);
    } catch (const std::exception&) {
      // The browser has gone too.
    }
    throw;
  }

  const bool chat = isChatPath(path);
  ConnectionType connection;
  connection.cookie = std::move(cookie);
  connection.userAgent = std::move(userAgent);
  connection.serverUri = uriFromString(serverUrl);
  connection.connection = chat ? entry.chatConnection : entry.pageConnection;
  connection.characterName = std::move(character);
  SessionsDatabasePtr sessionsDb = shared.sessionsDb;
  connection.registerSession = [sessionsDb](const Text& id, const Uri& server, const Text& name,
                                            long long ascension) {
    registerSession(*sessionsDb, id, server, name, ascension);
  };

  auto reply = std::make_shared<std::promise<HttpResponse>>();
  std::future<HttpResponse> answer = reply->get_future();
  // When no other request waits for it, the worker sends what it can of the
  // response itself: waking this thread first would make the browser wait for
  // it. Under load the worker goes on to the next request instead, and this
  // thread writes. This thread waits for the reply until after the worker is
  // done with the stream, so the stream is still here.
  const WorkerChannel& worker = chat ? shared.chatChannel : shared.requestChannel;
  auto early = std::make_shared<EarlyWrite>();
  const auto replyDeadline = shared.replyDeadline;
  auto sendEarly = [&stream, early, worker, replyDeadline](const HttpResponse& made) {
    if (!worker->empty()) return;
    startReplyDeadline(stream, replyDeadline);
    *early = writeResponseEarly(stream, made);
  };
  WorkerMessage message{std::move(uri), std::move(params),
                        ConnectionContext{std::move(connection), entry.serverSessionData,
                                          shared.logChannel, shared.parts},
                        reply, sendEarly};
  worker->put(std::move(message));

  HttpResponse response;
  try {
    response = answer.get();
  } catch (...) {
    response = failureResponse(std::current_exception());  // nothing was sent early
  }
  startReplyDeadline(stream, shared.replyDeadline);
  if (!early->complete) writeResponse(stream, response, early->sent);
  closeAfterReply(stream, shared.linger, early->complete);
}

}  // namespace zv

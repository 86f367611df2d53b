// One browser connection: read the request, find its session and game server,
// hand it to a worker and write what comes back. The request target is outside
// input and is reduced to a path and query before anything uses it, so the
// upstream host is always the chosen game server.
#include "ZorvaneServer/Connections.h"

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

const char* const kChatPaths[] = {"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"};

Text lowerAscii(const Text& text) {
  Text out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "//x" and "///x" become "/x".
Text collapseLeadingSlashes(Text text) {
  size_t slashes = 0;
  while (slashes < text.size() && text[slashes] == '/') ++slashes;
  if (slashes > 1) text.erase(0, slashes - 1);
  return text;
}

}  // namespace

ReadResult<Params> bodyParameters(Text&& body, std::size_t maxPairs) {
  if (body.empty()) return Params(std::nullopt);
  const std::size_t pairs = static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1;
  if (pairs > maxPairs) {
    return ReadError::parse("receiveHTTP form body of more than " + std::to_string(maxPairs) + " pairs");
  }
  Params params = formDecode(body);
  Text().swap(body);  // the pairs hold it all now
  return params;
}

SessionMap::SessionMap(SessionMapOptions options) : options_(std::move(options)) {}

SessionMap::~SessionMap() {
  std::map<SessionKey, Entry> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(entries_);
  }
}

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
      found = entries_.emplace(key, Entry{create(), {}, 0}).first;
      while (entries_.size() > options_.maxEntries && entries_.size() > 1) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it != found && (oldest == entries_.end() || it->second.useOrder < oldest->second.useOrder)) {
            oldest = it;
          }
        }
        released.push_back(std::move(oldest->second.session));
        entries_.erase(oldest);
      }
    }
    found->second.lastUsed = now();
    found->second.useOrder = ++uses_;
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
  for (int n = 1; n <= 10; ++n) {
    if (name == developer + std::to_string(n)) return true;
  }
  return false;
}

std::optional<Text> requestCharacter(SessionsDatabase& sessionsDb, const Text& path,
                                     const Params& params, const std::optional<Text>& sessionId) {
  if (path == "/login.php" && params) {
    for (const auto& [name, value] : *params) {
      if (name == "loginname") return value;
    }
    return std::nullopt;
  }
  if (!sessionId) return std::nullopt;
  std::lock_guard<std::mutex> lock(sessionsDb.mutex);
  auto rows = sqlQuery(sessionsDb.db, "SELECT charactername, ascension FROM sessions WHERE sessionid = ?;",
                       {*sessionId});
  if (rows.size() != 1 || rows[0].size() != 2) return std::nullopt;
  return rows[0][0];
}

std::optional<Text> storedServerUrl(SessionsDatabase& sessionsDb,
                                    const std::optional<Text>& sessionId) {
  if (!sessionId) return std::nullopt;
  std::lock_guard<std::mutex> lock(sessionsDb.mutex);
  auto rows = sqlQuery(sessionsDb.db, "SELECT serverurl FROM sessions WHERE sessionid = ?;", {*sessionId});
  if (rows.size() != 1 || rows[0].size() != 1) return std::nullopt;
  return rows[0][0];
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
}

ConnectionThreads::ConnectionThreads(std::chrono::milliseconds idleWait)
    : state_(std::make_shared<State>()) {
  state_->idleWait = idleWait;
}

void ConnectionThreads::acceptOn(int listenFd, std::function<void(int)> serve) {
  // An accept that waits longer than the idle wait returns EAGAIN, so a
  // thread can see that it is not needed.
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(state_->idleWait).count();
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

bool ConnectionThreads::waitUntilIdle(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->wanted.notify_all();
  return state_->ended.wait_for(lock, grace, [this] { return state_->alive == 0; });
}

void ConnectionThreads::startThread(const std::shared_ptr<State>& state, int listenFd,
                                    const std::shared_ptr<const std::function<void(int)>>& serve) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->alive;
  }
  try {
    std::thread([state, listenFd, serve] {
      nameThread("connection");
      acceptLoop(state, listenFd, serve, false);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the next connection waits for a thread that ends
    // its connection.
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      --state->alive;
      state->ended.notify_all();
    }
    printLine("proxyError IO: " + describeException(e));
  }
}

void ConnectionThreads::acceptLoop(const std::shared_ptr<State>& state, int listenFd,
                                   const std::shared_ptr<const std::function<void(int)>>& serve,
                                   bool lasting) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      while (state->waiting >= kWaiting && !state->listenerGone) {
        ++state->free;
        const bool wanted = state->wanted.wait_for(
            lock, state->idleWait, [&] { return state->waiting < kWaiting || state->listenerGone; });
        --state->free;
        if (!wanted && !lasting) {
          --state->alive;
          state->ended.notify_all();
          return;
        }
      }
      if (state->listenerGone) {
        --state->alive;
        state->ended.notify_all();
        return;
      }
      ++state->waiting;
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    bool startAnother = false;
    bool wakeFree = false;
    long failedBefore = 0;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      --state->waiting;
      if (fd < 0) {
        const bool idle = error == EAGAIN || error == EWOULDBLOCK;
        if (error == EINVAL || error == EBADF || error == ENOTSOCK) {
          state->listenerGone = true;
          state->wanted.notify_all();
          --state->alive;
          state->ended.notify_all();
          return;
        }
        if (idle && !lasting && state->waiting > 0) {
          --state->alive;
          state->ended.notify_all();
          return;
        }
        if (idle || error == EINTR || error == ECONNABORTED) continue;
        failedBefore = state->failedAccepts++;
      } else {
        failedBefore = state->failedAccepts;
        state->failedAccepts = 0;
        if (state->waiting == 0) {
          wakeFree = state->free > 0;
          startAnother = !wakeFree;
        }
      }
    }
    if (fd < 0) {
      // Out of descriptors (or memory), accept fails until a connection ends:
      // wait a moment between tries, and say so once per run of failures.
      if (failedBefore == 0) {
        printLine("accept error: " + std::system_category().message(error) + " (trying again every " +
                  std::to_string(settings::kAcceptBackoffMilliseconds) + " ms)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(settings::kAcceptBackoffMilliseconds));
      continue;
    }
    if (failedBefore > 0) printLine("accepting again after " + std::to_string(failedBefore) + " failed tries");
    if (wakeFree) state->wanted.notify_one();
    if (startAnother) startThread(state, listenFd, serve);
    try {
      (*serve)(fd);
    } catch (...) {
    }
  }
}

void serveConnection(HttpStream& stream, const ServerShared& shared) {
  ReadResult<HttpRequest> received = receiveHTTP(stream, shared.readLimits);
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
  std::optional<Text> character = requestCharacter(*shared.sessionsDb, path, params, sessionId);
  std::optional<Text> environmentServer = environmentGameServer();
  std::optional<Text> stored;
  if (!environmentServer && !loginPost) stored = storedServerUrl(*shared.sessionsDb, sessionId);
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
      writeResponse(stream, mkResponse(502,
                                       {{"Content-Type", "text/plain; charset=UTF-8"},
                                        {"Cache-Control", "no-cache"}},
                                       Text("Error: ") + e.what()));
      closeAfterReply(stream, shared.linger);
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
  auto sendEarly = [&stream, early, worker](const HttpResponse& made) {
    if (worker->empty()) *early = writeResponseEarly(stream, made);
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
  if (!early->complete) writeResponse(stream, response, early->sent);
  closeAfterReply(stream, shared.linger, early->complete);
}

}  // namespace zv

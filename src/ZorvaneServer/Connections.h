// One browser connection, from reading its request to closing it: the session
// id, the character and the game server are derived from the request, the
// `sessions` table and the environment; the session entry with its two
// upstream channels is found or created; the request goes to the request or
// the chat worker and the connection thread waits for the reply and writes it.
// Also owns the `sessions` table and the hand-over records between connection
// threads and the workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "GrV/FileStamp.h"
#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"
#include "Settings.h"
#include "ZorvaneServer/Databases.h"

namespace zv {

// What the handlers receive besides the request: the request's connection
// data, its session's caches and sinks, and the log channel.
struct ConnectionContext {
  ConnectionType connection;
  SessionDataType session;
  LogChannel logChannel;
  const ProgramParts* parts = nullptr;  // the runtime's; null in tests that need none
};

// A page-request or chat handler: (request URI, parameters, context) -> reply.
// Any failure it raises is answered with the 500 reply.
using RequestHandler =
    std::function<HttpResponse(const Uri&, const Params&, const ConnectionContext&)>;

// One request handed to a worker; the worker fills `reply` exactly once, with
// the response or with the failure that ended the handler.
struct WorkerMessage {
  Uri uri;
  Params params;
  ConnectionContext context;
  std::shared_ptr<std::promise<HttpResponse>> reply;
  // Run by the worker with the response just before it fills `reply` (not
  // after a failure): sends what the browser's socket takes at once. Must not
  // throw. May be empty.
  std::function<void(const HttpResponse&)> sendEarly;
};
using WorkerChannel = std::shared_ptr<Channel<WorkerMessage>>;

using SessionKey = std::pair<std::optional<Text>, Text>;

struct SessionMapOptions {
  // An entry without a request for this long is released by releaseIdle().
  std::chrono::milliseconds idleLimit = std::chrono::seconds(settings::kIdleReleaseSeconds);
  // Beyond this many entries the least recently used one is released.
  std::size_t maxEntries = settings::kMaxSessionEntries;
  SteadyClock clock;  // empty: std::chrono::steady_clock::now
};

// The session map: (session id, game server URL text) -> the session entry.
// Every new cookie makes an entry with two upstream channels (threads and
// sockets), so entries are released when idle and when the map is full;
// releasing only drops the map's hold: a request in flight keeps its copy of
// the entry, and the channels close when the last copy goes. A later request
// of a released session builds its entry again.
class SessionMap {
 public:
  explicit SessionMap(SessionMapOptions options = {});
  SessionMap(const SessionMap&) = delete;
  SessionMap& operator=(const SessionMap&) = delete;

  // The entry of `key`, marked as used now; when there is none, `create` runs
  // under the map's lock (so one key never gets two entries) and its result is
  // inserted. A failing `create` leaves the map unchanged. Any thread.
  ServerSessionType findOrCreate(const SessionKey& key, const std::function<ServerSessionType()>& create);
  // The entry of `key` without marking it used; absent when there is none.
  std::optional<ServerSessionType> find(const SessionKey& key) const;
  // Releases the entries idle for the limit; gives how many went.
  std::size_t releaseIdle();
  std::size_t size() const;

 private:
  struct Entry {
    ServerSessionType session;
    std::chrono::steady_clock::time_point lastUsed;
    std::uint64_t useOrder = 0;  // higher: used more recently
  };
  std::chrono::steady_clock::time_point now() const;

  SessionMapOptions options_;
  mutable std::mutex mutex_;
  std::map<SessionKey, Entry> entries_;
  std::uint64_t uses_ = 0;
};

// What the sessions table says of one session id: its character and its
// server, each absent when NULL.
struct SessionRow {
  std::optional<Text> character;
  std::optional<Text> server;
};

// The open sessions.sqlite3. Statements on it run one at a time: connection
// threads and the request worker take the lock around each of their queries.
// What the table said of an id is kept only while the database's files keep
// the stamp they had when it was read (GrV/FileStamp.h): a row the player
// removed or changed, or one another program wrote, counts at once. `known`
// and `knownStamp` are under the same lock.
struct SessionsDatabase {
  sqlite3* db = nullptr;
  std::mutex mutex;
  static constexpr std::size_t kMaxKnown = 256;
  std::map<Text, std::optional<SessionRow>> known;
  std::optional<std::pair<std::optional<FileStamp>, std::optional<FileStamp>>> knownStamp;
};
using SessionsDatabasePtr = std::shared_ptr<SessionsDatabase>;

// Opens an upstream channel to a game server URL (connchan in the program).
using ChannelOpener = std::function<ConnChan(const Text& serverUrl)>;

// Everything a connection thread shares with the rest of the server; all of it
// lives as long as the process.
struct ServerShared {
  WorkerChannel requestChannel;
  WorkerChannel chatChannel;
  std::shared_ptr<SessionMap> sessions;
  SessionsDatabasePtr sessionsDb;
  DatabaseOpener logDatabases;
  DatabaseOpener stateDatabases;
  LogChannel logChannel;
  const ProgramParts* parts = nullptr;  // the runtime's, handed to the handlers
  ChannelOpener openChannel;
  // How long a browser may take to send its request, and how large it may be.
  BrowserReadLimits readLimits;
  // What the bodies of all requests being served may hold at once; null: no
  // such budget.
  std::shared_ptr<BodyBudget> bodyBudget;
  // How long the browser may take to take a whole reply, from its first byte.
  std::chrono::milliseconds replyDeadline = std::chrono::seconds(settings::kBrowserReplyDeadlineSeconds);
  // How long what a browser sends after its reply is read and dropped.
  std::chrono::milliseconds linger = std::chrono::milliseconds(settings::kBrowserLingerMilliseconds);
};

// What the browser connection threads may hold.
struct ConnectionLimits {
  // A thread without a connection for this long ends.
  std::chrono::milliseconds idleWait = std::chrono::seconds(settings::kConnectionThreadIdleSeconds);
  // Connections served at once; more wait in the listen queue.
  std::size_t maxConnections = settings::kBrowserMaxConnections;
  // Descriptors kept free for the work of pages (at most a quarter of the
  // process's limit on open files).
  std::size_t descriptorReserve = settings::kBrowserDescriptorReserve;
};

// The threads of browser connections. They accept the connections themselves
// and the thread that accepts one serves it, so no hand-over (a wake-up of
// another thread, tens of microseconds here) stands between a browser and its
// reply. Up to kAccepting threads wait in accept (and the caller of acceptOn,
// whenever the limits let it); when an accept leaves none there, the accepting
// thread first calls an idle one or starts one, so a slow connection never
// holds up the next.
//
// A thread goes to accept only while fewer than maxConnections are served (or
// accepted) and, while any is, more descriptors than the reserve are free;
// otherwise new connections wait in the listen queue, the program says so
// once, and the thread whose connection ends looks again (while descriptors
// are short, also every half second: a page's own work gives its files back
// after the reply, unseen). An accept that fails for want of descriptors or
// memory waits the same way, also for descriptorsReleased(). A thread idle for idleWait ends, whether it waits in
// accept or for a call, unless it is the caller of acceptOn or the last one in
// accept. The threads are detached and keep the shared state alive, so the
// object may go before them.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(ConnectionLimits limits = {});
  // Accepts connections on `listenFd` on the calling thread and on the threads
  // it starts, each served by `serve` (given the new descriptor, which it
  // closes before it returns; what escapes it is dropped) on the thread that
  // accepted it. The calling thread never ends for idleness; it returns once
  // the listening socket is shut down (or stopAccepting() is called), and so
  // do the other threads when they next look for a connection.
  void acceptOn(int listenFd, std::function<void(int)> serve);
  // Threads alive, serving or waiting, the calling thread of acceptOn included.
  std::size_t threads() const;
  // Connections being served now.
  std::size_t serving() const;
  // Descriptors may have come back without a connection ending (released
  // sessions or databases): a thread waiting for them looks again. Any thread.
  void descriptorsReleased();
  // No thread goes to accept again; those waiting for their turn end. For
  // when the listening socket is shut down. Any thread.
  void stopAccepting();
  // After stopAccepting(): waits until every thread has ended, at most
  // `grace`; true when they all did.
  bool waitUntilIdle(std::chrono::milliseconds grace);

 private:
  static constexpr std::size_t kAccepting = 2;
  struct State;
  using Serve = std::shared_ptr<const std::function<void(int)>>;
  // One thread's accept-and-serve loop; `lasting` for the calling thread.
  static void acceptLoop(const std::shared_ptr<State>& state, int listenFd, const Serve& serve, bool lasting);
  // Starts a thread that looks for a connection; one that cannot start is said.
  static void startThread(const std::shared_ptr<State>& state, int listenFd, const Serve& serve);
  std::shared_ptr<State> state_;
};

// Serves one request on `stream`: an unreadable request (also one too slow,
// too large, one whose body the body budget has no room for, or a form of
// more pairs than the limit) prints "recverror " and the read error and gets
// no reply; otherwise the request is queued to its worker, the reply (or the
// 500 reply for a failure) is written within the reply deadline and the
// connection closed after the reply. The body's room in the budget is held
// until then. Runs on the connection's own thread and blocks on the worker
// without a time limit. Failures of the session lookup, of opening the
// upstream channels and of writing the reply are raised to the caller.
void serveConnection(HttpStream& stream, const ServerShared& shared);

// Writes `response` as the connection's reply, bounded by the reply deadline
// from its first byte, and closes the connection after it (closeAfterReply
// with the linger time). Throws the stream's failure.
void writeReplyAndClose(HttpStream& stream, const HttpResponse& response, const ServerShared& shared);

// --- the steps of serveConnection, exposed for tests ---

// The request URI from the request line's target. The target is outside input:
// an absolute-form target ("http://other.host/x") is reduced to its path and
// query, so that no request can name another host; then leading slashes are
// collapsed to one ("//x" is "/x").
Uri browserRequestUri(const Uri& target);

// The three paths that go to the chat worker, compared exactly.
bool isChatPath(const Text& path);

// "zorvane/<version> (macosx)", then " " and the browser's User-Agent when sent.
Text upstreamUserAgent(const std::optional<Text>& browserAgent);

// True for the developer name followed by 1 to 10 (no leading zeros), letter
// case ignored.
bool isDeveloperName(const Text& characterName);

// The character of a request: for a login post (path "/login.php" with
// parameters) the first "loginname" parameter; otherwise the sessions table's
// character of the session id, when exactly one row says so.
std::optional<Text> requestCharacter(SessionsDatabase& sessionsDb, const Text& path, const Params& params,
                                     const std::optional<Text>& sessionId);

// The row of the session id, in one query; absent without an id or a row.
std::optional<SessionRow> lookupSession(SessionsDatabase& sessionsDb, const std::optional<Text>& sessionId);
// requestCharacter over a row already looked up (absent: none).
std::optional<Text> requestCharacter(const Text& path, const Params& params, const std::optional<SessionRow>& row);

// The stored server of a session id (none for a login post): exactly one row
// with a non-NULL serverurl, else absent.
std::optional<Text> storedServerUrl(SessionsDatabase& sessionsDb, const std::optional<Text>& sessionId);

// ZORVANE_SERVER when it is set and not empty. Throws UserError, showing the
// value and an example, unless it is an http URL with a host (the program
// speaks plain HTTP only); start-up checks it once.
std::optional<Text> environmentGameServer();

// First match wins: ZORVANE_SERVER, the stored server, the development server
// for a developer name, the main server.
Text chooseGameServerUrl(const std::optional<Text>& environmentServer,
                         const std::optional<Text>& storedServer,
                         const std::optional<Text>& character);

// Finds the entry of `key` or, holding the map's lock, creates it: the page
// channel, then the chat channel, then a fresh SessionDataType over the two
// database openers. A failure to open a channel leaves the map unchanged.
// The caller's copy keeps the entry's channels open however the map drops it.
ServerSessionType findOrCreateSession(SessionMap& sessions, const SessionKey& key,
                                      const ChannelOpener& openChannel,
                                      const DatabaseOpener& logDatabases,
                                      const DatabaseOpener& stateDatabases);

// Inserts the session's row with datetime('now'); a second row for the same id
// fails with SQLite's constraint failure (the existing row stays).
void registerSession(SessionsDatabase& sessionsDb, const Text& sessionId, const Uri& serverUri,
                     const Text& characterName, long long ascension);

// The decoded pairs of a request body, absent for an empty body; the body is
// emptied as it is decoded. A body of more pairs than `maxPairs` is refused
// with the ReadError (each pair costs far more memory than its bytes).
ReadResult<Params> bodyParameters(Text&& body, std::size_t maxPairs = settings::kBrowserMaxFormPairs);

// The CREATE statement of the sessions table, run at start-up.
inline constexpr const char* kSessionsCreateSql =
    "CREATE TABLE IF NOT EXISTS sessions(sessionid TEXT, timestamp TEXT, serverurl TEXT, "
    "charactername TEXT, ascension INTEGER, PRIMARY KEY(sessionid));";

}  // namespace zv

// The records every subsystem shares: the per-request context, the upstream
// connection data, the per-session caches and sinks, one page load, and the
// exceptions of page fetching. Plain data: values, cells and callbacks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "GrV/Channel.h"
#include "GrV/Uri.h"

struct sqlite3;

namespace zv {

// Program text: code points held as UTF-8.
using Text = std::string;

// Form pairs (name, value) in order; a GET has none (absent).
using FormPairs = std::vector<std::pair<Text, Text>>;
using Params = std::optional<FormPairs>;
// Response or request header lines (name, value) in order.
using Headers = std::vector<std::pair<Text, Text>>;

// Form pairs kept beyond the call that got them (the page-load record of a
// page, written after the request), shared rather than copied: a form of many
// MB is held once. While a LentParams lives on a thread, the Params it holds
// are lent to whatever that thread calls: keepParams of that very object
// gives the shared one. Nests; the calling thread only.
class LentParams {
 public:
  explicit LentParams(std::shared_ptr<const Params> params);
  ~LentParams();
  LentParams(const LentParams&) = delete;
  LentParams& operator=(const LentParams&) = delete;

  const Params& get() const { return *params_; }

 private:
  friend std::shared_ptr<const Params> keepParams(const Params& params);
  friend std::shared_ptr<const Params> lentParams();
  std::shared_ptr<const Params> params_;
  const LentParams* outer_;
};

// `params` to keep: shared when they are lent on this thread, else a copy.
std::shared_ptr<const Params> keepParams(const Params& params);
// The params lent last on this thread (still lent), or null.
std::shared_ptr<const Params> lentParams();

// The state of one request: five statesets, always in this order.
struct GameState {
  std::map<Text, Text> request;
  std::map<Text, Text> session;
  std::map<Text, Text> character;
  std::map<Text, Text> ascension;
  std::map<Text, Text> day;
  bool operator==(const GameState&) const = default;
};

// A queued log write; run in order by the single log-writer thread.
using LogAction = std::function<void()>;
using LogChannel = std::shared_ptr<Channel<LogAction>>;

// What modules keep about one open database connection between the actions
// that run on it (e.g. which rows a table is known to hold). The connection's
// worker makes the notes with the connection and destroys them before it
// closes it, so nothing kept outlives the connection it describes. Each module
// keys its note by a type of its own. Only the connection's worker thread
// touches them.
class ConnectionNotes {
 public:
  ConnectionNotes() = default;
  ConnectionNotes(const ConnectionNotes&) = delete;
  ConnectionNotes& operator=(const ConnectionNotes&) = delete;

  // The note of type T, value-initialised at its first use.
  template <typename T>
  T& of() {
    std::shared_ptr<void>& slot = notes_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> notes_;
};

// The open connection a database action runs on, with its worker's notes.
// Converts to the bare handle, so an action may take a `sqlite3*`; made from a
// bare handle it carries no notes, and the action keeps nothing between runs.
struct DbHandle {
  DbHandle(sqlite3* db, ConnectionNotes* notes = nullptr) : db(db), notes(notes) {}  // NOLINT: implicit
  operator sqlite3*() const { return db; }  // NOLINT: implicit

  sqlite3* db;
  ConnectionNotes* notes;  // null: nothing is kept about the connection
};

// Work for one database's own thread; receives the open handle.
using DbAction = std::function<void(DbHandle)>;

// The pipelined upstream connection channel (GrV/Network.h).
class UpstreamChannel;
using ConnChan = std::shared_ptr<UpstreamChannel>;

// The item records of the items cache file, by id and by name (Lua script functions).
struct ItemLookups;

// A lock-protected optional status text; see demandStatus. `pending`, when
// set, gives the text of a query already sent.
struct StatusSlot {
  std::mutex mutex;
  std::optional<Text> text;
  std::function<Text()> pending;
};
using StatusSlotPtr = std::shared_ptr<StatusSlot>;

// Answers the slot's text, taking it under the slot's lock when the slot is
// empty: from the pending query (used once), else fetched with `fetch`. A
// failure leaves the slot empty and propagates.
Text demandStatus(StatusSlot& slot, const std::function<Text()>& fetch);

struct RefType;

// Per-session caches and sinks, shared by every request of one ServerSessionType.
struct SessionDataType {
  std::shared_ptr<Cell<StatusSlotPtr>> apiStatusCache;
  std::shared_ptr<Cell<std::shared_ptr<const ItemLookups>>> itemDataCache;
  // Queue the action on the page-log database of the character and ascension; never wait.
  std::function<void(const RefType&, DbAction)> withLogDatabase;
  // Queue the action on the character's state database; never wait.
  std::function<void(const RefType&, DbAction)> withStateDatabase;
};

// A fresh SessionDataType: an empty status slot, no item data, the given sinks.
SessionDataType makeSessionData(std::function<void(const RefType&, DbAction)> withLogDatabase,
                                std::function<void(const RefType&, DbAction)> withStateDatabase);

// The upstream connection data of one request.
struct ConnectionType {
  std::optional<Text> cookie;  // the browser's Cookie header, as received
  Text userAgent;
  Uri serverUri;               // absolute base URI of the chosen game server
  ConnChan connection;         // the session's chat or page channel
  std::optional<Text> characterName;
  // (session id, game server URI, character name, ascension number)
  std::function<void(const Text&, const Uri&, const Text&, long long)> registerSession;
};

// One browser session at one game server; lives as long as the process.
struct ServerSessionType {
  ConnChan chatConnection;
  ConnChan pageConnection;
  SessionDataType serverSessionData;
};

// A page as retrieved: body, final URI after redirects, response headers.
struct PageResult {
  Text body;
  Uri uri;
  Headers headers;
};

// Outcome of processPage: on success the processed page, else the failure message;
// the URI is the final one either way.
struct ProcessResult {
  bool ok = false;
  Text text;
  Uri uri;
};

// The long-lived parts of the program that the request path uses. The server's
// runtime (ZorvaneServer/Runtime.h) makes and owns them and outlives every
// request; tests make the ones they need. A part left null is done without:
// no cache is kept, and a job meant to run beside the request runs on the
// calling thread instead.
class ChunkCache;      // Lua/ChunkCache.h: compiled hook scripts
class StateFileCache;  // State/Model.h: the state files last read or written
class StateSaves;      // State/Loading.h: set-table writes waiting for the state databases
class WorkerPool;      // GrV/Workers.h
struct LastSave;
struct ProgramParts {
  ChunkCache* scriptChunks = nullptr;
  StateFileCache* stateFiles = nullptr;
  // Without it each save's database action writes only its own sets.
  StateSaves* stateSaves = nullptr;
  // The jobs that follow a page, one at a time in the order they were
  // posted: the status refresh behind each page, the page-load record, the
  // data-file check's look at its stamps. One thread for all of them: a
  // page costs one hand-over to it, not one per job.
  WorkerPool* pageJobs = nullptr;
  // Jobs that may take minutes and must hold up nothing else: data-file
  // downloads, the compression of old logs.
  WorkerPool* slowJobs = nullptr;
};

// Runs `job` on `pool` (see ProgramParts), or now on the calling thread when
// the pool is null. With `atEnd` the pool is woken only when the calling
// thread's HeldWakes ends (GrV/Channel.h): for jobs that gain nothing from
// starting while the request goes on.
void runBeside(WorkerPool* pool, std::function<void()> job, bool atEnd = false);

using WaitAction = std::function<PageResult()>;
using StatusAction = std::function<Text()>;

// The per-request context. Every callback receives the context it came from first.
struct RefType {
  std::function<ProcessResult(const RefType&, const Uri&, const Params&)> processPage;
  std::function<PageResult(const RefType&, const Uri&, const Params&)> retrievePage;
  std::function<WaitAction(const RefType&, const Uri&, const Params&)> retrievePageQueued;
  std::function<Text(const RefType&)> getApiStatusText;
  std::function<StatusAction(const RefType&)> getApiStatusAction;
  std::function<void(const RefType&)> refreshApiStatus;
  ConnectionType connectionData;
  std::shared_ptr<Cell<std::optional<GameState>>> stateVar;
  SessionDataType sessionData;
  LogChannel logChannel;
  const ProgramParts* parts = nullptr;  // see ProgramParts; never owned here
  // What this request last saved (proxy/PageProcessing.h), shared by the
  // copies of its context; null: every save goes through.
  std::shared_ptr<LastSave> lastSave;
};

// The value of `key` in the session set of the request's state; absent when
// the set has no such key. UserError when no state is loaded.
std::optional<Text> sessionValue(const RefType& ref, const Text& key);

// A context with only the log channel set, for log lines before any page context
// exists. Calling any of its callbacks throws std::logic_error.
RefType makeLogOnlyContext(LogChannel logChannel);

// Local date and time with its zone: UTC seconds since the epoch (with fraction),
// the zone's offset east of UTC in seconds, and its abbreviation (may be empty).
struct ZonedTime {
  long long seconds = 0;        // whole seconds since the epoch, UTC
  long long picoseconds = 0;    // fraction of the second, 0 .. 10^12-1
  int offsetSeconds = 0;
  Text zoneName;
  bool operator==(const ZonedTime&) const = default;
};

// One page load, in the column order of the pageloads table.
struct LogItem {
  ZonedTime time;
  Text statusBefore;
  Text statusAfter;
  std::optional<GameState> stateBefore;
  std::optional<GameState> stateAfter;
  Text sessionId;
  Uri requestedUrl;
  Params parameters;
  Uri retrievedUrl;
  Text pageText;
};

// A failure raised with a message of the program's own; printed by generic
// handlers as "user error (" message ")".
class UserError : public std::runtime_error {
 public:
  explicit UserError(const Text& message) : std::runtime_error(message) {}
};

// How a generic handler prints a failure: user errors in their wrapped form,
// everything else as its own text.
Text describeException(const std::exception& e);

// The errors of page fetching; what() is the text every handler prints or sends.
class ConnectionException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(Text wanted, Uri received)
      : ConnectionException("Error loading URL: " + wanted + ", received: " + received.str()),
        wanted(std::move(wanted)), received(std::move(received)) {}
  Text wanted;
  Uri received;
};

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException() : ConnectionException("Not logged in") {}
};

class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(Text page)
      : ConnectionException("Error loading API, page returned: " + page), page(std::move(page)) {}
  Text page;
};

}  // namespace zv

// The running program's one owner: everything that lives as long as the
// program is made here at start-up, in a fixed order, and stopped here in the
// reverse order when the program is asked to end. No other code keeps process
// state or starts a long-lived thread of its own.
//
// Thread kinds, what each does and what it may touch:
//   log writer       1   runs the log channel's actions (text and detailed logs)
//                        in queue order; touches only log files
//   request worker   1   runs the page-request handler for one message at a
//                        time, in arrival order: state files, hooks, the game
//                        connections, the caches and pools below
//   chat worker      1   the same for chat polls and /favicon.ico
//   data-file loader 1   the first data-file check, then sets the loaded flag;
//                        ends
//   idle sweeper     1   every half minute releases idle sessions and databases
//   page jobs        1   what follows a page, in order: the status refresh,
//                        the page-load record (detailed log line, page-log
//                        database row), the data-file check's look at its
//                        stamps
//   slow jobs        <=2 data-file downloads, compression of old logs
//   database worker  1 per open database: the only user of its connection
//   upstream reader  1 per game connection (owned by its channel, which a
//                        session entry owns): reads the answers no
//                        caller comes for, and those that reach their
//                        limit unread; callers read their own
//   connection       as needed, one per browser connection served (at most
//                        kBrowserMaxConnections) and up to two waiting in
//                        accept: accept a browser connection, read its request,
//                        hand it to a worker and write the reply; one idle for
//                        kConnectionThreadIdleSeconds ends
//   the main thread  waits for SIGINT or SIGTERM, then stops the rest
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "GrV/UtilTypes.h"
#include "GrV/Workers.h"
#include "Lua/ChunkCache.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "ZorvaneServer/Connections.h"

namespace zv {

class ServerRuntime {
 public:
  // Takes the base directory first (a second program on it fails here with
  // UserError, before anything is written), then starts everything in the
  // fixed order: the log writer (and the
  // "runproxyserver" debug line), the listening socket on `port()`, the
  // request and chat workers, the session map and the sessions database, the
  // maps of open databases, the data-file loader, then the accepting
  // connection threads. Failures to open the listening socket or the sessions
  // database are raised (what was started is stopped again).
  ServerRuntime(RequestHandler requestHandler, RequestHandler chatHandler,
                const std::function<int()>& port);
  ~ServerRuntime();  // stop()
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // Stops in the reverse order: no more connections (those being served get
  // a few seconds to finish), the workers after the message in hand (a
  // request still queued gets the failure reply), the sessions and their game
  // connections, the pools after their queued jobs, the databases after their
  // queued actions, and the log writer after every queued line. Idempotent.
  void stop();

 private:
  void startWorkers(RequestHandler requestHandler, RequestHandler chatHandler);
  void startIdleSweeper();
  void startDataFileLoader();
  void stopWorker(const WorkerChannel& channel, std::thread& worker);

  int baseLock_ = -1;  // held for as long as the runtime lives
  LogChannel logChannel_;
  std::thread logWriter_;
  RefType bootstrap_;
  WorkerPool pageJobs_{"page jobs", 1};
  WorkerPool slowJobs_{"slow jobs", 2};
  ChunkCache scriptChunks_;
  StateFileCache stateFiles_;
  StateSaves stateSaves_;
  ProgramParts parts_;
  int listenFd_ = -1;
  WorkerChannel requestChannel_;
  WorkerChannel chatChannel_;
  std::thread requestWorker_;
  std::thread chatWorker_;
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<SessionMap> sessions_;
  std::shared_ptr<OpenDatabases> logDatabases_;
  std::shared_ptr<OpenDatabases> stateDatabases_;
  std::shared_ptr<std::atomic_bool> dataFilesLoaded_;
  std::thread dataFileLoader_;
  std::thread idleSweeper_;
  ConnectionThreads connections_;
  std::thread listener_;
  std::mutex stopMutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
};

}  // namespace zv

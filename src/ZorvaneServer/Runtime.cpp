// Start-up and shut-down of everything the program keeps. The start-up order
// is fixed (log writer first, so that even a failing start can log; the
// listening socket before the workers; the data-file loader last), and
// connections are accepted as soon as the connection threads run: until the
// first data-file check has finished they get the 503 reply.
#include "ZorvaneServer/Runtime.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>

#include "GrV/Network.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"
#include "HardcodedGameStuff/Schedule.h"
#include "Logging/Logging.h"
#include "Settings.h"
#include "ZorvaneServer/Server.h"

namespace zv {

namespace {

// How long connections being served, and the first data-file check, may take
// to finish once the program is asked to end.
constexpr auto kStopGrace = std::chrono::seconds(5);

// A browser socket: no delay for small writes (a reply is written whole and
// corked). Reads and the reply are bounded by the stream's deadlines; the
// listening socket's accept time limit, which the socket inherits, is not one
// for reads.
void prepareBrowserSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

SessionsDatabasePtr openSessionsDatabase() {
  auto sessions = std::make_shared<SessionsDatabase>();
  sessions->db = openDatabase("state", "sessions.sqlite3");
  try {
    sqlQuery(sessions->db, kSessionsCreateSql, {});
  } catch (...) {
    sqlite3_close(sessions->db);
    throw;
  }
  return sessions;
}

}  // namespace

ServerRuntime::ServerRuntime(RequestHandler requestHandler, RequestHandler chatHandler,
                             const std::function<int()>& port)
    : baseLock_(lockBaseDirectory()), logChannel_(std::make_shared<Channel<LogAction>>()) {
  logWriter_ = std::thread([channel = logChannel_] {
    nameThread("log writer");
    runLogWriter(channel);
  });
  bootstrap_ = makeLogOnlyContext(logChannel_);
  parts_.scriptChunks = &scriptChunks_;
  parts_.stateFiles = &stateFiles_;
  parts_.stateSaves = &stateSaves_;
  parts_.slowJobs = &slowJobs_;
  parts_.pageJobs = &pageJobs_;
  try {
    log_debug_msg(bootstrap_, "runproxyserver");
    listenFd_ = openListeningSocket(port());
    removeLeftoverTempFiles(getDirectory("state"));  // the port is ours: no other writer runs

    startWorkers(std::move(requestHandler), std::move(chatHandler));
    sessions_ = std::make_shared<SessionMap>();
    SessionsDatabasePtr sessionsDb = openSessionsDatabase();
    logDatabases_ = makeLogDatabases();
    stateDatabases_ = makeStateDatabases();
    startIdleSweeper();

    startDataFileLoader();

    shared_ = std::make_shared<ServerShared>();
    shared_->requestChannel = requestChannel_;
    shared_->chatChannel = chatChannel_;
    shared_->sessions = sessions_;
    shared_->sessionsDb = sessionsDb;
    shared_->logDatabases = databaseOpener(logDatabases_);
    shared_->stateDatabases = databaseOpener(stateDatabases_);
    shared_->logChannel = logChannel_;
    shared_->parts = &parts_;
    shared_->openChannel = [](const Text& url) { return connchan(url); };
    shared_->bodyBudget = std::make_shared<BodyBudget>(settings::kBrowserBodyBudgetBytes);

    listener_ = std::thread([this, shared = shared_, loaded = dataFilesLoaded_] {
      nameThread("connection");
      connections_.acceptOn(listenFd_, [shared, loaded](int fd) {
        prepareBrowserSocket(fd);
        serveAcceptedConnection(std::make_shared<HttpStream>(fd), *shared, *loaded);
      });
    });
  } catch (...) {
    stop();
    throw;
  }
}

ServerRuntime::~ServerRuntime() { stop(); }

void ServerRuntime::startWorkers(RequestHandler requestHandler, RequestHandler chatHandler) {
  requestChannel_ = std::make_shared<Channel<WorkerMessage>>();
  requestWorker_ = std::thread([channel = requestChannel_, handler = std::move(requestHandler),
                                bootstrap = bootstrap_] {
    nameThread("requests");
    for (;;) {
      WorkerMessage message = channel->take();
      if (!message.reply) return;  // the stop marker
      // The log writer, the databases and the page's jobs are woken once the
      // browser has its answer.
      HeldWakes held;
      serveRequestMessage(message, handler, bootstrap);
    }
  });
  chatChannel_ = std::make_shared<Channel<WorkerMessage>>();
  chatWorker_ = std::thread([channel = chatChannel_, handler = std::move(chatHandler)] {
    nameThread("chat");
    for (;;) {
      WorkerMessage message = channel->take();
      if (!message.reply) return;
      serveChatMessage(message, handler);
    }
  });
}

// Every idle-sweep interval, sessions and character databases without use for
// the idle limit are released; the wait ends early when the program stops.
void ServerRuntime::startIdleSweeper() {
  idleSweeper_ = std::thread([this] {
    nameThread("idle sweep");
    std::unique_lock<std::mutex> lock(stopMutex_);
    for (;;) {
      if (stopping_.wait_for(lock, std::chrono::seconds(settings::kIdleSweepSeconds),
                             [this] { return stopped_; }))
        return;
      lock.unlock();
      try {
        sessions_->releaseIdle();
        logDatabases_->releaseIdle();
        stateDatabases_->releaseIdle();
      } catch (const std::exception& e) {
        printLine("idle release: " + describeException(e));
      }
      // Released sessions and databases give descriptors back, and others may
      // have come back meanwhile: connections that wait for them are looked at.
      connections_.descriptorsReleased();
      lock.lock();
    }
  });
}

// The data-file loader: the first check, then the flag. A failure that
// escapes the check leaves the flag false for good.
void ServerRuntime::startDataFileLoader() {
  dataFilesLoaded_ = std::make_shared<std::atomic_bool>(false);
  dataFileLoader_ = std::thread([loaded = dataFilesLoaded_] {
    nameThread("data files");
    try {
      checkDataFiles();
      loaded->store(true);
    } catch (const std::exception& e) {
      std::cerr << "data-file loader: " << describeException(e) << std::endl;
    } catch (...) {
      std::cerr << "data-file loader: unknown failure" << std::endl;
    }
  });
}

// The worker ends after the message in hand; messages still queued behind
// the stop marker get the failure reply.
void ServerRuntime::stopWorker(const WorkerChannel& channel, std::thread& worker) {
  if (!channel) return;
  channel->put(WorkerMessage{});
  if (worker.joinable()) worker.join();
  while (std::optional<WorkerMessage> left = channel->tryTake()) {
    if (left->reply)
      left->reply->set_exception(std::make_exception_ptr(std::runtime_error("Zorvane is stopping")));
  }
}

void ServerRuntime::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.notify_all();
  // No more connections; those being served finish or are cut off.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  connections_.stopAccepting();  // also the threads that wait for their turn
  if (listener_.joinable()) listener_.join();
  connections_.waitUntilIdle(kStopGrace);
  stopWorker(requestChannel_, requestWorker_);
  stopWorker(chatChannel_, chatWorker_);
  if (idleSweeper_.joinable()) idleSweeper_.join();
  // The first data-file check may be in a long download: it is not waited for.
  if (dataFileLoader_.joinable()) dataFileLoader_.detach();
  // The sessions and their game connections, then what runs beside requests.
  shared_.reset();
  sessions_.reset();
  pageJobs_.stop(kStopGrace);
  slowJobs_.stop(kStopGrace);
  // The databases run what was queued for them, then the log writer every line.
  logDatabases_.reset();
  stateDatabases_.reset();
  if (logWriter_.joinable()) {
    logChannel_->put(LogAction());
    logWriter_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (baseLock_ >= 0) ::close(baseLock_);
  baseLock_ = -1;
}

}  // namespace zv

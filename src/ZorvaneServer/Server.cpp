// Start-up and the accept loop. Everything made here lives until the process
// ends (there is no shutdown path); only session entries and database workers
// are released when idle, and made again when needed. The order of the
// start-up steps is fixed (log writer first, so that even a failing start can
// log; the listening socket before the workers; the data-file loader last),
// and connections are accepted as soon as the loop runs: until the first
// data-file check has finished they get the 503 reply.
#include "ZorvaneServer/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "GrV/Http.h"
#include "GrV/Network.h"
#include "GrV/Util.h"
#include "GrV/Workers.h"
#include "HardcodedGameStuff/Environment.h"
#include "HardcodedGameStuff/Schedule.h"
#include "Logging/Logging.h"
#include "Settings.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

namespace {

[[noreturn]] void throwSocketError(int fd, const char* what) {
  int error = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

// The log-writer thread: runs every queued log action, forever.
void startLogWriter(const LogChannel& logChannel) {
  std::thread([logChannel] {
    nameThread("log writer");
    runLogWriter(logChannel);
  }).detach();
}

void startRequestWorker(const WorkerChannel& channel, RequestHandler handler, RefType bootstrap) {
  std::thread([channel, handler = std::move(handler), bootstrap = std::move(bootstrap)] {
    nameThread("requests");
    for (;;) serveRequestMessage(channel->take(), handler, bootstrap);
  }).detach();
}

void startChatWorker(const WorkerChannel& channel, RequestHandler handler) {
  std::thread([channel, handler = std::move(handler)] {
    nameThread("chat");
    for (;;) serveChatMessage(channel->take(), handler);
  }).detach();
}

// The data-file loader: the first check, then the flag. A failure that escapes
// the check leaves the flag false for good.
void startDataFileLoader(std::function<void()> check, std::shared_ptr<std::atomic_bool> loaded) {
  std::thread([check = std::move(check), loaded] {
    nameThread("data files");
    try {
      check();
      loaded->store(true);
    } catch (const std::exception& e) {
      std::cerr << "data-file loader: " << describeException(e) << std::endl;
    } catch (...) {
      std::cerr << "data-file loader: unknown failure" << std::endl;
    }
  }).detach();
}

SessionsDatabasePtr openSessionsDatabase() {
  auto sessions = std::make_shared<SessionsDatabase>();
  sessions->db = openDatabase("state", "sessions.sqlite3");
  sqlQuery(sessions->db, kSessionsCreateSql, {});
  return sessions;
}

// Every idle-sweep interval: sessions and character databases without use for
// the idle limit are released.
void startIdleSweeper(std::shared_ptr<SessionMap> sessions, std::shared_ptr<OpenDatabases> logDatabases,
                      std::shared_ptr<OpenDatabases> stateDatabases) {
  std::thread([sessions, logDatabases, stateDatabases] {
    nameThread("idle sweep");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(settings::kIdleSweepSeconds));
      try {
        sessions->releaseIdle();
        logDatabases->releaseIdle();
        stateDatabases->releaseIdle();
      } catch (const std::exception& e) {
        printLine("idle release: " + describeException(e));
      }
    }
  }).detach();
}

// A browser socket: no delay for small writes (a reply is written whole and
// corked), and a send that makes no progress for the stall limit fails rather
// than holding the connection's thread for a browser that stopped reading.
void prepareBrowserSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval stall{};
  stall.tv_sec = settings::kBrowserWriteStallSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  // The listening socket's accept time limit is not one for reads.
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

void closeQuietly(HttpStream& stream) {
  try {
    closeConnection(stream);
  } catch (...) {
    stream.close();
  }
}

}  // namespace

int openListeningSocket(int port) {
  int fd = tcpSocket();
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    throwSocketError(fd, "setsockopt SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throwSocketError(fd, "bind");
  if (::listen(fd, SOMAXCONN) != 0) throwSocketError(fd, "listen");
  return fd;
}

void serveRequestMessage(const WorkerMessage& message, const RequestHandler& handler,
                         const RefType& bootstrap) {
  try {
    logRetrieveFile(bootstrap, Text("proxy:") + message.uri.str(), message.params);
    logtimeUrl(bootstrap, "request", message.uri);
    HttpResponse response =
        logtimeInterval(bootstrap, "creating response for: " + message.uri.str(),
                        [&] { return handler(message.uri, message.params, message.context); });
    if (message.sendEarly) message.sendEarly(response);
    message.reply->set_value(std::move(response));
  } catch (...) {
    message.reply->set_exception(std::current_exception());
  }
}

void serveChatMessage(const WorkerMessage& message, const RequestHandler& handler) {
  try {
    HttpResponse response = handler(message.uri, message.params, message.context);
    if (message.sendEarly) message.sendEarly(response);
    message.reply->set_value(std::move(response));
  } catch (...) {
    message.reply->set_exception(std::current_exception());
  }
}

bool isInputOutputFailure(const std::exception& failure) {
  return dynamic_cast<const std::system_error*>(&failure) != nullptr ||
         dynamic_cast<const SqlError*>(&failure) != nullptr ||
         dynamic_cast<const UserError*>(&failure) != nullptr ||
         dynamic_cast<const NetworkError*>(&failure) != nullptr ||
         dynamic_cast<const ReadErrorException*>(&failure) != nullptr ||
         dynamic_cast<const HttpExchangeError*>(&failure) != nullptr;
}

void serveAcceptedConnection(const std::shared_ptr<HttpStream>& stream, const ServerShared& shared,
                             const std::atomic_bool& dataFilesLoaded) {
  if (!dataFilesLoaded.load()) {
    try {
      (void)receiveHTTP(*stream, shared.readLimits);
      // A read cut off by its deadline has closed the stream: nothing to answer.
      if (!stream->isClosed()) {
        writeResponse(*stream, stillLoadingResponse());
        closeAfterReply(*stream, shared.linger);
      }
    } catch (const std::exception& e) {
      printLine("proxyError IO: " + describeException(e));
    }
    closeQuietly(*stream);
    return;
  }
  try {
    try {
      serveConnection(*stream, shared);
    } catch (const std::exception& e) {
      if (!isInputOutputFailure(e)) throw;
      printLine("proxyError IO: " + describeException(e));
    }
  } catch (const std::exception& e) {
    // Ends this connection only: the failure goes no further than this thread.
    printLine("proxyError Some: " + describeException(e));
  } catch (...) {
    printLine("proxyError Some: unknown failure");
  }
  closeQuietly(*stream);
}

void runproxyserver(RequestHandler requestHandler, RequestHandler chatHandler,
                    const std::function<int()>& port, ServerOptions options) {
  auto logChannel = std::make_shared<Channel<LogAction>>();
  startLogWriter(logChannel);
  RefType bootstrap = makeLogOnlyContext(logChannel);
  log_debug_msg(bootstrap, "runproxyserver");

  int listenFd = openListeningSocket(port());
  removeLeftoverTempFiles(getDirectory("state"));  // the port is ours: no other writer runs

  auto requestChannel = std::make_shared<Channel<WorkerMessage>>();
  startRequestWorker(requestChannel, std::move(requestHandler), bootstrap);
  auto chatChannel = std::make_shared<Channel<WorkerMessage>>();
  startChatWorker(chatChannel, std::move(chatHandler));

  auto sessions = std::make_shared<SessionMap>();
  SessionsDatabasePtr sessionsDb = openSessionsDatabase();

  std::shared_ptr<OpenDatabases> logDatabases = makeLogDatabases();
  std::shared_ptr<OpenDatabases> stateDatabases = makeStateDatabases();
  startIdleSweeper(sessions, logDatabases, stateDatabases);

  auto dataFilesLoaded = std::make_shared<std::atomic_bool>(false);
  std::function<void()> check = options.checkDataFiles;
  if (!check) check = [] { checkDataFiles(); };
  startDataFileLoader(std::move(check), dataFilesLoaded);

  auto shared = std::make_shared<ServerShared>();
  shared->requestChannel = requestChannel;
  shared->chatChannel = chatChannel;
  shared->sessions = sessions;
  shared->sessionsDb = sessionsDb;
  shared->logDatabases = logDatabaseOpener(logDatabases);
  shared->stateDatabases = stateDatabaseOpener(stateDatabases);
  shared->logChannel = logChannel;
  shared->openChannel =
      options.openChannel ? options.openChannel : ChannelOpener([](const Text& url) { return connchan(url); });

  ConnectionThreads connectionThreads;
  connectionThreads.acceptOn(listenFd, [shared, dataFilesLoaded](int fd) {
    prepareBrowserSocket(fd);
    serveAcceptedConnection(std::make_shared<HttpStream>(fd), *shared, *dataFilesLoaded);
  });
}

}  // namespace zv

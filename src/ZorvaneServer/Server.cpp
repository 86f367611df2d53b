// Start-up and the accept loop. Everything made here lives until the process
// ends: there is no shutdown path. The order of the start-up steps is fixed
// (log writer first, so that even a failing start can log; the listening
// socket before the workers; the data-file loader last), and connections are
// accepted as soon as the loop runs: until the first data-file check has
// finished they get the 503 reply.
#include "ZorvaneServer/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "GrV/Http.h"
#include "GrV/Network.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"
#include "HardcodedGameStuff/Schedule.h"
#include "Logging/Logging.h"
#include "proxy/Responses.h"

namespace zv {

namespace {

[[noreturn]] void throwSocketError(int fd, const char* what) {
  int error = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

// The log-writer thread: runs every queued log action, forever.
void startLogWriter(const LogChannel& logChannel) {
  std::thread([logChannel] { runLogWriter(logChannel); }).detach();
}

void startRequestWorker(const WorkerChannel& channel, RequestHandler handler, RefType bootstrap) {
  std::thread([channel, handler = std::move(handler), bootstrap = std::move(bootstrap)] {
    for (;;) serveRequestMessage(channel->take(), handler, bootstrap);
  }).detach();
}

void startChatWorker(const WorkerChannel& channel, RequestHandler handler) {
  std::thread([channel, handler = std::move(handler)] {
    for (;;) serveChatMessage(channel->take(), handler);
  }).detach();
}

// The data-file loader: the first check, then the flag. A failure that escapes
// the check leaves the flag false for good.
void startDataFileLoader(std::function<void()> check, std::shared_ptr<std::atomic_bool> loaded) {
  std::thread([check = std::move(check), loaded] {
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
    message.reply->set_value(std::move(response));
  } catch (...) {
    message.reply->set_exception(std::current_exception());
  }
}

void serveChatMessage(const WorkerMessage& message, const RequestHandler& handler) {
  try {
    message.reply->set_value(handler(message.uri, message.params, message.context));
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
      (void)receiveHTTP(*stream);
      writeResponse(*stream, stillLoadingResponse());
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

  auto dataFilesLoaded = std::make_shared<std::atomic_bool>(false);
  std::function<void()> check = options.checkDataFiles;
  if (!check) check = [] { checkDataFiles(); };
  startDataFileLoader(std::move(check), dataFilesLoaded);

  auto shared = std::make_shared<const ServerShared>(ServerShared{
      requestChannel, chatChannel, sessions, sessionsDb, logDatabaseOpener(logDatabases),
      stateDatabaseOpener(stateDatabases), logChannel,
      options.openChannel ? options.openChannel : ChannelOpener([](const Text& url) { return connchan(url); })});

  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a moment rather than spin.
      printLine("accept error: " + std::system_category().message(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto stream = std::make_shared<HttpStream>(fd);
    try {
      std::thread([stream, shared, dataFilesLoaded] {
        serveAcceptedConnection(stream, *shared, *dataFilesLoaded);
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: the connection is dropped.
      printLine("proxyError IO: " + describeException(e));
    }
  }
}

}  // namespace zv

// The workers' steps, one accepted browser connection, and the program's
// main loop: the runtime, then a wait for the signal that ends the program.
#include "ZorvaneServer/Server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "GrV/Http.h"
#include "GrV/Network.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

namespace {

// Raises the failure of the socket call just made, so it must be called before anything else can
// change errno. The value is copied first because close may overwrite it. A negative descriptor is
// not closed.
[[noreturn]] void throwSocketError(int fd, const char* what) {
  int error = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

// serveAcceptedConnection calls this after its own handlers, where an exception would leave the
// thread's body. When the orderly close throws, the stream is therefore closed directly and the
// failure is dropped.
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
  // This has to come before bind to have any effect. It lets a restarted program take the port
  // again while old connections on it are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    throwSocketError(fd, "setsockopt SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The cast keeps 16 bits, which loses nothing for a value from listeningPort: 83617 has already
  // become 18081 there. Port 0 makes the system choose a free port.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throwSocketError(fd, "bind");
  if (::listen(fd, SOMAXCONN) != 0) throwSocketError(fd, "listen");
  return fd;
}

void serveRequestMessage(WorkerMessage& message, const RequestHandler& handler,
                         const RefType& bootstrap) {
  try {
    // From here on the parameters are reached through params.get() only, since the message has
    // given them up. Logging also runs inside the try block, so a failing log line becomes the
    // request's failure reply.
    const LentParams params(std::make_shared<const Params>(std::move(message.params)));
    message.params.reset();
    logRetrieveFile(bootstrap, Text("proxy:") + uriForLog(message.uri), params.get());
    logtimeUrl(bootstrap, "request", message.uri);
    HttpResponse response =
        logtimeInterval(bootstrap, "creating response for: " + uriForLog(message.uri),
                        [&] { return handler(message.uri, params.get(), message.context); });
    // The early send must come first, because set_value moves the response away. If it throws, the
    // reply cell gets that exception instead of the response.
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
  // The casts also match classes derived from these types. Whatever matches none of them is
  // reported as "proxyError Some: ".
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
      // The request is read although its content is ignored: closing a socket with unread input
      // can reset the connection, and the browser might then lose the reply.
      BodyBudget::Share bodyShare(shared.bodyBudget.get());
      (void)receiveHTTP(*stream, shared.readLimits, &bodyShare);
      // A read cut off by its deadline has closed the stream: nothing to answer.
      if (!stream->isClosed()) writeReplyAndClose(*stream, stillLoadingResponse(), shared);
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
      // The bare throw passes the same exception, with its full type, to the handlers of the outer
      // try block.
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
                    const std::function<int()>& port) {
  // The signals that end the program are taken by this thread alone, in
  // sigwait below: every thread the runtime starts inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  // The mask must be set before the runtime is built. A signal that arrives during start-up then
  // stays pending, and sigwait returns it at once instead of the default action ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ServerRuntime runtime(std::move(requestHandler), std::move(chatHandler), port);
  int signal = 0;
  // A nonzero result is an error number and not a signal, so the wait is repeated.
  while (sigwait(&ending, &signal) != 0) {
  }
  printLine(Text("Stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")...");
  runtime.stop();
}

}  // namespace zv

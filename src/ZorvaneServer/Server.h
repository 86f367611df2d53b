// The running program: start-up of everything that lives as long as the
// process (log writer, request and chat workers, session map, sessions
// database, the per-character database maps, the data-file loader), the
// listening socket, and the accept loop with one thread per connection.
//
// Threads and what they touch:
//   log writer      - runs the log channel's actions, nothing else;
//   request worker  - runs the page-request handler for one message at a time;
//   chat worker     - runs the chat handler for one message at a time;
//   data-file loader- runs the first data-file check, then sets the loaded flag;
//   idle sweeper    - every half minute releases idle sessions and databases;
//   accept loop     - the caller's thread; starts one connection thread each;
//   connection      - reads one request, hands it to a worker, writes the reply.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "ZorvaneServer/Connections.h"

namespace zv {

// What can be replaced in tests; the program uses the defaults.
struct ServerOptions {
  // The data-file check run by the loader thread (checkDataFiles when empty).
  std::function<void()> checkDataFiles;
  // Opens upstream channels (connchan when empty).
  ChannelOpener openChannel;
};

// Starts everything in the fixed order and accepts connections forever. `port`
// is called when the listening socket is opened (an unreadable port value
// fails there, after the log writer has started). Failures to open the
// listening socket or the sessions database leave this function; nothing else
// does.
void runproxyserver(RequestHandler requestHandler, RequestHandler chatHandler,
                    const std::function<int()>& port, ServerOptions options = {});

// A listening IPv4 TCP socket on all interfaces: keep-alive, address reuse,
// backlog 128. Throws std::system_error (the socket closed) on failure.
int openListeningSocket(int port);

// One step of the request worker: the request-log and timing lines on the
// bootstrap context, then the handler, timed; the reply or the failure goes
// into the message's reply cell. Never throws.
void serveRequestMessage(const WorkerMessage& message, const RequestHandler& handler,
                         const RefType& bootstrap);

// One step of the chat worker: only the handler, its reply or failure into the
// reply cell. Never throws.
void serveChatMessage(const WorkerMessage& message, const RequestHandler& handler);

// The connection thread's body: the 503 reply while the data files are still
// loading, else serveConnection inside the "proxyError IO: " and
// "proxyError Some: " handlers; the connection is closed in every case. Never
// throws.
void serveAcceptedConnection(const std::shared_ptr<HttpStream>& stream, const ServerShared& shared,
                             const std::atomic_bool& dataFilesLoaded);

// True for the failures the connection thread reports as "proxyError IO: ":
// socket, file and database failures and the program's own user errors.
bool isInputOutputFailure(const std::exception& failure);

}  // namespace zv

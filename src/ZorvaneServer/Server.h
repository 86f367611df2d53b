// The running program: runproxyserver makes the server's runtime
// (ZorvaneServer/Runtime.h, which owns every thread and lists their kinds),
// serves until the program is asked to end, then stops it. Also the steps
// the runtime's threads take: the workers' message handling and one accepted
// browser connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "ZorvaneServer/Connections.h"
#include "ZorvaneServer/Runtime.h"

namespace zv {

// Starts the runtime (everything in the fixed order; connections are accepted
// from then on) and serves until SIGINT or SIGTERM arrives, then stops it in
// order and returns. `port` is called when the listening socket is opened (an
// unreadable port value fails there, after the log writer has started).
// Failures to open the listening socket or the sessions database leave this
// function; nothing else does. Call it from the main thread before any other
// thread is started: it blocks those signals for every thread it makes.
void runproxyserver(RequestHandler requestHandler, RequestHandler chatHandler,
                    const std::function<int()>& port);

// A listening IPv4 TCP socket on all interfaces: keep-alive, address reuse,
// backlog SOMAXCONN. Throws std::system_error (the socket closed) on failure.
int openListeningSocket(int port);

// One step of the request worker: the request-log and timing lines on the
// bootstrap context, then the handler, timed; the reply or the failure goes
// into the message's reply cell. The message's parameters are taken and lent
// to the handler (LentParams): what keeps them beyond the request shares
// them, and they go when the last user is done. Never throws.
void serveRequestMessage(WorkerMessage& message, const RequestHandler& handler,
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

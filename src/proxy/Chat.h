// The chat path: polls for new chat messages, chat posts and the favicon go
// over the session's chat connection, without state, logging, timing or page
// processing; only new chat messages pass through the chat hook. The reply is
// the bare body with no header lines.
//
// Runs only on the chat worker, one chat request at a time, beside the
// request worker; it never touches the session's status slot.
#pragma once

#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"
#include "ZorvaneServer/Connections.h"

namespace zv {

// The chat context: fetches without timing, a status fetched afresh on every
// demand, and a state cell that stays absent.
RefType makeChatContext(const ConnectionContext& context);

// The chat handler: fetch, the chat hook for "/newchatmessages.php" (a failure
// prints "chat error: " and keeps the game's text), then the bare 200 reply.
// Upstream failures and an unreadable chat script are raised (500 reply).
HttpResponse chatHandler(const Uri& uri, const Params& params, const ConnectionContext& context);

}  // namespace zv

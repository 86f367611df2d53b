// The two game pages that change whom the state belongs to. A login post is
// forwarded by the program itself, which takes over the game's new session
// cookie, registers the session, starts its state afresh, restores the
// settings stored on the game server, runs the automate hook once and
// redirects the browser into the game. The afterlife page is fetched like any
// page; when the game then sends the player to "/main.php" a new ascension has
// begun, so the state is reloaded and the automate hook runs for it.
//
// Both run on the request worker, with or without a loaded state.
#pragma once

#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"
#include "proxy/Pipeline.h"

namespace zv {

// The page a login post without an empty "password" field gets.
inline constexpr const char* kNonSecureLoginText =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a "
    "really bad idea, especially for proxy connections. Enable javascript to use GrV's safer "
    "hash-based login system!";

// Login handling of a post to "/login.php". A refused or cookieless login is
// answered as a page; any failure after the cookie arrived is printed and
// answered with a 302 carrying only the game's headers. A failing forward of
// the form itself is raised (500 reply).
HttpResponse loginHandler(const RefType& ref, const PipelineRequest& request);

// Afterlife handling of any request to "/afterlife.php". Upstream failures, a
// missing session id, and a missing state after the new ascension began are
// raised (500 reply); hook failures are console lines only.
HttpResponse afterlifeHandler(const RefType& ref, const PipelineRequest& request);

// The page context with the game's new cookie: every other field shared,
// the state cell included.
RefType loginContext(const RefType& ref, const Text& cookie);

// The headers for a console line: a Set-Cookie value (any letter case) is
// shown as a mark, never as itself.
Headers headersForConsole(const Headers& headers);

}  // namespace zv

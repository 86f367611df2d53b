// Game page requests on behalf of the current request. Nothing here talks HTTP:
// every request goes through the page callbacks of the request context, so it
// travels on the session's upstream connection with the session's cookie.
// The raw variants check that the game answered with the page asked for.
#pragma once

#include <functional>
#include <utility>

#include "GrV/UtilTypes.h"

namespace zv {

// URLs are texts relative to the game server, a path with an optional query
// (e.g. "/charpane.php"). All functions block the calling thread (request or
// chat worker, or a state-database worker) until the page is there; failures
// of the callbacks and unparsable URLs are raised unchanged.

// GET through page processing. Gives (page text, final URI); a processing
// failure is no error: its message comes back as "<pre>" message "</pre>".
std::pair<Text, Uri> getPage(const Text& url, const RefType& ref);

// POST of `pairs` (present) through page processing; otherwise as getPage.
std::pair<Text, Uri> postPage(const Text& url, const Params& pairs, const RefType& ref);

// GET through the context's timed retrievePage; gives the body. When the final
// path differs from the asked one: NotLoggedInException for "/login.php" and
// "/maint.php", otherwise a "got uri: " console line and UrlMismatchException.
Text rawGet(const Text& url, const RefType& ref);

// As rawGet, but through retrievePageQueued: no timing, no HTTP-log entry, no
// API-status reset. The API queries fetch through it.
Text rawGetDirect(const Text& url, const RefType& ref);

// rawGetDirect in two steps: the request goes out now, and the action gives
// the checked body when it is called.
std::function<Text()> rawGetDirectQueued(const Text& url, const RefType& ref);

// postPage, then the path check of rawGet without the login/maintenance test:
// any other final path prints "got uri: " and raises UrlMismatchException.
Text rawPost(const Text& url, const FormPairs& pairs, const RefType& ref);

}  // namespace zv

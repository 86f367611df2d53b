// Page fetching: turns a request for a game page into HTTP exchanges with the
// game server, carrying the session cookie and following redirects. One-shot
// downloads, fetches on a fresh connection, and fetches over the session's
// pipelined connection channel.
//
// The session cookie goes only to the game server: a redirect to another
// scheme, host or port is followed without a Cookie header. Cookie values are
// never printed.
#pragma once

#include <optional>
#include <stdexcept>

#include "GrV/Network.h"
#include "GrV/UtilTypes.h"
#include "Settings.h"

namespace zv {

// Who a page request is made for: the Cookie header text (absent: none), the
// User-Agent, the game server's absolute base URI and the session's channel.
struct UpstreamIdentity {
  std::optional<Text> cookie;
  Text userAgent;
  Uri serverUri;
  ConnChan connection;   // may be null for requestSingle and postLogin
};

// The identity of a request's connection data.
UpstreamIdentity identityOf(const ConnectionType& connection);

// Redirect answers one fetch follows at most; the next one fails the fetch.
inline constexpr int kMaxRedirects = settings::kMaxRedirects;

// A fetch that cannot go on: a redirect without a usable Location, or too
// many redirects.
class RedirectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET of the absolute URL on a new connection with the program's own user
// agent, no cookie, no redirects followed; gives the body whatever the status.
// Throws HttpExchangeError when the exchange fails. Caller's thread.
Text fetchUrl(const Uri& url);

// GET (no pairs) or POST (form-encoded pairs) of `uri`, resolved against the
// server URI, on a new connection, with the identity's cookie; follows
// redirects on new connections ("set-cookie_single: " on a new cookie).
// Gives (body, final absolute URI, headers: the Set-Cookie headers of every
// redirect answer, then the last answer's headers). Throws HttpExchangeError
// or RedirectError. Caller's thread; the identity's channel is not used.
PageResult requestSingle(const Uri& uri, const Params& pairs, const UpstreamIdentity& identity);

// Queues the request on the identity's channel and returns at once. The wait
// action blocks for the answer and follows redirects ("set-cookie_pipe: " on a
// new cookie): a relative Location is queued on the same channel when the wait
// action runs, an absolute one goes through requestSingle. It throws
// NetworkError, HttpExchangeError or RedirectError; an answer of the game's
// JSON API (/api.php) longer than settings::kApiMaxAnswerBytes is not read and
// throws AnswerTooLongError. Any thread; run the wait action once (a second
// run would follow the redirects anew).
WaitAction requestPipe(const Uri& uri, const Params& pairs, const UpstreamIdentity& identity);

// requestPipe under the name the request pipeline uses.
WaitAction requestOnConnection(const Uri& uri, const Params& pairs,
                               const UpstreamIdentity& identity);

// Prints "posting login!" and posts the login form with requestSingle,
// without a cookie, with the identity's user agent and server URI. Gives
// (body, final URI, only the result's "Set-Cookie" and "Location" headers, in
// order). Caller's thread.
PageResult postLogin(const Uri& loginUri, const FormPairs& pairs,
                     const UpstreamIdentity& identity);

}  // namespace zv

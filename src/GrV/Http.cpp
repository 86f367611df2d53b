// Page fetching with cookies and redirects.
//
// A fetch is one request and the chain of redirect follow-ups it causes. The
// chain carries the cookie: the first Set-Cookie of an answer of the game
// server itself (same scheme, host and port) replaces it (its value up to the
// first ";"), and each request of the chain sends it only to the game server,
// so a redirect to another site never learns the session. The Set-Cookie
// headers of other sites are dropped from the results too: neither the login
// nor the browser may adopt a cookie the game did not set. Follow-ups are
// always GETs without pairs. A chain follows at most kMaxRedirects redirects.
#include "GrV/Http.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "GrV/HttpLowlevel.h"
#include "GrV/Util.h"

namespace zv {

namespace {

// Stands for the cookie value in console lines; the value is never printed.
constexpr const char* kHiddenCookie = "<hidden>";

bool isRedirect(int code) { return code >= 300 && code <= 399; }

Text lowerAscii(Text text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int effectivePort(const Uri& uri) {
  if (std::optional<int> port = uri.port()) return *port;
  Text scheme = lowerAscii(uri.scheme());
  if (scheme == "https") return 443;
  return 80;
}

// True when the absolute target is on the game server: same scheme, host and
// port (a missing port counts as the scheme's default).
bool onGameServer(const Uri& target, const Uri& server) {
  return lowerAscii(target.scheme()) == lowerAscii(server.scheme()) &&
         lowerAscii(target.host()) == lowerAscii(server.host()) &&
         effectivePort(target) == effectivePort(server);
}

std::optional<Text> cookieFor(const Uri& target, const std::optional<Text>& cookie,
                              const Uri& server) {
  if (!cookie || !onGameServer(target, server)) return std::nullopt;
  return cookie;
}

// The cookie after an answer: the first Set-Cookie's value up to its first
// ";" (announced on the console under `linePrefix`), else the old one.
std::optional<Text> updateCookie(const Headers& headers, const std::optional<Text>& cookie,
                                 const char* linePrefix) {
  std::optional<Text> setCookie = findHeader(headers, "Set-Cookie");
  if (!setCookie) return cookie;
  printLine(Text(linePrefix) + kHiddenCookie);
  return setCookie->substr(0, setCookie->find(';'));
}

Text redirectLocation(const Headers& headers, int code, const Uri& target) {
  std::optional<Text> location = findHeader(headers, "Location");
  if (!location) {
    throw RedirectError("redirect answer " + std::to_string(code) +
                        " without a Location header from " + target.str());
  }
  return *location;
}

// The Location as a URI reference; a value that is none is tried once more
// with every space made "+".
Uri parseLocation(const Text& location) {
  if (std::optional<Uri> uri = Uri::tryParse(location)) return *uri;
  printLine("parseuriref fail: " + showValue(location));
  Text mended = location;
  std::replace(mended.begin(), mended.end(), ' ', '+');
  if (std::optional<Uri> uri = Uri::tryParse(mended)) return *uri;
  throw RedirectError("unusable redirect Location " + showValue(location));
}

void checkRedirectBound(int redirects, const Uri& target) {
  if (redirects >= kMaxRedirects) {
    throw RedirectError("too many redirects (more than " + std::to_string(kMaxRedirects) +
                        ") at " + target.str());
  }
}

Headers headersNamed(const Headers& headers, std::initializer_list<const char*> names) {
  Headers kept;
  for (const auto& header : headers) {
    for (const char* name : names) {
      if (headerNameEquals(header.first, name)) {
        kept.push_back(header);
        break;
      }
    }
  }
  return kept;
}

// Prepends `front` to `headers`.
Headers joinHeaders(Headers front, Headers&& headers) {
  front.insert(front.end(), std::make_move_iterator(headers.begin()),
               std::make_move_iterator(headers.end()));
  return front;
}

// One request of a chain on a new connection, and its follow-ups.
// `redirects` is the number of redirects the chain has followed so far.
PageResult fetchSingle(const Uri& uri, const Params& pairs, const std::optional<Text>& cookie,
                       const UpstreamIdentity& identity, int redirects) {
  Uri target = identity.serverUri.resolve(uri);
  auto [requestUri, request] = makeRequest(
      identity.userAgent, cookieFor(target, cookie, identity.serverUri), target, pairs);
  OneShotResult answer = simpleHTTP(requestUri, request, UpstreamLimits{});
  // Another site's answer loses its Set-Cookie headers.
  if (!onGameServer(target, identity.serverUri)) removeHeaders(answer.headers, "Set-Cookie");
  std::optional<Text> nextCookie = updateCookie(answer.headers, cookie, "set-cookie_single: ");
  if (!isRedirect(answer.code)) {
    return PageResult{std::move(answer.body), std::move(target), std::move(answer.headers)};
  }
  Uri next = parseLocation(redirectLocation(answer.headers, answer.code, target));
  checkRedirectBound(redirects, target);
  PageResult follow = fetchSingle(next, std::nullopt, nextCookie, identity, redirects + 1);
  follow.headers = joinHeaders(headersNamed(answer.headers, {"Set-Cookie"}),
                               std::move(follow.headers));
  return follow;
}

WaitAction fetchPipe(const Uri& uri, const Params& pairs, const std::optional<Text>& cookie,
                     const UpstreamIdentity& identity, int redirects);

// The wait action's work: the answer of the queued request and its follow-ups.
PageResult finishPipe(const AnswerWait& wait, const Uri& target,
                      const std::optional<Text>& cookie, const UpstreamIdentity& identity,
                      int redirects) {
  UpstreamAnswerPtr answer = wait();
  std::optional<Text> nextCookie = updateCookie(answer->headers(), cookie, "set-cookie_pipe: ");
  if (!isRedirect(answer->code())) {
    return PageResult{answer->body(), target, answer->headers()};
  }
  Text location = redirectLocation(answer->headers(), answer->code(), target);
  Headers kept = headersNamed(answer->headers(), {"Location", "Set-Cookie"});
  Uri next = parseLocation(location);
  checkRedirectBound(redirects, target);
  // Only paths on the game server itself stay on the session's channel.
  if (next.isAbsolute() || !onGameServer(identity.serverUri.resolve(next), identity.serverUri)) {
    return fetchSingle(next, std::nullopt, nextCookie, identity, redirects + 1);
  }
  PageResult follow = fetchPipe(next, std::nullopt, nextCookie, identity, redirects + 1)();
  follow.headers = joinHeaders(std::move(kept), std::move(follow.headers));
  return follow;
}

// The longest answer body a request takes: the game's JSON API answers in a
// few KB, and a huge answer must not be read whole (or logged) as its status.
std::size_t answerLimitFor(const Uri& target) {
  return target.path() == "/api.php" ? settings::kApiMaxAnswerBytes : wire::kMaxBodyBytes;
}

WaitAction fetchPipe(const Uri& uri, const Params& pairs, const std::optional<Text>& cookie,
                     const UpstreamIdentity& identity, int redirects) {
  if (!identity.connection) throw std::invalid_argument("requestPipe: no connection channel");
  Uri target = identity.serverUri.resolve(uri);
  AnswerWait wait = queueRequest(
      identity.connection,
      makeRequest(identity.userAgent, cookieFor(target, cookie, identity.serverUri), target,
                  pairs),
      answerLimitFor(target));
  return [wait = std::move(wait), target = std::move(target), cookie, identity, redirects] {
    return finishPipe(wait, target, cookie, identity, redirects);
  };
}

}  // namespace

UpstreamIdentity identityOf(const ConnectionType& connection) {
  return UpstreamIdentity{connection.cookie, connection.userAgent, connection.serverUri,
                          connection.connection};
}

Text fetchUrl(const Uri& url) {
  auto [uri, request] = makeRequest(zorvaneUserAgent(), std::nullopt, url, std::nullopt);
  return std::move(simpleHTTP(uri, request).body);
}

PageResult requestSingle(const Uri& uri, const Params& pairs, const UpstreamIdentity& identity) {
  return fetchSingle(uri, pairs, identity.cookie, identity, 0);
}

WaitAction requestPipe(const Uri& uri, const Params& pairs, const UpstreamIdentity& identity) {
  return fetchPipe(uri, pairs, identity.cookie, identity, 0);
}

WaitAction requestOnConnection(const Uri& uri, const Params& pairs,
                               const UpstreamIdentity& identity) {
  return requestPipe(uri, pairs, identity);
}

PageResult postLogin(const Uri& loginUri, const FormPairs& pairs,
                     const UpstreamIdentity& identity) {
  printLine("posting login!");
  PageResult result = fetchSingle(loginUri, pairs, std::nullopt, identity, 0);
  result.headers = headersNamed(result.headers, {"Set-Cookie", "Location"});
  return result;
}

}  // namespace zv

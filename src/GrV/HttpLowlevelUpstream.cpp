// The upstream side of the wire: building the requests the proxy sends,
// writing them, reading response heads, following a response's status and
// framing rules to its body, and one-shot exchanges on a fresh connection.
//
// The pipelined connections read answers through readResponseHead and
// switchResponse (their reader threads, or a caller reading its own answer,
// one at a time) while callers write the next requests with writeRequest; the
// stream keeps the two sides apart.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "GrV/HttpLowlevel.h"
#include "GrV/HttpLowlevelText.h"
#include "GrV/Util.h"
#include "Settings.h"

namespace zv {

using wire_detail::stripLineEnd;
using wire_detail::trimSpace;
using wire_detail::wireText;
using wire_detail::wireView;

namespace {

// Pads short codes with zeros, so 42 becomes "042". A negative code gives "000" and a longer one
// keeps its last three digits, 1234 giving "234".
Text threeDigits(int code) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", code < 0 ? 0 : code % 1000);
  return digits;
}

// The connection's own read failures are raised; framing problems returned.
template <typename T>
void raiseStreamFailure(const ReadResult<T>& result) {
  // Once this returns, a result without a value can only hold a Parse error, which the callers
  // hand back with a plain `if (!x) return x.error()`.
  if (!result && result.error().kind != ReadError::Kind::Parse) {
    throw ReadErrorException(result.error());
  }
}

// Interim and 417 answers one response may bring before the real one.
constexpr int kMaxInterimAnswers = 100;

// The request target of `uri`: its path and query. A path that begins with
// "//" would read as an authority on its own, so it keeps an empty authority
// in front ("//" + path): the target written is still the path as it stands.
Uri requestTarget(const Uri& uri) {
  Text target = uri.pathAndQuery();
  // For example "//a/b" is parsed as "////a/b", so "a" stays part of the path and is not taken for
  // a host.
  if (target.rfind("//", 0) == 0) target.insert(0, "//");
  // A target that does not parse becomes a default Uri; requestHeadText still makes sure that its
  // request line has a target starting with a slash.
  return Uri::tryParse(target).value_or(Uri());
}

}  // namespace

// ---------------------------------------------------------------- requests --

std::pair<Uri, HttpRequest> makeRequest(const Text& userAgent, const std::optional<Text>& cookie,
                                        const Uri& uri, const Params& params) {
  HttpRequest request;
  request.headers.emplace_back("User-Agent", userAgent);
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  // Presence alone decides the method: params that are set but hold no fields still make a POST.
  if (params) {
    request.method = Method::Post;
    request.body = formEncode(*params);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Counted in code points, not in the bytes of the Text. It has to equal the number of bytes
    // wireView later yields for this body, or the server would misjudge where the request ends.
    request.headers.emplace_back("Content-Length", std::to_string(codePointLength(request.body)));
  } else {
    request.method = Method::Get;
  }
  request.uri = requestTarget(uri);
  Text host = uri.host();
  if (!host.empty()) {
    // The port is named only when the uri names one, as in "example.com:8080"; hostAndPort reads
    // the same form back and assumes 80 without it.
    if (auto port = uri.port()) host += ":" + std::to_string(*port);
    removeHeaders(request.headers, "Host");
    request.headers.insert(request.headers.begin(), {"Host", host});
  }
  // request.uri now holds only path and query, so the full uri travels beside it for callers that
  // need to know where the answer came from.
  return {uri, std::move(request)};
}

Text requestHeadText(const HttpRequest& request) {
  Text target = request.uri.pathAndQuery();
  // An empty target becomes "/" and a bare query such as "?a=1" becomes "/?a=1", since the request
  // line needs a path.
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  Text head = request.methodWord();
  head += ' ';
  head += target;
  head += " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    // This entry is never sent as a header; the version on the wire is the fixed HTTP/1.1 above.
    if (headerNameEquals(name, "X-HTTP-Version")) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // The blank line that ends the head. headForConsole cuts exactly these two characters off again,
  // so both must change together.
  head += "\r\n";
  return head;
}

void writeRequest(HttpStream& stream, const HttpRequest& request) {
  const Text head = requestHeadText(request);
  // The views may point into these buffers, so they must outlive the writeMessage call, and head
  // and body each need their own: a shared one would be overwritten by the second conversion.
  Bytes headScratch, bodyScratch;
  stream.writeMessage({wireView(head, headScratch), wireView(request.body, bodyScratch)});
}

// ----------------------------------------------------------- response head --

ReadResult<ResponseHead> parseStatusLine(const Text& line) {
  auto failure = [&line] { return ReadError::parse("parseStatusLine Invalid status line: " + line); };
  std::string_view rest = trimSpace(line);
  // The version behind the slash is not looked at; only the prefix and a following space are
  // required.
  if (rest.substr(0, 5) != "HTTP/") return failure();
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return failure();
  rest.remove_prefix(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Exactly three digits, then the end or white space: "200" and "200 OK" pass, while "20" and
  // "2000" fail. The size test comes first because it makes the indexing valid.
  if (rest.size() < 3 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
      !std::isdigit(static_cast<unsigned char>(rest[1])) ||
      !std::isdigit(static_cast<unsigned char>(rest[2])) ||
      (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\t')) {
    return failure();
  }
  ResponseHead head;
  head.code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  head.reason = Text(trimSpace(rest.substr(3)));
  return head;
}

ReadResult<ResponseHead> readResponseHead(HttpStream& stream) {
  std::vector<Text> lines;
  for (;;) {
    // Failures of every kind are returned here, not raised, so each caller chooses how to treat a
    // connection that ended before the head.
    auto line = stream.readLine(wire::kMaxLineBytes, "readResponseHead");
    if (!line) return line.error();
    if (*line == "\r\n") break;
    // `lines` also holds the status line, so the strict comparison lets through that line plus
    // kMaxHeadLines header lines.
    if (lines.size() > wire::kMaxHeadLines) {
      return ReadError::parse("readResponseHead more than " +
                              std::to_string(wire::kMaxHeadLines) + " header lines");
    }
    lines.push_back(fromWireBytes(stripLineEnd(*line)));
  }
  if (lines.empty()) return ReadError::parse("readResponseHead no status line");
  auto head = parseStatusLine(lines[0]);
  if (!head) return head;
  // parseHeaderLines must see header lines only, so the status line goes first.
  lines.erase(lines.begin());
  head->headers = parseHeaderLines(lines);
  return head;
}

// The order of the tests matters. Interim codes come before the HEAD test, so a 100 in reply to a
// HEAD is still skipped; the HEAD test comes before 417, so a HEAD is not retried; and 417 comes
// before the 200 to 599 range that contains it.
ResponseKind classifyResponse(int code, Method requestMethod) {
  if (code >= 100 && code <= 199 && code != 101) return ResponseKind::Interim;
  if (code == 101 || code == 204 || code == 205 || code == 304 || code == 305 ||
      requestMethod == Method::Head) {
    return ResponseKind::CompleteNoBody;
  }
  if (code == 417) return ResponseKind::Retry;
  if (code >= 200 && code <= 599) return ResponseKind::BodyFollows;
  return ResponseKind::Invalid;
}

// ------------------------------------------------------------------ bodies --

ReadResult<Bytes> readChunkedUpstream(HttpStream& stream, std::size_t maxBody) {
  constexpr std::string_view kOp = "readChunkedUpstream";
  Bytes body;
  for (;;) {
    auto line = stream.readLine(wire::kMaxLineBytes, kOp);
    raiseStreamFailure(line);
    if (!line) return line.error();
    std::size_t size = 0;
    for (char c : *line) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      size = std::min<std::size_t>(maxBody + 1, size * 16 + digit);
    }
    if (size > maxBody - body.size()) {
      return ReadError::longerThanAllowed("readChunkedUpstream chunked body larger than " +
                                          std::to_string(maxBody) + " bytes");
    }
    if (size == 0) break;
    auto data = stream.readBlock(size);
    raiseStreamFailure(data);
    body += *data;
    auto end = stream.readLine(wire::kMaxLineBytes, kOp);
    raiseStreamFailure(end);
    if (!end) return end.error();
  }
  for (std::size_t dropped = 0;; ++dropped) {
    if (dropped > wire::kMaxHeadLines) {
      return ReadError::parse("readChunkedUpstream more than " +
                              std::to_string(wire::kMaxHeadLines) + " trailer lines");
    }
    auto line = stream.readLine(wire::kMaxLineBytes, kOp);
    raiseStreamFailure(line);
    if (!line) return line.error();
    if (*line == "\r\n") break;
  }
  return body;
}

namespace {

// A server's Content-Length: a whole decimal number, white space before it
// allowed, nothing after it. Values above `limit` come back as limit + 1.
std::optional<std::size_t> wholeLength(std::string_view value, std::size_t limit) {
  std::size_t pos = 0;
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
  if (pos == value.size()) return std::nullopt;
  std::size_t number = 0;
  for (; pos < value.size(); ++pos) {
    if (value[pos] < '0' || value[pos] > '9') return std::nullopt;
    number = std::min<std::size_t>(limit + 1, number * 10 + (value[pos] - '0'));
  }
  return number;
}

bool isChunkedCoding(const Text& value) {
  Text letters;
  // Only letters and digits are compared, in lower case: "Chunked" matches, while "gzip, chunked"
  // turns into "gzipchunked" and is refused as unknown.
  for (char c : value) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return letters == "chunked";
}

ReadResult<Bytes> readResponseBody(HttpStream& stream, const Headers& headers, std::size_t maxBody) {
  if (auto coding = findHeader(headers, "Transfer-Encoding")) {
    if (isChunkedCoding(*coding)) return readChunkedUpstream(stream, maxBody);
    return ReadError::parse("switchResponse Unknown Transfer-Encoding");
  }
  // Two lengths that differ leave the end of the body unknown.
  std::vector<Text> lengths = findHeaders(headers, "Content-Length");
  for (const Text& other : lengths) {
    if (other != lengths.front()) {
      return ReadError::parse("switchResponse differing content-length values " +
                              lengths.front() + " and " + other);
    }
  }
  if (auto lengthValue = findHeader(headers, "Content-Length")) {
    auto length = wholeLength(*lengthValue, maxBody);
    if (!length) return ReadError::parse("unrecognized content-length value " + *lengthValue);
    if (*length > maxBody) {
      return ReadError::longerThanAllowed("switchResponse content-length larger than " +
                                          std::to_string(maxBody) + ": " + *lengthValue);
    }
    auto body = stream.readBlock(*length);
    raiseStreamFailure(body);
    return body;
  }
  printLine("WARNING! No content-length header!");
  auto body = stream.readToEnd(maxBody);
  raiseStreamFailure(body);
  return body;
}

}  // namespace

ReadResult<HttpResponse> switchResponse(HttpStream& stream, bool bodySent,
                                        ReadResult<ResponseHead> head,
                                        const HttpRequest& request, std::size_t maxBody) {
  for (int answers = 0;; ++answers) {
    if (!head) return head.error();
    if (answers > kMaxInterimAnswers) {
      return ReadError::parse("switchResponse more than " + std::to_string(kMaxInterimAnswers) +
                              " interim answers");
    }
    switch (classifyResponse(head->code, request.method)) {
      case ResponseKind::Interim:
        if (!bodySent) {
          Bytes scratch;
          stream.writeMessage({wireView(request.body, scratch)});
          bodySent = true;
        }
        break;
      case ResponseKind::Retry:
        writeRequest(stream, request);
        break;
      case ResponseKind::CompleteNoBody:
        // After a switch of protocols the connection carries no more answers.
        if (head->code == 101) {
          return ReadError::parse("switchResponse Switching Protocols (101) not supported");
        }
        return HttpResponse{head->code, std::move(head->reason), std::move(head->headers), {}};
      case ResponseKind::BodyFollows: {
        auto body = readResponseBody(stream, head->headers, std::min(maxBody, wire::kMaxBodyBytes));
        if (!body) return body.error();
        return HttpResponse{head->code, std::move(head->reason), std::move(head->headers),
                            wireText(std::move(*body))};
      }
      case ResponseKind::Invalid:
        return ReadError::parse("Invalid response: Response code " + threeDigits(head->code) +
                                " not recognised");
    }
    head = readResponseHead(stream);
    raiseStreamFailure(head);
  }
}

// ---------------------------------------------------------------- one-shot --

namespace {

// Host and port named by "host", "host:port" or "[v6]:port"; 80 by default.
std::pair<Text, int> hostAndPort(const Text& authority) {
  std::string_view text = trimSpace(authority);
  std::string_view host = text;
  int port = 80;
  std::size_t colon = text.rfind(':');
  std::size_t bracket = text.rfind(']');
  // A colon counts as the port separator only behind a closing bracket: in "[::1]" the last colon
  // belongs to the address, in "[::1]:8080" it starts the port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    // Five digits at most keep std::stoi in range. In "host:" or "host:abc" the part after the
    // colon is dropped and 80 stays.
    if (!digits.empty() && digits.size() <= 5 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      port = std::stoi(Text(digits));
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {Text(host), port};
}

// The request head for the console: the session cookie is never printed.
Text headForConsole(const HttpRequest& request) {
  // The body is left out of this copy, so form fields do not reach the console either.
  HttpRequest shown;
  shown.uri = request.uri;
  shown.method = request.method;
  shown.customMethod = request.customMethod;
  for (const auto& [name, value] : request.headers) {
    shown.headers.emplace_back(name, headerNameEquals(name, "Cookie") ? "(hidden)" : value);
  }
  Text head = requestHeadText(shown);
  Text lines;
  // Cuts the closing blank line, then turns CR LF into LF. The subtraction cannot wrap, since
  // requestHeadText output always ends in CR LF.
  for (char c : std::string_view(head).substr(0, head.size() - 2)) {
    if (c != '\r') lines += c;
  }
  if (!lines.empty() && lines.back() == '\n') lines.pop_back();
  return lines;
}

}  // namespace

OneShotResult simpleHTTP(const Uri& uri, const HttpRequest& request,
                         const UpstreamLimits& limits) {
  HttpRequest sent = request;
  replaceHeader(sent.headers, "Connection", "close");
  Text failure;
  try {
    auto hostHeader = findHeader(sent.headers, "Host");
    auto [host, port] = hostHeader ? hostAndPort(*hostHeader)
                                   : std::pair<Text, int>(uri.host(), uri.port().value_or(80));
    if (host.empty()) throw std::runtime_error("no host to connect to");
    HttpStreamPtr stream = openStream(host, port, limits);
    writeRequest(*stream, sent);
    // A site that accepts and then stalls or trickles must not hold its caller.
    stream->setReadDeadline(std::chrono::steady_clock::now() + limits.answer);
    auto response = switchResponse(*stream, true, readResponseHead(*stream), sent);
    stream->close();
    if (response) {
      return OneShotResult{uri, std::move(response->body), std::move(response->headers),
                           response->code};
    }
    failure = printReadError(response.error());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  printLines("simpleHTTP: " + failure + " while downloading " + headForConsole(sent));
  throw HttpExchangeError("simpleHTTP [" + failure + "]");
}

}  // namespace zv

// Message records of the wire layer: read errors, header lists and methods.
#include "GrV/HttpLowlevel.h"

#include <array>

#include "GrV/HttpLowlevelText.h"
#include "GrV/Printed.h"
#include "GrV/Utf8.h"
#include "GrV/Util.h"

namespace zv {

namespace wire_detail {

// Takes off at most one line feed and then one carriage return. The order matters: "a\r\n" gives
// "a", while "a\n\r" keeps its line feed. The result is a view into the caller's buffer, so it
// must not outlive it.
std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Shrinks the view from both ends without copying. Text that is all white space gives an empty
// view, which parseHeaderLines relies on to detect blank names and continuations.
std::string_view trimSpace(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

Text wireText(Bytes&& bytes) {
  // ASCII reads the same as wire bytes and as text, so the buffer is moved on without conversion.
  if (utf8::isAscii(bytes)) return std::move(bytes);
  return fromWireBytes(bytes);
}

// The result points into `text` when that is ASCII and into `scratch` otherwise, so both must
// outlive it and stay unchanged while it is used. In the ASCII case `scratch` keeps its old
// content.
std::string_view wireView(const Text& text, Bytes& scratch) {
  if (utf8::isAscii(text)) return text;
  scratch = toWireBytes(text);
  return scratch;
}

}  // namespace wire_detail

using wire_detail::trimSpace;

// ------------------------------------------------------------- read errors --

Text printReadError(const ReadError& error) {
  switch (error.kind) {
    case ReadError::Kind::Reset: return "ErrorReset";
    case ReadError::Kind::Closed: return "ErrorClosed";
    case ReadError::Kind::Parse: return "ErrorParse " + showValue(error.text);
    case ReadError::Kind::Misc: return "ErrorMisc " + showValue(error.text);
  }
  // Reached only when `kind` holds a value outside the four enumerators.
  return "ErrorMisc " + showValue(error.text);
}

// ------------------------------------------------------------ header lists --

namespace {

// Works on A to Z alone and ignores the locale, so bytes above 127 compare as they are.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Well-known header names in their canonical spelling.
constexpr std::array<std::string_view, 55> kKnownHeaders = {
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges",
    "Age", "Allow", "Authorization", "Cache-Control", "Connection",
    "Content-Base", "Content-Disposition", "Content-Encoding", "Content-Language",
    "Content-Length", "Content-Location", "Content-MD5", "Content-Range",
    "Content-Transfer-Encoding", "Content-Type", "Cookie", "Date", "ETag", "Expect",
    "Expires", "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match", "If-Range",
    "If-Unmodified-Since", "Keep-Alive", "Last-Modified", "Location", "Max-Forwards",
    "Origin", "Pragma", "Proxy-Authenticate", "Proxy-Authorization", "Public", "Range",
    "Referer", "Retry-After", "Server", "Set-Cookie", "TE", "Trailer", "Transfer-Encoding",
    "Upgrade", "User-Agent", "Vary", "Via", "Warning", "WWW-Authenticate"};

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

Text canonicalHeaderName(std::string_view name) {
  for (std::string_view known : kKnownHeaders) {
    if (headerNameEquals(known, name)) return Text(known);
  }
  return Text(name);
}

std::optional<Text> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (headerNameEquals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<Text> findHeaders(const Headers& headers, std::string_view name) {
  std::vector<Text> values;
  for (const auto& [n, v] : headers) {
    if (headerNameEquals(n, name)) values.push_back(v);
  }
  return values;
}

void removeHeaders(Headers& headers, std::string_view name) {
  // `name` must not view a string inside `headers`, because erasing moves entries while the
  // comparison is still reading it.
  std::erase_if(headers, [name](const auto& entry) { return headerNameEquals(entry.first, name); });
}

void replaceHeader(Headers& headers, const Text& name, const Text& value) {
  // The old entries go first, so `name` and `value` must not refer to strings inside `headers`.
  // The new entry lands at the end, whatever position the old one had.
  removeHeaders(headers, name);
  headers.emplace_back(name, value);
}

Headers parseHeaderLines(const std::vector<Text>& lines) {
  Headers headers;
  bool lastKept = false;  // a continuation joins only a header that was kept
  for (const Text& line : lines) {
    // Tested before the colon search, so "\tb: c" extends the previous value and does not start a
    // header named "b".
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (lastKept) {
        std::string_view more = trimSpace(line);
        Text& value = headers.back().second;
        if (!more.empty()) {
          // The joining space is added only between two non-empty pieces: "a" continued by "  b "
          // becomes "a b", and an empty value becomes just "b".
          if (!value.empty()) value += ' ';
          value += more;
        }
      }
      continue;
    }
    // Only the first colon separates, so "Host: a:80" gives the name "Host" and the value "a:80".
    std::size_t colon = line.find(':');
    std::string_view name = colon == Text::npos ? std::string_view()
                                                : trimSpace(std::string_view(line).substr(0, colon));
    if (name.empty()) {
      // Without this reset, a continuation of the dropped line would be joined to the header
      // before it.
      lastKept = false;
      continue;
    }
    // Repeated names stay separate entries, which lets findHeaders return each value.
    headers.emplace_back(canonicalHeaderName(name),
                         Text(trimSpace(std::string_view(line).substr(colon + 1))));
    lastKept = true;
  }
  return headers;
}

// ----------------------------------------------------------------- methods --

namespace {
constexpr std::array<std::pair<Method, std::string_view>, 8> kMethodWords = {{
    {Method::Head, "HEAD"},
    {Method::Put, "PUT"},
    {Method::Get, "GET"},
    {Method::Post, "POST"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Trace, "TRACE"},
    {Method::Connect, "CONNECT"},
}};
}  // namespace

// Gives only the enumerator. For Custom the caller has to store the word in `customMethod`, since
// methodWord returns that field.
Method methodFromWord(std::string_view word) {
  for (const auto& [method, name] : kMethodWords) {
    if (word == name) return method;
  }
  return Method::Custom;
}

Text HttpRequest::methodWord() const {
  if (method == Method::Custom) return customMethod;
  for (const auto& [m, name] : kMethodWords) {
    if (m == method) return Text(name);
  }
  return customMethod;
}

}  // namespace zv

// URI references with liburiparser: it checks the syntax, resolves references
// and writes the text form. The parts are then read off the stored text with
// the generic split of RFC 3986 (scheme, authority, path, query, fragment),
// which is exact for any valid reference.
#include "GrV/Uri.h"

#include <uriparser/Uri.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace zv {
namespace {

// The parsed form of a text, freed on scope exit.
struct Parsed {
  // The library's ranges point into the text that was parsed, so that text must outlive this
  // object. The destructor releases what the library allocated, which is why copying is disabled:
  // two copies would free the same memory.
  UriUriA uri{};
  bool ok = false;
  explicit Parsed(const Text& text) {
    const char* errorPos = nullptr;
    ok = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) ==
         URI_SUCCESS;
  }
  ~Parsed() { uriFreeUriMembersA(&uri); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

Text recompose(const UriUriA& uri) {
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS)
    throw std::invalid_argument("URI cannot be written as text");
  // The required count leaves out the terminating zero, while the size passed to uriToStringA
  // includes it. Hence one extra character here and the resize afterwards.
  std::string buffer(static_cast<size_t>(chars) + 1, '\0');
  if (uriToStringA(buffer.data(), &uri, chars + 1, nullptr) != URI_SUCCESS)
    throw std::invalid_argument("URI cannot be written as text");
  buffer.resize(static_cast<size_t>(chars));
  return buffer;
}

// The five parts of a reference as RFC 3986, appendix B splits them.
struct Split {
  std::string_view scheme, authority, path, query, fragment;
  bool hasScheme = false, hasAuthority = false;
};

Split splitReference(std::string_view s) {
  Split parts;
  size_t i = 0;
  const size_t colon = s.find_first_of(":/?#");
  // A colon marks a scheme only when it comes before any "/", "?" or "#", so "a/b:c" is entirely
  // path.
  if (colon != std::string_view::npos && s[colon] == ':' && colon > 0) {
    parts.scheme = s.substr(0, colon);
    parts.hasScheme = true;
    i = colon + 1;
  }
  if (s.substr(i, 2) == "//") {
    const size_t end = s.find_first_of("/?#", i + 2);
    parts.authority = s.substr(i + 2, (end == std::string_view::npos ? s.size() : end) - (i + 2));
    parts.hasAuthority = true;
    i = end == std::string_view::npos ? s.size() : end;
  }
  size_t end = s.find_first_of("?#", i);
  if (end == std::string_view::npos) end = s.size();
  parts.path = s.substr(i, end - i);
  i = end;
  if (i < s.size() && s[i] == '?') {
    end = s.find('#', i);
    if (end == std::string_view::npos) end = s.size();
    parts.query = s.substr(i, end - i);
    i = end;
  }
  if (i < s.size()) parts.fragment = s.substr(i);
  return parts;
}

// Host and port text of an authority: userinfo dropped, IPv6 brackets removed.
void splitAuthority(std::string_view authority, std::string_view& host, std::string_view& port,
                    bool& hasPort) {
  // Userinfo goes first, since it may hold a colon of its own: in "u:p@h:80" the port search must
  // see just "h:80".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  hasPort = false;
  // An IPv6 address contains colons, so it is handled before the search for the last one.
  // "[::1]:80" gives host "::1" and port "80". The closing bracket is taken for granted, which
  // rests on the syntax check.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] == ':') {
      hasPort = true;
      port = rest.substr(1);
    }
    return;
  }
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = authority;
    return;
  }
  host = authority.substr(0, colon);
  hasPort = true;
  port = authority.substr(colon + 1);
}

}  // namespace

Uri Uri::parse(const Text& text) {
  Parsed parsed(text);
  if (!parsed.ok) throw std::invalid_argument("not a URI reference: " + text);
  return Uri(text);  // a valid reference is kept exactly as written
}

std::optional<Uri> Uri::tryParse(const Text& text) {
  Parsed parsed(text);
  if (!parsed.ok) return std::nullopt;
  return Uri(text);
}

Uri Uri::resolve(const Uri& reference) const {
  Parsed base(text_);
  Parsed relative(reference.text_);
  if (!base.ok || !relative.ok) throw std::invalid_argument("URI cannot be resolved");
  if (!base.uri.scheme.first)
    throw std::invalid_argument("URI base is not absolute: " + text_);
  UriUriA result{};
  std::unique_ptr<UriUriA, void (*)(UriUriA*)> guard(&result,
                                                     [](UriUriA* u) { uriFreeUriMembersA(u); });
  if (uriAddBaseUriExA(&result, &relative.uri, &base.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS)
    throw std::invalid_argument("URI cannot be resolved: " + reference.text_ + " against " + text_);
  return Uri(recompose(result));
}

bool Uri::isAbsolute() const { return splitReference(text_).hasScheme; }

Text Uri::scheme() const { return Text(splitReference(text_).scheme); }

Text Uri::host() const {
  const Split parts = splitReference(text_);
  if (!parts.hasAuthority) return Text();
  std::string_view host, port;
  bool hasPort = false;
  splitAuthority(parts.authority, host, port, hasPort);
  return Text(host);
}

std::optional<int> Uri::port() const {
  const Split parts = splitReference(text_);
  if (!parts.hasAuthority) return std::nullopt;
  std::string_view host, port;
  bool hasPort = false;
  splitAuthority(parts.authority, host, port, hasPort);
  // "h:" has a port marker but no digits and counts as having no port. Nine digits at most keep
  // the sum below within an int, as 999999999 is less than 2147483647.
  if (!hasPort || port.empty() || port.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  return value;
}

Text Uri::path() const { return Text(splitReference(text_).path); }

// The "?" is included, so a missing query gives an empty text and an empty one gives "?".
Text Uri::query() const { return Text(splitReference(text_).query); }

Text Uri::fragment() const { return Text(splitReference(text_).fragment); }

Text Uri::pathAndQuery() const {
  const Split parts = splitReference(text_);
  Text result = parts.path.empty() ? Text("/") : Text(parts.path);
  result += parts.query;
  return result;
}

}  // namespace zv

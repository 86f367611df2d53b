// Text conversion at the program's edges: one byte per character at the
// sockets, the locale's character set for the contents of files, the console
// and Lua, and UTF-8 for file names whatever the locale. Under a
// UTF-8 (or ASCII) locale no converter is involved; otherwise iconv, with one
// pair of descriptors per thread (descriptors are not shareable).
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "GrV/Utf8.h"
#include "GrV/Util.h"

namespace zv {

Text fromWireBytes(std::string_view bytes) {
  if (utf8::isAscii(bytes)) return Text(bytes);
  // Sized once: each byte above 127 takes two, and a growing buffer would
  // hold up to twice the text while it is copied.
  const size_t high = static_cast<size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  Text out;
  out.reserve(bytes.size() + high);
  for (unsigned char b : bytes) utf8::append(out, b);
  return out;
}

std::string toWireBytes(std::string_view text) {
  if (utf8::isAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out += static_cast<char>(utf8::decode(text, i) & 0xFF);
  return out;
}

size_t codePointLength(std::string_view text) {
  // Program text is valid UTF-8: every code point has exactly one byte that is
  // not a continuation byte.
  return utf8::countLeadBytes(text);
}

std::u32string toCodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out += utf8::decode(text, i);
  return out;
}

void appendCodePoint(Text& out, char32_t codePoint) { utf8::append(out, codePoint); }

void initLocaleFromEnvironment() { std::setlocale(LC_CTYPE, ""); }

namespace {

// For a set that is a part of UTF-8 (UTF-8 itself and ASCII), the code point
// its characters stay below; 0 for a set that needs a converter.
char32_t directLimit(const char* codeset) {
  if (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0) return 0x110000;
  if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0 ||
      std::strcmp(codeset, "US-ASCII") == 0)
    return 0x80;
  return 0;
}

// The length of the leading part of `text` made of well-formed UTF-8
// sequences (surrogates excluded) whose code point is below `limit`.
size_t keptPrefix(std::string_view text, char32_t limit) {
  size_t i = 0;
  while (i < text.size()) {
    i += utf8::asciiPrefix(text.substr(i));
    if (i >= text.size()) break;
    const size_t start = i;
    const auto b0 = static_cast<unsigned char>(text[i]);
    const char32_t c = utf8::decode(text, i);
    const bool wellFormed = b0 < 0x80 || i - start > 1;
    if (!wellFormed || c >= limit || (c >= 0xD800 && c <= 0xDFFF)) return start;
  }
  return text.size();
}

// Keeps the well-formed UTF-8 sequences (surrogates excluded) whose code point
// is below `limit`; drops the rest.
std::string filterUtf8(std::string_view text, char32_t limit) {
  size_t i = keptPrefix(text, limit);
  // Text that needed nothing dropped (the usual case) is copied once, whole.
  if (i == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, i);
  while (i < text.size()) {
    utf8::decode(text, i);  // the character left out
    const size_t kept = keptPrefix(text.substr(i), limit);
    out.append(text, i, kept);
    i += kept;
  }
  return out;
}

// The iconv descriptors of this thread for one character set.
class Converters {
 public:
  ~Converters() { close(); }

  iconv_t toLocale(const char* codeset) {
    select(codeset);
    return to_;
  }
  iconv_t fromLocale(const char* codeset) {
    select(codeset);
    return from_;
  }

 private:
  void select(const char* codeset) {
    if (codeset_ == codeset) return;
    close();
    codeset_ = codeset;
    to_ = iconv_open(codeset, "UTF-8");
    from_ = iconv_open("UTF-8", codeset);
  }
  void close() {
    if (to_ != invalid()) iconv_close(to_);
    if (from_ != invalid()) iconv_close(from_);
    to_ = from_ = invalid();
  }
  static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

  std::string codeset_;
  iconv_t to_ = invalid();
  iconv_t from_ = invalid();
};

thread_local Converters converters;

// Runs the descriptor over the input; on an input it cannot convert, skips
// `skip(input)` bytes and goes on.
template <typename Skip>
std::string convert(iconv_t cd, std::string_view input, Skip skip) {
  std::string out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.resize(input.size() + 16);
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  size_t used = 0;
  while (inLeft > 0) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
    } else {  // EILSEQ or EINVAL: leave this character out
      const size_t n = std::min(skip(std::string_view(in, inLeft)), inLeft);
      in += n;
      inLeft -= n;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string toLocale(std::string_view text) { return toCharset(text, nl_langinfo(CODESET)); }

Text fromLocale(std::string_view bytes) { return fromCharset(bytes, nl_langinfo(CODESET)); }

bool readsAsItself(std::string_view bytes) {
  const char32_t limit = directLimit(nl_langinfo(CODESET));
  return limit != 0 && keptPrefix(bytes, limit) == bytes.size();
}

// A part of UTF-8 needs no converter: its characters are kept as they are.
std::string toCharset(std::string_view text, const char* codeset) {
  if (const char32_t limit = directLimit(codeset)) return filterUtf8(text, limit);
  iconv_t cd = converters.toLocale(codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return filterUtf8(text, 0x110000);  // unknown set
  return convert(cd, text, [](std::string_view rest) {
    size_t i = 0;
    utf8::decode(rest, i);  // one character of the program text
    return i;
  });
}

Text fromCharset(std::string_view bytes, const char* codeset) {
  if (const char32_t limit = directLimit(codeset)) return filterUtf8(bytes, limit);
  iconv_t cd = converters.fromLocale(codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return filterUtf8(bytes, 0x110000);  // unknown set
  return convert(cd, bytes, [](std::string_view) { return size_t{1}; });
}

std::string encodeFileName(const Text& path) {
  // Program text is UTF-8 already: the name's bytes are the text's own bytes.
  // A locale conversion would drop what the locale cannot represent: under
  // LANG=C two names differing only in an accented letter would become one.
  if (path.find('\0') != Text::npos)
    throw FileNameError("unusable file name " + showValue(path) + ": it holds a NUL character");
  return path;
}

Text decodeFileName(std::string_view bytes) { return Text(bytes); }

namespace {

// The line with its control characters (C0, DEL and the C1 range) escaped.
Text escapeControls(const Text& line) {
  Text out;
  out.reserve(line.size());
  char buffer[8];
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(line[i + 1]));
      out += buffer;
      i += 2;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
    ++i;
  }
  return out;
}

// Lines of different threads never mix on the console.
std::mutex consoleMutex;

}  // namespace

void printLine(const Text& line) {
  std::string bytes = toLocale(escapeControls(line));
  bytes += '\n';
  std::lock_guard<std::mutex> lock(consoleMutex);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void printLines(const Text& text) {
  std::string bytes;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    bytes += toLocale(escapeControls(text.substr(start, end == Text::npos ? Text::npos : end - start)));
    bytes += '\n';
    if (end == Text::npos) break;
    start = end + 1;
  }
  std::lock_guard<std::mutex> lock(consoleMutex);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

Text htmlEscape(const Text& text) {
  Text out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zv

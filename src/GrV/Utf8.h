// UTF-8 decoding and encoding of program text, shared by the printed-value
// writer, the text conversions and the pattern matcher. Decoding is lenient:
// a byte that starts no well-formed sequence stands for the character of its
// own code, so every byte string has exactly one reading.
#pragma once

#include <string>
#include <string_view>

namespace zv::utf8 {

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at `i` and advances `i` past it. Surrogate code points
// (written as three bytes) are accepted, since the printed-value reader may
// produce them from decimal escapes.
inline char32_t decode(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (i + 1 < n && isContinuation(p[i + 1])) {
      char32_t c = ((b0 & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
      return c;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 2 < n && isContinuation(p[i + 1]) && isContinuation(p[i + 2]) &&
        (b0 != 0xE0 || p[i + 1] >= 0xA0)) {
      char32_t c = ((b0 & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      i += 3;
      return c;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 3 < n && isContinuation(p[i + 1]) && isContinuation(p[i + 2]) &&
        isContinuation(p[i + 3]) && (b0 != 0xF0 || p[i + 1] >= 0x90) &&
        (b0 != 0xF4 || p[i + 1] < 0x90)) {
      char32_t c = ((b0 & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                   ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      i += 4;
      return c;
    }
  }
  ++i;
  return b0;
}

// True when the bytes at `i` begin a well-formed sequence (as decode reads it).
inline bool startsValid(std::string_view s, size_t i) {
  const size_t before = i;
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  decode(s, i);
  return b0 < 0x80 || i - before > 1;
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// True when every byte is below 0x80.
inline bool isAscii(std::string_view s) {
  for (unsigned char b : s)
    if (b >= 0x80) return false;
  return true;
}

}  // namespace zv::utf8

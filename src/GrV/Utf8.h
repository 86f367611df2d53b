// UTF-8 decoding and encoding of program text, shared by the printed-value
// writer, the text conversions and the pattern matcher. Decoding is lenient:
// a byte that starts no well-formed sequence stands for the character of its
// own code, so every byte string has exactly one reading.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The length of the leading run of bytes below 0x80, 16 bytes at a time
// where the machine has SSE2 (every x86-64 does), else 8 at a time.
inline size_t asciiPrefix(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) break;
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// True when every byte is below 0x80.
inline bool isAscii(std::string_view s) { return asciiPrefix(s) == s.size(); }

// The number of bytes that are no continuation byte (10xxxxxx): the number of
// code points of well-formed UTF-8.
inline size_t countLeadBytes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  size_t continuations = 0;
#if defined(__SSE2__)
  // Continuation bytes are 0x80..0xBF, the signed values below -64. A lane of
  // `counts` grows by at most one per step, so it is summed every 255 steps.
  const __m128i limit = _mm_set1_epi8(-64);
  while (i + 16 <= n) {
    __m128i counts = _mm_setzero_si128();
    for (int step = 0; step < 255 && i + 16 <= n; ++step, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, limit));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    continuations += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                     static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < n; ++i) continuations += isContinuation(static_cast<unsigned char>(p[i]));
  return n - continuations;
}

}  // namespace zv::utf8

// The printed-value writer: text escapes, whole numbers of any size, time
// stamps; and the clock helpers. The reader is in PrintedRead.cpp.
#include "GrV/Printed.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "GrV/Utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv {

// ---------------------------------------------------------------- BigInt --

BigInt::BigInt(long long value) {
  // The magnitude is built by unsigned subtraction because negating LLONG_MIN as a signed value
  // would overflow. 0 minus the unsigned form of -9223372036854775808 wraps to
  // 9223372036854775808, which is the right magnitude.
  negative = value < 0;
  unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  digits = std::to_string(magnitude);
}

// Builds a value from a bare digit string, with the sign passed separately, so a '-' or '+' inside
// the text is refused like any other non-digit. Empty text gives nullopt. Leading zeros are
// stripped, "007" becoming "7", and toLongLong depends on that when it judges size by length.
std::optional<BigInt> BigInt::fromDigits(bool negative, std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  size_t first = digits.find_first_not_of('0');
  BigInt result;
  if (first == std::string_view::npos) return result;  // zero, never negative
  result.digits = Text(digits.substr(first));
  result.negative = negative;
  return result;
}

std::optional<long long> BigInt::toLongLong() const {
  unsigned long long magnitude = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec != std::errc())
    return std::nullopt;  // beyond even an unsigned long long
  // A negative value may go one further: -LLONG_MIN is LLONG_MAX + 1.
  const auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
}

// Remainder in the range 0 to m - 1 whatever the sign of the value; m must be positive. For -7 and
// m = 5 the digits leave 2, and the sign turns that into 5 - 2 = 3.
long long BigInt::modulo(long long m) const {
  // 128 bits are needed because the rest can be nearly as large as m, and multiplying it by 10 may
  // exceed 64 bits.
  unsigned __int128 rest = 0;
  for (char c : digits) rest = (rest * 10 + static_cast<unsigned>(c - '0')) % static_cast<unsigned long long>(m);
  long long r = static_cast<long long>(rest);
  if (negative && r != 0) r = m - r;
  return r;
}

void printValue(Text& out, const BigInt& value) {
  if (value.negative) out += '-';
  out += value.digits;
}

void printValue(Text& out, bool value) { out += value ? "True" : "False"; }

// ----------------------------------------------------------------- texts --

namespace {

// Indexed by character code, so the order must not change. Entry 14, "SO", is a prefix of entry 1,
// "SOH", which is why appendEscapedChars has to separate \SO from a following H.
const char* const kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// This test and the SSE2 masks in plainRunEnd must accept the same bytes; changing one alone would
// make the output depend on the build.
bool plainByte(unsigned char b) { return b >= 0x20 && b <= 0x7E && b != '"' && b != '\\'; }

// The end of the run of plain bytes that starts at `i`, 16 bytes at a time
// where the machine has SSE2: page texts are long runs between a few quotes
// and line feeds.
size_t plainRunEnd(std::string_view text, size_t i) {
  const size_t n = text.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The bound keeps each 16-byte load inside the text; the byte loop below finishes the tail.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed: the bytes from 0x80 up are negative, so below the space too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(special);
    // Bit k of the mask stands for byte k of the block, so the count of trailing zero bits is the
    // distance to the first special byte.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && plainByte(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The escape rules, for every sink: a plain run goes as it is, everything
// else as its escape.
void putEscapedChars(PrintSink& out, std::string_view text) {
  // What the previous escape needs from the next character: after a decimal
  // escape a digit must not follow directly, after \SO a capital H must not.
  enum class After { Nothing, Decimal, SO } after = After::Nothing;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (plainByte(b)) {
      if ((after == After::Decimal && b >= '0' && b <= '9') || (after == After::SO && b == 'H'))
        out.put("\\&");
      const size_t end = plainRunEnd(text, i + 1);
      out.putPlain(text.substr(i, end - i));
      i = end;
      after = After::Nothing;
      continue;
    }
    const char32_t c = utf8::decode(text, i);
    after = After::Nothing;
    if (c == '"') {
      out.put("\\\"");
    } else if (c == '\\') {
      out.put("\\\\");
    } else if (c < 32) {
      out.put('\\');
      out.put(kControlNames[c]);
      if (c == 14) after = After::SO;
    } else if (c == 127) {
      out.put("\\DEL");
    } else {
      char digits[16];
      const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long>(c)).ptr;
      out.put('\\');
      out.putPlain(std::string_view(digits, static_cast<size_t>(end - digits)));
      after = After::Decimal;
    }
  }
}

}  // namespace

void PrintSink::put(std::string_view text) {
  if (!again_) {
    putPlain(text);
    return;
  }
  // Printed once more: a quote or backslash gets its backslash. Everything
  // printed is plain ASCII, so no other character needs an escape.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    putPlain(text.substr(start, i - start));
    putPlain(text[i] == '"' ? "\\\"" : "\\\\");
    start = i + 1;
  }
  putPlain(text.substr(start));
}

void appendEscapedChars(Text& out, std::string_view text) {
  PrintSink sink = PrintSink::appendingTo(out);
  putEscapedChars(sink, text);
}

void printValue(PrintSink& out, std::string_view text) {
  out.put('"');
  putEscapedChars(out, text);
  out.put('"');
}

size_t pairBytes(std::initializer_list<const FormPairs*> lists) {
  size_t bytes = 0;
  for (const FormPairs* list : lists) {
    if (list == nullptr) continue;
    for (const auto& [name, value] : *list) bytes += name.size() + value.size();
  }
  return bytes;
}

void printPairLists(PrintSink& out, std::initializer_list<const FormPairs*> lists,
                    bool (*emptied)(std::string_view name)) {
  out.put('[');
  bool first = true;
  for (const FormPairs* list : lists) {
    if (list == nullptr) continue;
    for (const auto& [name, value] : *list) {
      out.put(first ? "(" : ",(");
      first = false;
      printValue(out, name);
      out.put(',');
      printValue(out, emptied != nullptr && emptied(name) ? std::string_view() : std::string_view(value));
      out.put(')');
    }
  }
  out.put(']');
}

void printValue(Text& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  appendEscapedChars(out, text);
  out += '"';
}

void printValue(Text& out, const GameState& state) {
  printValue(out, std::tie(state.request, state.session, state.character, state.ascension, state.day));
}

// ----------------------------------------------------------------- times --

namespace {

constexpr long long kPicosPerSecond = 1000000000000LL;

// Division rounding down, where C++ rounds toward zero. floorDiv(-1, 86400) is -1, so the second
// before 1970 falls on day -1 at second 86399 rather than on day 0.
long long floorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Normalises (seconds, picoseconds) so that the fraction is 0 .. 10^12-1.
void normalise(long long& seconds, long long& picoseconds) {
  // Seconds must be adjusted first, because the next line overwrites the picoseconds this carry is
  // computed from. (5, -1) becomes (4, 999999999999).
  seconds += floorDiv(picoseconds, kPicosPerSecond);
  picoseconds -= floorDiv(picoseconds, kPicosPerSecond) * kPicosPerSecond;
}

struct Civil {
  long long year;
  int month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
Civil civilFromDays(long long z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year
  // 369 of the era, day 306 of that year.
  z += 719468;
  const long long era = floorDiv(z, 146097);
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and every five of them from there span 153 days. Day 306 gives
  // month 10, which is January, and day 1.
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, hence the extra
  // year: 369 + 1600 + 1 = 1970.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Writes `value` (0 .. 10^width - 1) as `width` decimal digits with leading zeros.
void putDigits(char* at, long long value, int width) {
  // Fills from the right and writes no terminating zero, so callers must append with an explicit
  // length.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// ".<fraction>" of a second with its trailing zeros left out; nothing for 0.
void appendFraction(Text& out, long long picoseconds) {
  // The early return also guarantees a nonzero digit for the trimming loop to stop at. Half a
  // second is written as .500000000000 and cut to .5.
  if (picoseconds == 0) return;
  char buffer[16];
  buffer[0] = '.';
  putDigits(buffer + 1, picoseconds, 12);
  size_t end = 13;
  while (buffer[end - 1] == '0') --end;
  out.append(buffer, end);
}

// "YYYY-MM-DD HH:MM:SS[.fraction]" of local seconds. Every log line carries
// one, so the digits are written by hand rather than through printf.
void appendDateTime(Text& out, long long seconds, long long picoseconds) {
  // Must come before the cache test, which compares whole seconds alone; the fraction is not
  // cached and is appended afresh each time.
  normalise(seconds, picoseconds);
  // Log lines come many to a second: each thread keeps its last second's text.
  thread_local long long cachedSeconds = 0;
  thread_local char cachedText[19] = {};
  // A separate flag is needed because second 0 is a valid time and could not mark an empty cache.
  thread_local bool cached = false;
  char buffer[64];
  if (cached && seconds == cachedSeconds) {
    out.append(cachedText, 19);
    appendFraction(out, picoseconds);
    return;
  }
  const long long days = floorDiv(seconds, 86400);
  const long long secondOfDay = seconds - days * 86400;
  const Civil date = civilFromDays(days);
  if (date.year >= 0 && date.year <= 9999) {
    putDigits(buffer, date.year, 4);
    buffer[4] = '-';
    putDigits(buffer + 5, date.month, 2);
    buffer[7] = '-';
    putDigits(buffer + 8, date.day, 2);
    buffer[10] = ' ';
    putDigits(buffer + 11, secondOfDay / 3600, 2);
    buffer[13] = ':';
    putDigits(buffer + 14, secondOfDay / 60 % 60, 2);
    buffer[16] = ':';
    putDigits(buffer + 17, secondOfDay % 60, 2);
    out.append(buffer, 19);
    std::memcpy(cachedText, buffer, 19);
    cachedSeconds = seconds;
    cached = true;
  } else {
    // Years outside 0 to 9999 do not fit the fixed 19 characters, so they take this route and
    // leave the cache untouched.
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02lld:%02lld:%02lld", date.year, date.month,
                  date.day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    out += buffer;
  }
  appendFraction(out, picoseconds);
}

}  // namespace

void printValue(Text& out, const UtcTime& time) {
  appendDateTime(out, time.seconds, time.picoseconds);
  out += " UTC";
}

void printValue(Text& out, const ZonedTime& time) {
  // The stored seconds are UTC; the offset is added just for display.
  appendDateTime(out, time.seconds + time.offsetSeconds, time.picoseconds);
  out += ' ';
  if (!time.zoneName.empty()) {
    out += time.zoneName;
    return;
  }
  const int offset = time.offsetSeconds;
  // The offset is printed in whole minutes: -12600 seconds gives 210 minutes and prints as -0330.
  const int magnitude = (offset < 0 ? -offset : offset) / 60;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  out += buffer;
}

void printValue(Text& out, const Duration& duration) {
  long long seconds = duration.seconds;
  long long picoseconds = duration.picoseconds;
  normalise(seconds, picoseconds);
  if (seconds < 0) {
    out += '-';
    if (picoseconds != 0) {
      seconds = -(seconds + 1);
      picoseconds = kPicosPerSecond - picoseconds;
    } else {
      seconds = -seconds;
    }
  }
  out += std::to_string(seconds);
  appendFraction(out, picoseconds);
  out += 's';
}

UtcTime utcNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds times 1000 give picoseconds.
  return {static_cast<long long>(now.tv_sec), static_cast<long long>(now.tv_nsec) * 1000};
}

// Keeps the instant as it is and adds the offset and zone name of the process's local time zone at
// that moment. If localtime_r fails, both stay at their defaults.
ZonedTime toLocalZoned(const UtcTime& time) {
  ZonedTime zoned;
  zoned.seconds = time.seconds;
  zoned.picoseconds = time.picoseconds;
  const time_t t = static_cast<time_t>(time.seconds);
  struct tm local {};
  if (localtime_r(&t, &local)) {
    zoned.offsetSeconds = static_cast<int>(local.tm_gmtoff);
    // Zones without an abbreviation of their own carry a numeric stand-in
    // such as "+04"; they print as their offset, which reads back.
    const char* name = local.tm_zone ? local.tm_zone : "";
    // An empty name, or one with any character other than an ASCII letter, leaves zoneName unset.
    bool letters = *name != '\0';
    for (const char* c = name; *c; ++c)
      if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'))) letters = false;
    if (letters) zoned.zoneName = name;
  }
  return zoned;
}

ZonedTime zonedNow() { return toLocalZoned(utcNow()); }

Duration diffTime(const UtcTime& later, const UtcTime& earlier) {
  Duration d{later.seconds - earlier.seconds, later.picoseconds - earlier.picoseconds};
  // Subtracting the parts separately can leave a negative fraction. 10.2 s minus 8.9 s gives (2,
  // -700000000000), which becomes (1, 300000000000). The result is negative when the first time is
  // the earlier one.
  normalise(d.seconds, d.picoseconds);
  return d;
}

}  // namespace zv

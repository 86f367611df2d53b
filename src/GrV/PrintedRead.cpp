// The printed-value reader: a deterministic recursive-descent parser from text
// to an untyped syntax tree (Printed.h's Node); the typed readers in the header
// then check the tree against the wanted type. Nesting is bounded.
#include <array>
#include <cstring>

#include "GrV/Printed.h"
#include "GrV/Utf8.h"

namespace zv {
namespace printed_detail {
namespace {

// Turns the text of a printed value into a tree and supplies the time and error steps that the
// typed readers call. parseNode starts a Parser at the caller's position; value() picks a branch
// from the first character, and brackets, Just and fromList call value() again for what they hold.
// A false result from value() ends the whole parse, so position and node may then be half changed;
// dateTime alone rewinds, because a number is tried after it. Date fields are range-checked later,
// in toUtcTime and toZonedTime, through localSeconds.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits and the apostrophe count as part of a word, so "Just5" is one unknown word and is
// refused, not read as Just and 5.
bool isIdentChar(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '\''; }

// Gives -1 for a character that is no digit. numericEscape uses it for every base and drops digits
// too large for the base itself.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// ASCII control names of string escapes, longer names before their prefixes
// ("SOH" before "SO").
struct ControlName {
  const char* name;
  char32_t code;
};
constexpr std::array<ControlName, 34> kControlNames = {{
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},  {"ACK", 6},
    {"BEL", 7},  {"BS", 8},   {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},  {"CR", 13},
    {"SO", 14},  {"SI", 15},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20},
    {"NAK", 21}, {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"EM", 25},  {"SUB", 26}, {"ESC", 27},
    {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32},  {"DEL", 127},
}};

class Parser {
 public:
  Parser(std::string_view text, size_t pos) : s_(text), pos_(pos) {}

  size_t pos() const { return pos_; }

  // Expects a fresh node, since the branches set only the fields of their own kind.
  bool value(Node& node) {
    skipSpace();
    if (atEnd()) return false;
    const char c = s_[pos_];
    if (c == '(') return nested(node, '(', ')');
    if (c == '[') return nested(node, '[', ']');
    if (c == '"') return string(node);
    if (c == '-') {
      ++pos_;
      // Whitespace may follow the minus, so "- 5" reads as -5. A date is not tried here.
      skipSpace();
      if (atEnd() || !isDigit(s_[pos_])) return false;
      node.negative = true;
      return number(node);
    }
    if (isDigit(c)) {
      // The date must come first, as both forms start with digits. For "2011" the missing '-'
      // rewinds to the start and number() reads 2011. Fields the failed try left in node.time do
      // no harm, as the kind becomes Num.
      if (dateTime(node)) return true;
      return number(node);
    }
    if (isLetter(c) || c == '_') return identifier(node);
    return false;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[pos_])) ++pos_;
  }

  // "(" ... ")" gives a parenthesised value or a tuple; "[" ... "]" a list.
  bool nested(Node& node, char open, char close) {
    // The failing returns below leave the depth raised, which is harmless because they end the
    // whole parse.
    if (++depth_ > kMaxDepth) return false;
    ++pos_;  // the opening bracket
    skipSpace();
    // The empty list is recognised only before the first item. In "[1,]" the comma leads back to
    // value(), which refuses the ']'.
    if (!atEnd() && s_[pos_] == close) {
      if (open == '(') return false;  // no value is the empty tuple
      ++pos_;
      node.kind = Kind::List;
      --depth_;
      return true;
    }
    for (;;) {
      Node item;
      if (!value(item)) return false;
      node.children.push_back(std::move(item));
      skipSpace();
      if (atEnd()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != close) return false;
      ++pos_;
      break;
    }
    if (open == '[')
      node.kind = Kind::List;
    else
      node.kind = node.children.size() == 1 ? Kind::Paren : Kind::Tuple;
    --depth_;
    return true;
  }

  // Digits; a fraction or an exponent makes it no whole number (not the digits
  // followed by other text).
  bool number(Node& node) {
    const size_t start = pos_;
    while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    node.kind = Kind::Num;
    node.text.assign(s_.data() + start, pos_ - start);
    // "12.5" and "3e-2" are refused, while "12.x" gives 12 and leaves ".x" unread for readPrefix.
    if (!atEnd() && s_[pos_] == '.' && pos_ + 1 < s_.size() && isDigit(s_[pos_ + 1])) return false;
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && isDigit(s_[p])) return false;
    }
    return true;
  }

  bool identifier(Node& node) {
    const size_t start = pos_;
    while (!atEnd() && isIdentChar(s_[pos_])) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word == "Nothing") {
      node.kind = Kind::Nothing;
      return true;
    }
    if (word == "True" || word == "False") {
      node.kind = Kind::Bool;
      node.truth = word == "True";
      return true;
    }
    if (word == "Just" || word == "fromList") {
      // Each word counts as a level like a bracket, so a long chain of Just is bounded too: "Just
      // (Just 5)" uses three levels.
      if (++depth_ > kMaxDepth) return false;
      node.kind = word == "Just" ? Kind::Just : Kind::FromList;
      Node arg;
      // Any value is taken as the argument here. Whether it suits, such as a list after fromList
      // or no bare "Just Just 5", is decided by the typed readers.
      if (!value(arg)) return false;
      node.children.push_back(std::move(arg));
      --depth_;
      return true;
    }
    return false;
  }

  // Position and `out` change only when all the digits are there. Callers ask for at most four, so
  // the int cannot overflow.
  bool fixedDigits(size_t count, int& out) {
    if (pos_ + count > s_.size()) return false;
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
      const char c = s_[pos_ + k];
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    out = v;
    return true;
  }

  bool literal(char c) {
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool someSpace() {
    if (atEnd() || !isSpace(s_[pos_])) return false;
    skipSpace();
    return true;
  }

  // "YYYY-MM-DD HH:MM:SS[.fraction] ZONE"; the fields are checked when the
  // tree is given a type. Leaves the position unchanged when it is no date.
  bool dateTime(Node& node) {
    const size_t start = pos_;
    auto noDate = [&] {
      pos_ = start;
      return false;
    };
    TimeFields& t = node.time;
    // The && chain stops at the first mismatch, perhaps with several fields already consumed;
    // noDate then puts the position back.
    if (!(fixedDigits(4, t.year) && literal('-') && fixedDigits(2, t.month) && literal('-') &&
          fixedDigits(2, t.day) && someSpace() && fixedDigits(2, t.hour) && literal(':') &&
          fixedDigits(2, t.minute) && literal(':') && fixedDigits(2, t.second)))
      return noDate();
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      const size_t digitsStart = pos_;
      long long pico = 0;
      while (!atEnd() && isDigit(s_[pos_])) {
        // Digits after the twelfth are skipped, not rounded. Shorter fractions are filled up
        // below: ".5" gives 5, then eleven times ten, 500000000000.
        if (pos_ - digitsStart < 12) pico = pico * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      const size_t count = pos_ - digitsStart;
      if (count == 0) return noDate();
      for (size_t k = count; k < 12; ++k) pico *= 10;
      t.picoseconds = pico;
    }
    if (!someSpace()) return noDate();
    if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      const bool west = s_[pos_] == '-';
      ++pos_;
      int hours = 0, minutes = 0;
      if (!(fixedDigits(2, hours) && fixedDigits(2, minutes)) || minutes > 59) return noDate();
      t.hasOffset = true;
      // The sign covers hours and minutes together: "-0330" is -(3 * 3600 + 30 * 60) = -12600.
      t.offsetSeconds = (west ? -1 : 1) * (hours * 3600 + minutes * 60);
    } else {
      const size_t nameStart = pos_;
      while (!atEnd() && isLetter(s_[pos_])) ++pos_;
      // A date without a zone is no date; number() then reads just the year and leaves the rest.
      if (pos_ == nameStart) return noDate();
      t.zoneName.assign(s_.data() + nameStart, pos_ - nameStart);
    }
    node.kind = Kind::Time;
    return true;
  }

  bool string(Node& node) {
    ++pos_;  // the opening quote
    Text& out = node.text;
    for (;;) {
      if (atEnd()) return false;
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        break;
      }
      if (b == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      if (b < 0x80) {
        // A run of plain ASCII characters is copied at once.
        const size_t start = pos_;
        while (!atEnd()) {
          const auto c = static_cast<unsigned char>(s_[pos_]);
          // Control characters, raw line feeds among them, pass through unescaped here, although
          // the writer always escapes them.
          if (c >= 0x80 || c == '"' || c == '\\') break;
          ++pos_;
        }
        out.append(s_.data() + start, pos_ - start);
        continue;
      }
      // A byte that starts no valid sequence is the character of its code, so
      // that the text held is always well-formed.
      utf8::append(out, utf8::decode(s_, pos_));
    }
    node.kind = Kind::Str;
    return true;
  }

  // Starts just after the backslash. Every successful branch must move past the whole escape, or
  // string() would read part of it again as text.
  bool escape(Text& out) {
    if (atEnd()) return false;
    const char c = s_[pos_];
    switch (c) {
      case 'a': return put(out, 7);
      case 'b': return put(out, 8);
      case 't': return put(out, 9);
      case 'n': return put(out, 10);
      case 'v': return put(out, 11);
      case 'f': return put(out, 12);
      case 'r': return put(out, 13);
      case '"': return put(out, '"');
      case '\\': return put(out, '\\');
      case '\'': return put(out, '\'');
      // Adds no character; it only separates. The writer prints character 200 followed by '5' as
      // \200\&5, which would otherwise read as the number 2005.
      case '&': ++pos_; return true;
      case 'x': ++pos_; return numericEscape(out, 16);
      case 'o': ++pos_; return numericEscape(out, 8);
      case '^': {
        ++pos_;
        if (atEnd()) return false;
        const char k = s_[pos_];
        // '@' to '_' map to codes 0 to 31, so \^A is 1.
        if (k < '@' || k > '_') return false;
        return put(out, static_cast<char32_t>(k - '@'));
      }
      default: break;
    }
    if (isDigit(c)) return numericEscape(out, 10);
    if (isSpace(c)) {  // a string gap: backslash, whitespace, backslash
      skipSpace();
      return literal('\\');
    }
    for (const ControlName& entry : kControlNames) {
      const size_t len = std::strlen(entry.name);
      // compare() cuts the range at the end of the text, so a name longer than what is left simply
      // does not match. The position is inside the text here, which compare() needs in order not
      // to throw.
      if (s_.compare(pos_, len, entry.name) == 0) {
        pos_ += len;
        utf8::append(out, entry.code);
        return true;
      }
    }
    return false;
  }

  bool put(Text& out, char32_t code) {
    // Steps over the one character that ended the escape, so cases using put() must not advance
    // for it themselves.
    ++pos_;
    utf8::append(out, code);
    return true;
  }

  bool numericEscape(Text& out, int base) {
    const size_t start = pos_;
    char32_t code = 0;
    while (!atEnd()) {
      const int d = hexValue(s_[pos_]);
      if (d < 0 || d >= base) break;
      code = code * base + static_cast<char32_t>(d);
      // Checked after each digit, so the next multiplication cannot overflow 32 bits: 0x10FFFF *
      // 16 + 15 still fits. \1114111 is the largest code accepted.
      if (code > kMaxCodePoint) return false;
      ++pos_;
    }
    if (pos_ == start) return false;
    utf8::append(out, code);
    return true;
  }

  // A view, not a copy: the text must outlive the parser. Nodes hold their own copies.
  std::string_view s_;
  size_t pos_;
  int depth_ = 0;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; localSeconds tests it first.
int daysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted to round down: January of year 0
  // has y = -1 and belongs to era -1 with yoe 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // The five months from March to July have 153 days; the formula repeats that pattern to give the
  // days before month m.
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local seconds of valid fields.
bool localSeconds(const TimeFields& t, long long& out) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month)) return false;
  // No lower bounds are needed, as fixedDigits cannot give a negative number. A leap second,
  // written as 60, is refused.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  out = daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return true;
}

// Zone abbreviations with a known offset; any other name reads with offset 0.
int knownZoneOffset(const Text& name) {
  static const std::pair<const char*, int> kZones[] = {
      {"UTC", 0},           {"UT", 0},           {"GMT", 0},          {"EST", -5 * 3600},
      {"EDT", -4 * 3600},   {"CST", -6 * 3600},  {"CDT", -5 * 3600},  {"MST", -7 * 3600},
      {"MDT", -6 * 3600},   {"PST", -8 * 3600},  {"PDT", -7 * 3600}};
  for (const auto& [zone, offset] : kZones)
    if (name == zone) return offset;
  return 0;
}

}  // namespace

std::optional<Node> parseNode(std::string_view text, size_t& pos) {
  Parser parser(text, pos);
  Node node;
  if (!parser.value(node)) return std::nullopt;
  // The caller's position moves only on success.
  pos = parser.pos();
  return node;
}

bool toUtcTime(const TimeFields& fields, UtcTime& out) {
  // Only the exact name UTC is accepted; "GMT" and "+0000" fail even though their offset is zero.
  if (fields.hasOffset || fields.zoneName != "UTC") return false;
  long long seconds = 0;
  if (!localSeconds(fields, seconds)) return false;
  out = {seconds, fields.picoseconds};
  return true;
}

bool toZonedTime(const TimeFields& fields, ZonedTime& out) {
  long long seconds = 0;
  if (!localSeconds(fields, seconds)) return false;
  const int offset = fields.hasOffset ? fields.offsetSeconds : knownZoneOffset(fields.zoneName);
  // The text holds local time but the struct holds UTC, so the offset is subtracted: 11:20:30
  // +0100 is stored as 10:20:30. printValue adds it back.
  out.seconds = seconds - offset;
  out.picoseconds = fields.picoseconds;
  out.offsetSeconds = offset;
  // An empty name makes printValue write the numeric offset again.
  out.zoneName = fields.hasOffset ? Text() : fields.zoneName;
  return true;
}

void throwReadError(const Text& typeName, const Text& text) {
  Text message = "read_e error: for type " + typeName + ": (";
  // Quotes and escapes the text, so input 5x ends the message with ("5x",Nothing).
  printValue(message, text);
  message += ",Nothing)";
  throw UserError(message);
}

}  // namespace printed_detail
}  // namespace zv

// Regular-expression matching with TRE: POSIX extended syntax, leftmost-longest
// with POSIX sub-match rules. Patterns and texts are matched as code points
// (TRE's wide-character interface), so "." is one character whatever its
// UTF-8 length. Before compiling, a pattern is brought to plain POSIX: TRE's
// backslash extensions (\w, \d ...) must not apply, and a "{" that begins no
// valid interval stands for itself. TRE's matcher only reads a compiled
// pattern, so threads may share one.
#include <tre/tre.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "GrV/Utf8.h"
#include "GrV/Util.h"

namespace zv {
namespace {

using WideText = std::wstring;

bool isEreSpecial(wchar_t c) {
  switch (c) {
    case '.': case '[': case ']': case '(': case ')': case '*': case '+': case '?':
    case '{': case '}': case '|': case '^': case '$': case '\\':
      return true;
    default:
      return false;
  }
}

bool isDigitW(wchar_t c) { return c >= '0' && c <= '9'; }

// Length of the interval "{m}", "{m,}" or "{m,n}" (m <= n <= 255) at i, or 0;
// `copies` is how many copies of the repeated item the compiler makes.
size_t intervalLength(const WideText& p, size_t i, long long& copies) {
  size_t j = i + 1;
  auto number = [&](int& value) {
    const size_t start = j;
    value = 0;
    while (j < p.size() && isDigitW(p[j])) {
      value = value * 10 + (p[j] - '0');
      if (value > 1000) value = 1000;
      ++j;
    }
    return j > start;
  };
  int low = 0, high = 0;
  if (!number(low)) return 0;
  high = low;
  bool unbounded = false;
  if (j < p.size() && p[j] == ',') {
    ++j;
    if (!number(high)) {
      high = low;
      unbounded = true;
    }
  }
  if (j >= p.size() || p[j] != '}' || low > 255 || high > 255 || high < low) return 0;
  copies = std::max<long long>(1, high + (unbounded ? 1 : 0));
  return j + 1 - i;
}

// End (one past "]") of the bracket expression starting at i, or p.size().
size_t bracketEnd(const WideText& p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      const wchar_t kind = p[j + 1];
      size_t k = j + 2;
      while (k + 1 < p.size() && !(p[k] == kind && p[k + 1] == ']')) ++k;
      j = k + 1 < p.size() ? k + 2 : p.size();
      continue;
    }
    ++j;
  }
  return j < p.size() ? j + 1 : p.size();
}

// A rough count of the positions the compiled pattern will have: intervals
// copy what they repeat, so nested intervals multiply. Compiling grows with it.
class SizeEstimate {
 public:
  static constexpr long long kLimit = 100000;

  void atom() { add(1); }
  void open() { frames_.push_back({0, 0}); }
  void close() {
    const long long size = frames_.back().total;
    frames_.pop_back();
    add(size);
  }
  void repeat(long long copies) {
    Frame& f = frames_.back();
    f.total = capped(f.total + capped(f.last * (copies - 1)));
    f.last = capped(f.last * copies);
  }
  long long total() const {
    long long sum = 0;
    for (const Frame& f : frames_) sum = capped(sum + f.total);
    return sum;
  }

 private:
  struct Frame {
    long long total, last;
  };
  static long long capped(long long v) { return std::min(v, kLimit * 1000); }
  void add(long long size) {
    Frame& f = frames_.back();
    f.total = capped(f.total + size);
    f.last = size;
  }
  std::vector<Frame> frames_{{0, 0}};
};

// The pattern in the plain POSIX form that TRE compiles as intended. A ")"
// that closes no group is made a literal too: TRE reads it so, except after
// an escaped backslash, where it runs out of memory trying. A pattern that
// would compile to an enormous automaton is refused.
WideText toPlainPosix(const WideText& p, const Text& pattern) {
  WideText out;
  out.reserve(p.size() + 8);
  SizeEstimate size;
  bool atomBefore = false;  // whether an interval here would repeat something
  int openGroups = 0;
  for (size_t i = 0; i < p.size();) {
    const wchar_t c = p[i];
    long long copies = 1;
    if (c == '\\') {
      if (i + 1 < p.size()) {
        if (isEreSpecial(p[i + 1])) out += '\\';
        out += p[i + 1];
        i += 2;
      } else {
        out += c;  // a trailing backslash: the compiler reports it
        ++i;
      }
      atomBefore = true;
      size.atom();
    } else if (c == '[') {
      const size_t end = bracketEnd(p, i);
      out.append(p, i, end - i);
      i = end;
      atomBefore = true;
      size.atom();
    } else if (c == '{') {
      const size_t length = atomBefore ? intervalLength(p, i, copies) : 0;
      if (length > 0) {
        out.append(p, i, length);
        i += length;
        size.repeat(copies);
      } else {
        out += L"\\{";
        ++i;
        atomBefore = true;
        size.atom();
      }
    } else if (c == '}' || (c == ')' && openGroups == 0)) {
      out += '\\';
      out += c;
      ++i;
      atomBefore = true;
      size.atom();
    } else {
      if (c == '(') {
        ++openGroups;
        size.open();
      } else if (c == ')') {
        --openGroups;
        size.close();
      } else if (c == '*' || c == '+' || c == '?') {
        size.repeat(2);
      } else if (c != '|') {
        size.atom();
      }
      out += c;
      ++i;
      atomBefore = !(c == '(' || c == '|' || c == '^');
    }
  }
  if (size.total() > SizeEstimate::kLimit) 
    throw std::runtime_error("regular expression too large: " + showValue(pattern));
  return out;
}

WideText widen(std::string_view text) {
  WideText out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out += static_cast<wchar_t>(utf8::decode(text, i));
  return out;
}

}  // namespace

struct Pattern::Compiled {
  ~Compiled() {
    if (made) tre_regfree(&regex);
  }
  regex_t regex{};
  bool made = false;  // compiled, so freed here once
};

// The holder is made before the pattern is compiled into it: running out of
// memory for it then leaves no compiled pattern behind.
Pattern::Pattern(const Text& pattern) : text_(pattern), compiled_(std::make_unique<Compiled>()) {
  const WideText plain = toPlainPosix(widen(pattern), pattern);
  const int rc = tre_regwncomp(&compiled_->regex, plain.data(), plain.size(), REG_EXTENDED);
  if (rc != REG_OK) {
    char message[256];
    tre_regerror(rc, nullptr, message, sizeof message);
    throw std::runtime_error("regular expression error: " + Text(message) + " in pattern " +
                             showValue(pattern));
  }
  compiled_->made = true;
}

Pattern::~Pattern() = default;

std::vector<std::vector<Text>> matchGroups(const Text& pattern, const Text& text) {
  return matchGroups(Pattern(pattern), text);
}

std::vector<std::vector<Text>> matchGroups(const Pattern& pattern, const Text& text) {
  const regex_t& regex = pattern.compiled_->regex;
  const size_t groups = regex.re_nsub;

  // The text as code points, and for non-ASCII text the byte offset of each.
  const bool ascii = utf8::isAscii(text);
  thread_local WideText wide;
  thread_local std::vector<size_t> byteOffset;
  wide.clear();
  byteOffset.clear();
  if (ascii) {
    wide.assign(text.begin(), text.end());
  } else {
    size_t i = 0;
    while (i < text.size()) {
      byteOffset.push_back(i);
      wide += static_cast<wchar_t>(utf8::decode(text, i));
    }
    byteOffset.push_back(text.size());
  }
  auto toByte = [&](size_t offset) { return ascii ? offset : byteOffset[offset]; };

  std::vector<std::vector<Text>> result;
  std::vector<regmatch_t> match(groups + 1);
  const size_t length = wide.size();
  size_t offset = 0;
  while (offset <= length) {
    const int rc = tre_regwnexec(&regex, wide.data() + offset, length - offset, match.size(),
                                 match.data(), offset > 0 ? REG_NOTBOL : 0);
    if (rc == REG_NOMATCH) break;
    if (rc != REG_OK)
      throw std::runtime_error("regular expression match failed: " + showValue(pattern.text()));
    std::vector<Text> captured;
    captured.reserve(groups);
    for (size_t g = 1; g <= groups; ++g) {
      if (match[g].rm_so < 0) {
        captured.emplace_back();
        continue;
      }
      const size_t from = toByte(offset + static_cast<size_t>(match[g].rm_so));
      const size_t to = toByte(offset + static_cast<size_t>(match[g].rm_eo));
      captured.emplace_back(text, from, to - from);
    }
    result.push_back(std::move(captured));
    const size_t start = offset + static_cast<size_t>(match[0].rm_so);
    const size_t end = offset + static_cast<size_t>(match[0].rm_eo);
    offset = end > start ? end : end + 1;  // an empty match moves on by one
  }
  return result;
}

Text getMatchStr(const Pattern& pattern, const Text& text) {
  const auto matches = matchGroups(pattern, text);
  if (matches.size() != 1 || matches[0].size() != 1) throw UserError("getMatchStr error: " + pattern.text());
  return matches[0][0];
}

Text getMatchStr(const Text& pattern, const Text& text) { return getMatchStr(Pattern(pattern), text); }

}  // namespace zv

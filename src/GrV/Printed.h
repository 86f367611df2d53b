// Printed values: the one text form in which the program writes lists, pairs,
// optional values, maps, strings, whole numbers and time stamps to its files and
// reads them back. The writer gives exactly one canonical form per value; the
// reader accepts that form plus whitespace between tokens and redundant
// parentheses, and reading what the writer wrote gives the same value back.
//
// Writing: `showValue(v)` gives the text, `printValue(out, v)` appends it.
// Reading: `readMaybe<T>(text)` / `read_e<T>(text)` read exactly one value of T
// that fills the whole text (leading whitespace allowed, nothing after it).
// All functions are pure and may be called from any thread.
#pragma once

#include <compare>
#include <concepts>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "GrV/Uri.h"
#include "GrV/UtilTypes.h"

namespace zv {

// A whole number of any size: sign and decimal digits without leading zeros
// ("0" for zero, never negative zero).
struct BigInt {
  bool negative = false;
  std::string digits = "0";

  BigInt() = default;
  BigInt(long long value);  // NOLINT: implicit on purpose, like a number literal
  // Digits and sign as read; leading zeros are removed. Absent when `digits` is
  // empty or holds anything but 0-9.
  static std::optional<BigInt> fromDigits(bool negative, std::string_view digits);

  // The value when it fits in a long long.
  std::optional<long long> toLongLong() const;
  // The value modulo m (m > 0), in 0 .. m-1, as mathematics defines it.
  long long modulo(long long m) const;
  Text str() const { return negative ? "-" + digits : digits; }
  bool operator==(const BigInt&) const = default;
};

// A point in time in UTC: whole seconds since the epoch and the fraction of the
// second in picoseconds (0 .. 10^12-1).
struct UtcTime {
  long long seconds = 0;
  long long picoseconds = 0;
  auto operator<=>(const UtcTime&) const = default;
};

// A signed span of time, normalised like UtcTime (picoseconds 0 .. 10^12-1, so
// -0.25 s is seconds -1, picoseconds 750000000000).
struct Duration {
  long long seconds = 0;
  long long picoseconds = 0;
  auto operator<=>(const Duration&) const = default;
};

// The current time, from the system clock.
UtcTime utcNow();
// The current local time with the process's time zone (offset and abbreviation).
ZonedTime zonedNow();
// The given UTC time in the process's local time zone.
ZonedTime toLocalZoned(const UtcTime& time);
// `later` minus `earlier`.
Duration diffTime(const UtcTime& later, const UtcTime& earlier);

// ---------------------------------------------------------------- writer --

// Appends the printed text: a double quote, the escaped characters, a double
// quote. The text is UTF-8; a byte that starts no valid sequence is taken as
// the character of that byte's code.
void printValue(Text& out, std::string_view text);
inline void printValue(Text& out, const Text& text) { printValue(out, std::string_view(text)); }
inline void printValue(Text& out, const char* text) { printValue(out, std::string_view(text)); }
// Appends only the escaped characters of the text, without the quotes.
void appendEscapedChars(Text& out, std::string_view text);

// Where text built in pieces goes (printed values, form encodings, Lua
// source): appended to a text, or only counted, so that a text of many MB is
// allocated once at its size and never grown by copying.
class PrintSink {
 public:
  static PrintSink appendingTo(Text& out) { return PrintSink(&out, nullptr, false); }
  static PrintSink counting(size_t& count) { return PrintSink(nullptr, &count, false); }
  // A sink into the same place that prints what it is put once more, as the
  // characters of a printed text: a printed value that stands inside a
  // printed text (the form pairs and the page of a detailed-log line) is
  // written in one pass, without the inner text in between.
  PrintSink printedAgain() const { return PrintSink(out_, count_, true); }

  void put(std::string_view text);
  void put(char c) { put(std::string_view(&c, 1)); }
  // A run of bytes 32..126 without a quote or backslash: the same printed again.
  void putPlain(std::string_view run) {
    if (out_) out_->append(run);
    else *count_ += run.size();
  }

 private:
  PrintSink(Text* out, size_t* count, bool again) : out_(out), count_(count), again_(again) {}
  Text* out_;
  size_t* count_;
  bool again_;
};

// The printed text (quotes and escapes) put into the sink.
void printValue(PrintSink& out, std::string_view text);
// The printed list of the pairs of all the lists, in order, as one list: what
// printValue of the joined list gives. A pair whose name `emptied` accepts is
// printed with an empty value.
void printPairLists(PrintSink& out, std::initializer_list<const FormPairs*> lists,
                    bool (*emptied)(std::string_view name) = nullptr);

inline constexpr size_t kCountedPrintBytes = 1 << 20;
// What `print(sink)` puts, counted first and allocated once at its size
// (and `room` bytes more).
template <typename F>
Text countedText(F&& print, size_t room = 0) {
  size_t size = 0;
  PrintSink counter = PrintSink::counting(size);
  print(counter);
  Text out;
  out.reserve(size + room);
  PrintSink sink = PrintSink::appendingTo(out);
  print(sink);
  return out;
}
// What `print(sink)` puts, with `room` bytes to spare for what the text's user
// appends. `atLeast` is a lower bound of its size (the bytes of the texts it
// prints): from kCountedPrintBytes on, the text is counted first and allocated
// once at its size; below, it is printed in one pass, as growing it costs less
// than counting.
template <typename F>
Text printedAtSize(F&& print, size_t atLeast, size_t room = 0) {
  if (atLeast >= kCountedPrintBytes) return countedText(print, room);
  Text out;
  out.reserve(atLeast + atLeast / 8 + room + 64);
  PrintSink sink = PrintSink::appendingTo(out);
  print(sink);
  return out;
}
// The bytes of the names and values of the lists (null ones hold none).
size_t pairBytes(std::initializer_list<const FormPairs*> lists);

void printValue(Text& out, const BigInt& value);
void printValue(Text& out, bool value);  // True / False
template <typename I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
void printValue(Text& out, I value) {
  out += std::to_string(value);
}

// "2011-03-05 10:20:30.5 UTC"
void printValue(Text& out, const UtcTime& time);
// "2011-03-05 11:20:30.5 CET", or "+0100" in place of an empty abbreviation.
void printValue(Text& out, const ZonedTime& time);
// "90061.25s": seconds with up to twelve fraction digits, trailing zeros dropped.
void printValue(Text& out, const Duration& duration);
// The URI's text, unquoted.
inline void printValue(Text& out, const Uri& uri) { out += uri.str(); }

template <typename T>
void printValue(Text& out, const std::vector<T>& list);
template <typename A, typename B>
void printValue(Text& out, const std::pair<A, B>& pair);
template <typename... Ts>
void printValue(Text& out, const std::tuple<Ts...>& tuple);
template <typename T>
void printValue(Text& out, const std::optional<T>& value);
template <typename K, typename V, typename C>
void printValue(Text& out, const std::map<K, V, C>& map);
// The five statesets as a tuple of five maps (request, session, character,
// ascension, day).
void printValue(Text& out, const GameState& state);

// The printed text of any printable value.
template <typename T>
Text showValue(const T& value) {
  Text out;
  printValue(out, value);
  return out;
}

// Whether "Just " must put the value in parentheses.
namespace printed_detail {
template <typename T>
bool needsParens(const T&) { return false; }
inline bool needsParens(const BigInt& v) { return v.negative; }
template <typename I>
  requires(std::integral<I> && !std::same_as<I, bool>)
bool needsParens(const I& v) {
  if constexpr (std::is_signed_v<I>) return v < 0;
  return false;
}
template <typename T>
bool needsParens(const std::optional<T>& v) { return v.has_value(); }
template <typename K, typename V, typename C>
bool needsParens(const std::map<K, V, C>&) { return true; }
}  // namespace printed_detail

template <typename T>
void printValue(Text& out, const std::vector<T>& list) {
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ',';
    first = false;
    printValue(out, item);
  }
  out += ']';
}

template <typename A, typename B>
void printValue(Text& out, const std::pair<A, B>& pair) {
  out += '(';
  printValue(out, pair.first);
  out += ',';
  printValue(out, pair.second);
  out += ')';
}

template <typename... Ts>
void printValue(Text& out, const std::tuple<Ts...>& tuple) {
  static_assert(sizeof...(Ts) >= 2, "a printed tuple has at least two components");
  out += '(';
  std::apply(
      [&out](const auto&... items) {
        bool first = true;
        ((out += first ? "" : ",", first = false, printValue(out, items)), ...);
      },
      tuple);
  out += ')';
}

template <typename T>
void printValue(Text& out, const std::optional<T>& value) {
  if (!value) {
    out += "Nothing";
    return;
  }
  out += "Just ";
  if (printed_detail::needsParens(*value)) {
    out += '(';
    printValue(out, *value);
    out += ')';
  } else {
    printValue(out, *value);
  }
}

template <typename K, typename V, typename C>
void printValue(Text& out, const std::map<K, V, C>& map) {
  out += "fromList [";
  bool first = true;
  for (const auto& entry : map) {
    if (!first) out += ',';
    first = false;
    printValue(out, entry);
  }
  out += ']';
}

// ---------------------------------------------------------------- reader --

namespace printed_detail {

// The syntax tree of one printed value, before it is given a type. Parsing is
// purely syntactic and deterministic, so no text has two readings.
enum class Kind { Str, Num, Paren, Tuple, List, Just, Nothing, FromList, Bool, Time };

struct TimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long picoseconds = 0;
  bool hasOffset = false;  // zone written as +HHMM / -HHMM
  int offsetSeconds = 0;
  Text zoneName;           // zone written as letters
};

struct Node {
  Kind kind = Kind::Nothing;
  Text text;               // Str: the characters; Num: the digits
  bool negative = false;   // Num: written with a minus; Bool: unused
  bool truth = false;      // Bool
  TimeFields time;         // Time
  std::vector<Node> children;  // Paren, Tuple, List, Just, FromList
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 100;

// Parses one value starting at `pos` (leading whitespace skipped); on success
// `pos` is just after it. Absent on a syntax error.
std::optional<Node> parseNode(std::string_view text, size_t& pos);

// The node inside any number of redundant parentheses.
inline const Node& unparen(const Node& node) {
  const Node* n = &node;
  while (n->kind == Kind::Paren) n = &n->children[0];
  return *n;
}

bool toUtcTime(const TimeFields& fields, UtcTime& out);
bool toZonedTime(const TimeFields& fields, ZonedTime& out);

template <typename T>
struct Reader;

template <typename T>
bool fromNode(const Node& node, T& out) {
  return Reader<T>::from(unparen(node), out);
}

template <>
struct Reader<Text> {
  static bool from(const Node& n, Text& out) {
    if (n.kind != Kind::Str) return false;
    out = n.text;
    return true;
  }
  static Text name() { return "String"; }
};

template <>
struct Reader<BigInt> {
  static bool from(const Node& n, BigInt& out) {
    if (n.kind != Kind::Num) return false;
    auto v = BigInt::fromDigits(n.negative, n.text);
    if (!v) return false;
    out = std::move(*v);
    return true;
  }
  static Text name() { return "Integer"; }
};

template <typename I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Reader<I> {
  static bool from(const Node& n, I& out) {
    BigInt big;
    if (!Reader<BigInt>::from(n, big)) return false;
    auto v = big.toLongLong();
    if (!v || !std::in_range<I>(*v)) return false;
    out = static_cast<I>(*v);
    return true;
  }
  static Text name() { return "Integer"; }
};

template <>
struct Reader<bool> {
  static bool from(const Node& n, bool& out) {
    if (n.kind != Kind::Bool) return false;
    out = n.truth;
    return true;
  }
  static Text name() { return "Bool"; }
};

template <>
struct Reader<UtcTime> {
  static bool from(const Node& n, UtcTime& out) {
    return n.kind == Kind::Time && toUtcTime(n.time, out);
  }
  static Text name() { return "UTCTime"; }
};

template <>
struct Reader<ZonedTime> {
  static bool from(const Node& n, ZonedTime& out) {
    return n.kind == Kind::Time && toZonedTime(n.time, out);
  }
  static Text name() { return "ZonedTime"; }
};

// A type name in argument position: compound names get parentheses.
inline Text argName(const Text& name) {
  return name.find(' ') == Text::npos ? name : "(" + name + ")";
}

template <typename T>
struct Reader<std::vector<T>> {
  static bool from(const Node& n, std::vector<T>& out) {
    if (n.kind != Kind::List) return false;
    std::vector<T> items;
    items.reserve(n.children.size());
    for (const Node& child : n.children) {
      T item{};
      if (!fromNode(child, item)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }
  static Text name() { return "[" + Reader<T>::name() + "]"; }
};

template <typename A, typename B>
struct Reader<std::pair<A, B>> {
  static bool from(const Node& n, std::pair<A, B>& out) {
    if (n.kind != Kind::Tuple || n.children.size() != 2) return false;
    return fromNode(n.children[0], out.first) && fromNode(n.children[1], out.second);
  }
  static Text name() { return "(" + Reader<A>::name() + "," + Reader<B>::name() + ")"; }
};

template <typename... Ts>
struct Reader<std::tuple<Ts...>> {
  static bool from(const Node& n, std::tuple<Ts...>& out) {
    if (n.kind != Kind::Tuple || n.children.size() != sizeof...(Ts)) return false;
    return fromAll(n, out, std::index_sequence_for<Ts...>{});
  }
  template <size_t... Is>
  static bool fromAll(const Node& n, std::tuple<Ts...>& out, std::index_sequence<Is...>) {
    return (fromNode(n.children[Is], std::get<Is>(out)) && ...);
  }
  static Text name() {
    Text result = "(";
    bool first = true;
    ((result += (first ? "" : ","), result += Reader<Ts>::name(), first = false), ...);
    return result + ")";
  }
};

template <typename T>
struct Reader<std::optional<T>> {
  static bool from(const Node& n, std::optional<T>& out) {
    if (n.kind == Kind::Nothing) {
      out.reset();
      return true;
    }
    if (n.kind != Kind::Just) return false;
    const Node& arg = n.children[0];
    // An optional value or a map after "Just " must stand in parentheses.
    if (arg.kind == Kind::Just || arg.kind == Kind::FromList) return false;
    T value{};
    if (!fromNode(arg, value)) return false;
    out = std::move(value);
    return true;
  }
  static Text name() { return "Maybe " + argName(Reader<T>::name()); }
};

template <typename K, typename V, typename C>
struct Reader<std::map<K, V, C>> {
  static bool from(const Node& n, std::map<K, V, C>& out) {
    if (n.kind != Kind::FromList) return false;
    const Node& list = unparen(n.children[0]);
    if (list.kind != Kind::List) return false;
    std::map<K, V, C> result;
    for (const Node& child : list.children) {
      std::pair<K, V> item{};
      if (!fromNode(child, item)) return false;
      result.insert_or_assign(std::move(item.first), std::move(item.second));  // later wins
    }
    out = std::move(result);
    return true;
  }
  static Text name() {
    return "Map " + argName(Reader<K>::name()) + " " + argName(Reader<V>::name());
  }
};

template <>
struct Reader<GameState> {
  static bool from(const Node& n, GameState& out) {
    auto sets = std::tie(out.request, out.session, out.character, out.ascension, out.day);
    return Reader<decltype(sets)>::from(n, sets);
  }
  static Text name() { return "GameState"; }
};

[[noreturn]] void throwReadError(const Text& typeName, const Text& text);

}  // namespace printed_detail

// Reads one value of T at the start of the text (leading whitespace allowed)
// and gives it with the number of bytes it took; the rest is left unread.
template <typename T>
std::optional<std::pair<T, size_t>> readPrefix(std::string_view text) {
  size_t pos = 0;
  auto node = printed_detail::parseNode(text, pos);
  if (!node) return std::nullopt;
  T value{};
  if (!printed_detail::fromNode(*node, value)) return std::nullopt;
  return std::pair<T, size_t>(std::move(value), pos);
}

// Reads one value of T filling the whole text: leading whitespace is allowed;
// trailing whitespace, a trailing line feed or any other text after it make the
// read fail. Absent on any failure.
template <typename T>
std::optional<T> readMaybe(std::string_view text) {
  auto read = readPrefix<T>(text);
  if (!read || read->second != text.size()) return std::nullopt;
  return std::move(read->first);
}

// The name of T in read_e messages, written as an optional value of T
// (for example "Maybe Integer", "Maybe [(String,String)]").
template <typename T>
Text readTypeName() {
  return "Maybe " + printed_detail::argName(printed_detail::Reader<T>::name());
}

// readMaybe, but a failure throws UserError with the message
// "read_e error: for type " + readTypeName<T>() + ": " + the printed pair
// (the text as a printed text, Nothing).
template <typename T>
T read_e(std::string_view text) {
  auto value = readMaybe<T>(text);
  if (!value) printed_detail::throwReadError(readTypeName<T>(), Text(text));
  return std::move(*value);
}

}  // namespace zv

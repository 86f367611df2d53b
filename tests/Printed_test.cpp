// The printed-value writer and reader: exact forms, escapes, the parentheses
// rule, times, the reader's tolerance and its rejections, and round trips.
#include "GrV/Printed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>

#include "GrV/Util.h"

namespace zv {
namespace {

// Gives one code point as UTF-8 text. The tests use it for characters beyond ASCII, so that their
// codes can be read in the source.
Text cp(char32_t c) {
  Text out;
  appendCodePoint(out, c);
  return out;
}

// ------------------------------------------------------------ writer --

TEST(PrintedText, Escapes) {
  struct Case {
    Text text;
    Text printed;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text ~!", R"("plain text ~!")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {Text("\0", 1), R"("\NUL")"},
      {"\x01\x02\x03\x04\x05\x06", R"("\SOH\STX\ETX\EOT\ENQ\ACK")"},
      {"\x0e\x0f\x10\x11\x12\x13\x14\x15", R"("\SO\SI\DLE\DC1\DC2\DC3\DC4\NAK")"},
      {"\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", R"("\SYN\ETB\CAN\EM\SUB\ESC\FS\GS\RS\US")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0eI", R"("\SOI")"},
      {"\x0e\x0e", R"("\SO\SO")"},
      {"\x7f", R"("\DEL")"},
      {"\x7f" "1", R"("\DEL1")"},
      {cp(128), R"("\128")"},
      {cp(233) + "1", R"("\233\&1")"},
      {cp(233) + "a", R"("\233a")"},
      {cp(233) + cp(233), R"("\233\233")"},
      {cp(0x20AC) + "9", R"("\8364\&9")"},
      {cp(0x10FFFF), R"("\1114111")"},
      {cp(0x1F600) + " ", R"("\128512 ")"},
      // A byte that starts no UTF-8 sequence is the character of its code.
      {"\xff", R"("\255")"},
  };
  for (const Case& c : cases) EXPECT_EQ(showValue(c.text), c.printed) << c.printed;
}

// Long plain runs are scanned in blocks: an escape on either side of a block
// edge, or at the very end, must still be found.
TEST(PrintedText, EscapesInsideLongRuns) {
  struct Special {
    Text text;
    Text printed;
  };
  const std::vector<Special> specials = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"},    {"\x7f", R"(\DEL)"},
      {"\x1f", R"(\US)"}, {cp(233), R"(\233)"}, {"\xff", R"(\255)"}, {" ", " "},
  };
  for (const Special& special : specials) {
    // The lengths lie just below, on and just above a multiple of 16, and at 40 the special
    // character falls in the middle of a block.
    for (size_t before : {0u, 1u, 15u, 16u, 17u, 31u, 40u}) {
      // With 0 the special character is the last one of the text; with 20 more plain characters
      // follow, so the scan has to pick up again after the escape.
      for (size_t after : {0u, 20u}) {
        const Text text = Text(before, 'a') + special.text + Text(after, 'b');
        EXPECT_EQ(showValue(text),
                  "\"" + Text(before, 'a') + special.printed + Text(after, 'b') + "\"")
            << special.printed << " after " << before << " bytes";
      }
    }
  }
}

TEST(PrintedText, EscapesReadBack) {
  // Runs through the control characters, ASCII, the codes of single bytes and some codes beyond
  // 255.
  for (char32_t c = 0; c < 300; ++c) {
    // The followers are chosen to be mistaken for part of the escape: 1 could lengthen a number
    // and H could turn \SO into \SOH. An empty text puts the escape at the end, and x is a
    // harmless neighbour.
    for (const Text& next : {Text(""), Text("1"), Text("H"), Text("x")}) {
      const Text text = cp(c) + next;
      EXPECT_EQ(readMaybe<Text>(showValue(text)), text) << static_cast<unsigned>(c);
    }
  }
  // These are the edges of the UTF-8 lengths: the last code of two bytes, the first and last of
  // three, the first of four and the highest code point. 0xD800 is a surrogate, which has to
  // survive the trip as well.
  for (char32_t c : {0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0xD800u, 0x10FFFFu}) {
    // The 0 that follows would be swallowed by the decimal number if the separator were missing.
    const Text text = "a" + cp(c) + "0";
    EXPECT_EQ(readMaybe<Text>(showValue(text)), text) << static_cast<unsigned>(c);
  }
}

// Printed into a text of its size, printed once more inside a printed text,
// and pair lists printed as one list: each gives exactly what printing the
// whole value (or the joined list) gives; counted first (as a text of many MB
// is), in a text allocated once, or in one pass.
TEST(PrintSink, SizedPrintingGivesThePrintedForms) {
  const std::vector<Text> texts = {
      "", "plain", "say \"hi\" \\ back", Text("\0", 1) + "1", "\x0eH", cp(233) + "1",
      "\x7f" + cp(0x20AC) + "9\xff", Text(5000, 'a') + "\"" + Text(40, 'b') + "\n" + cp(0x1F600),
      Text(40, 'x') + Text("\0", 1) + "1\x0eH" + cp(233) + "1\x7f\\\"" + cp(0x20AC) + "9\xff" + Text(40, 'y'),
  };
  for (const Text& text : texts) {
    SCOPED_TRACE(showValue(text));
    const auto once = [&](PrintSink& out) { printValue(out, text); };
    // Asking for at least kCountedPrintBytes takes the path that counts the output first and then
    // fills a text of exactly that size.
    const Text counted = printedAtSize(once, kCountedPrintBytes);
    EXPECT_EQ(counted, showValue(text));
    if (counted.size() > 30) {  // below, the string rounds its room up
      EXPECT_EQ(counted.capacity(), counted.size());
    }
    // The unprinted length is a lower bound for the printed one, since the quotes add two
    // characters and no escape is shorter than what it replaces.
    EXPECT_EQ(printedAtSize(once, text.size()), showValue(text));
    // Prints the text as a printed text inside another: what goes through the second sink is
    // escaped once more on its way to the first. The outer quotes are put by hand, so only the
    // inner ones appear as \".
    const auto twice = [&](PrintSink& out) {
      out.put('"');
      PrintSink again = out.printedAgain();
      printValue(again, text);
      out.put('"');
    };
    EXPECT_EQ(printedAtSize(twice, kCountedPrintBytes), showValue(showValue(text)));
    EXPECT_EQ(printedAtSize(twice, text.size()), showValue(showValue(text)));
  }

  const FormPairs first = {{"a", "1"}, {"password", "secret"}};
  const FormPairs second = {{"b \"q\"", cp(233)}, {"", ""}};
  const FormPairs none;
  // The null and the empty list in between must leave no trace, not even a comma, in the joined
  // output. Both sizes are tried so that the lists go through more than one way of allocating.
  for (size_t atLeast : {pairBytes({&first, nullptr, &none, &second}), kCountedPrintBytes}) {
    const auto lists = [&](bool masked) {
      return printedAtSize([&](PrintSink& out) {
        // The function says which names to hide. The plus turns the lambda into a plain function
        // pointer, which can share the conditional with nullptr; a null pointer hides nothing.
        printPairLists(out, {&first, nullptr, &none, &second},
                       masked ? +[](std::string_view name) { return name == "password"; } : nullptr);
      }, atLeast);
    };
    FormPairs joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(lists(false), showValue(joined));
    // Masking keeps the pair and its name and prints an empty value, so "secret" becomes "".
    joined[1].second.clear();
    EXPECT_EQ(lists(true), showValue(joined));
  }
  // Counts the raw bytes of names and values without quotes, commas or escapes: 1 + 1 + 8 + 6 + 5
  // + 2 = 23, as character 233 takes two bytes in UTF-8 and the pair of empty texts adds nothing.
  EXPECT_EQ(pairBytes({&first, nullptr, &second}), 1u + 1 + 8 + 6 + 5 + cp(233).size());
  EXPECT_EQ(printedAtSize([](PrintSink& out) { printPairLists(out, {nullptr}); }, 0), "[]");
}

TEST(PrintedNumbers, Forms) {
  EXPECT_EQ(showValue(0), "0");
  EXPECT_EQ(showValue(-12), "-12");
  EXPECT_EQ(showValue(std::numeric_limits<long long>::min()), "-9223372036854775808");
  // Leading zeros are dropped, and in the next check a negative zero loses its sign, so equal
  // numbers have one printed form.
  EXPECT_EQ(showValue(BigInt::fromDigits(false, "000123456789012345678901234567890").value()),
            "123456789012345678901234567890");
  EXPECT_EQ(showValue(BigInt::fromDigits(true, "0000").value()), "0");
  EXPECT_EQ(showValue(true), "True");
}

TEST(PrintedStructures, Forms) {
  using Opt = std::optional<long long>;
  struct Case {
    Text printed;
    Text expected;
  };
  // After Just, whatever is not a single closed item is put in parentheses: a negative number,
  // another Just, a fromList. Nothing, quoted texts, lists and tuples stay bare. Inside a list or
  // tuple the commas already separate the items, so -2 needs no parentheses there, while Just (-1)
  // keeps its own.
  const std::vector<Case> cases = {
      {showValue(std::vector<long long>{}), "[]"},
      {showValue(std::vector<long long>{1, -2, 3}), "[1,-2,3]"},
      {showValue(std::pair<long long, long long>(1, -2)), "(1,-2)"},
      {showValue(std::make_tuple(1, Text("a"), -3)), R"((1,"a",-3))"},
      {showValue(Opt()), "Nothing"},
      {showValue(Opt(5)), "Just 5"},
      {showValue(Opt(-5)), "Just (-5)"},
      {showValue(std::optional<Opt>(Opt(5))), "Just (Just 5)"},
      {showValue(std::optional<Opt>(Opt())), "Just Nothing"},
      {showValue(std::optional<Text>("no")), R"(Just "no")"},
      {showValue(std::optional<std::vector<Opt>>(std::vector<Opt>{-1, std::nullopt})),
       "Just [Just (-1),Nothing]"},
      {showValue(std::optional<std::pair<int, int>>(std::pair(-1, 2))), "Just (-1,2)"},
      {showValue(std::optional<BigInt>(BigInt(-7))), "Just (-7)"},
      {showValue(std::map<long long, long long>{}), "fromList []"},
      {showValue(std::map<long long, long long>{{2, 20}, {1, 10}}), "fromList [(1,10),(2,20)]"},
      {showValue(std::optional<std::map<Text, Text>>(std::map<Text, Text>{{"a", "1"}})),
       R"(Just (fromList [("a","1")]))"},
      {showValue(std::optional<std::map<Text, Text>>(std::map<Text, Text>{})),
       "Just (fromList [])"},
      // Keys order by character code; a prefix first.
      {showValue(std::map<Text, long long>{{"ab", 1}, {"a", 2}, {"B", 3}, {cp(233), 4}}),
       R"(fromList [("B",3),("a",2),("ab",1),("\233",4)])"},
      {showValue(Uri::parse("http://h.example/a?b=1")), "http://h.example/a?b=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
}

TEST(PrintedStructures, GameStateIsATupleOfFiveMaps) {
  GameState state;
  // Filling only day shows its place: it is printed as the last of the five maps.
  state.day["fight.x"] = "1";
  EXPECT_EQ(showValue(state),
            R"((fromList [],fromList [],fromList [],fromList [],fromList [("fight.x","1")]))");
  // The parenthesis after Just is the tuple's own; a tuple gets no second pair.
  EXPECT_EQ(showValue(std::optional<GameState>(state)).substr(0, 6), "Just (");
  EXPECT_EQ(readMaybe<GameState>(showValue(state)), state);
}

// ------------------------------------------------------------- times --

TEST(PrintedTime, Utc) {
  const long long t = 1299320430;  // 2011-03-05 10:20:30 UTC
  struct Case {
    UtcTime time;
    Text printed;
  };
  // The second number counts millionths of a millionth of a second, so 500000000000 is half a
  // second. Trailing zeros are not printed, and for a whole second the point goes too. Years are
  // filled up to four digits, and times before 1970 have negative seconds: -1 is the last second
  // of 1969.
  const std::vector<Case> cases = {
      {{t, 0}, "2011-03-05 10:20:30 UTC"},
      {{t, 500000000000LL}, "2011-03-05 10:20:30.5 UTC"},
      {{t, 120000000000LL}, "2011-03-05 10:20:30.12 UTC"},
      {{t, 1}, "2011-03-05 10:20:30.000000000001 UTC"},
      {{t, 999999999999LL}, "2011-03-05 10:20:30.999999999999 UTC"},
      {{0, 0}, "1970-01-01 00:00:00 UTC"},
      {{-1, 0}, "1969-12-31 23:59:59 UTC"},
      {{951782400, 0}, "2000-02-29 00:00:00 UTC"},
      // Years at the ends of four digits.
      {{-62009268955LL, 0}, "0005-01-02 03:04:05 UTC"},
      {{253402300799LL, 100000000000LL}, "9999-12-31 23:59:59.1 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(showValue(c.time), c.printed);
    EXPECT_EQ(readMaybe<UtcTime>(c.printed), c.time) << c.printed;
  }
}

TEST(PrintedTime, Zoned) {
  struct Case {
    ZonedTime time;
    Text printed;
  };
  const long long t = 1299320430;
  // The time is kept in UTC and the offset is added only for printing: 10:20:30 with -(5 * 3600 +
  // 30 * 60) gives 04:50:30. The zone name is printed if there is one, otherwise the offset as
  // hours and minutes.
  const std::vector<Case> cases = {
      {{t, 500000000000LL, 3600, "CET"}, "2011-03-05 11:20:30.5 CET"},
      {{t, 0, 3600, ""}, "2011-03-05 11:20:30 +0100"},
      {{t, 0, -(5 * 3600 + 30 * 60), ""}, "2011-03-05 04:50:30 -0530"},
      {{t, 0, 0, ""}, "2011-03-05 10:20:30 +0000"},
      {{t, 0, -5 * 3600, "EST"}, "2011-03-05 05:20:30 EST"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(showValue(c.time), c.printed);
    auto back = readMaybe<ZonedTime>(c.printed);
    ASSERT_TRUE(back) << c.printed;
    // Compares printed forms and not values, because a zone name such as CET does not carry its
    // offset back.
    EXPECT_EQ(showValue(*back), c.printed);
  }
  // A zone name without a known offset reads as local time with offset 0.
  auto cet = readMaybe<ZonedTime>("2011-03-05 11:20:30.5 CET");
  ASSERT_TRUE(cet);
  EXPECT_EQ(cet->zoneName, "CET");
  auto offset = readMaybe<ZonedTime>("2011-03-05 11:20:30 +0100");
  ASSERT_TRUE(offset);
  // A numeric offset is enough to recover the UTC seconds: 11:20:30 +0100 is 10:20:30 UTC again.
  EXPECT_TRUE(*offset == (ZonedTime{t, 0, 3600, ""}));
}

TEST(PrintedTime, LocalZoneOfTheProcess) {
  const char* old = std::getenv("TZ");
  // Copies the old value into a string, since the pointer from getenv may become invalid at the
  // setenv calls below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* tz;
    Text printed;
  };
  const long long t = 1299320430;  // 2011-03-05 10:20:30 UTC
  // In a TZ value the sign runs the other way: CET-1 lies one hour east of UTC and prints a later
  // time. Names that are numbers have to stand in angle brackets.
  const std::vector<Case> cases = {
      {"CET-1", "2011-03-05 11:20:30.5 CET"},
      {"UTC0", "2011-03-05 10:20:30.5 UTC"},
      // A zone whose abbreviation is only a number prints its offset.
      {"<+04>-4", "2011-03-05 14:20:30.5 +0400"},
      {"<-0330>3:30", "2011-03-05 06:50:30.5 -0330"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    const ZonedTime zoned = toLocalZoned({t, 500000000000LL});
    EXPECT_EQ(showValue(zoned), c.printed) << c.tz;
    auto back = readMaybe<ZonedTime>(c.printed);
    ASSERT_TRUE(back) << c.printed;
    EXPECT_EQ(showValue(*back), c.printed);
  }
  // The zone belongs to the whole process, so it is put back, or unset if there was none, for the
  // tests that follow. The tzset after it makes the C library take it over.
  if (saved) setenv("TZ", saved->c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(PrintedTime, ReaderRejections) {
  // Covers days that a month does not have, hours and minutes out of range, a point without
  // digits, a zone other than UTC or none, a month of one digit, another separator and a trailing
  // blank.
  for (const char* text : {"2011-02-29 00:00:00 UTC", "2011-04-31 00:00:00 UTC",
                           "2011-13-01 00:00:00 UTC", "2011-03-05 24:00:00 UTC",
                           "2011-03-05 10:60:00 UTC", "2011-03-05 10:20:30. UTC",
                           "2011-03-05 10:20:30 CET", "2011-03-05 10:20:30", "2011-3-05 10:20:30 UTC",
                           "2011-03-05T10:20:30 UTC", "2011-03-05 10:20:30 UTC "}) {
    EXPECT_FALSE(readMaybe<UtcTime>(text)) << text;
  }
  // Extra blanks are accepted before the date and between the parts, unlike the one at the end
  // that was refused above.
  EXPECT_EQ(readMaybe<UtcTime>("  2011-03-05  10:20:30  UTC"), (UtcTime{1299320430, 0}));
  // Digits beyond the twelfth are dropped.
  EXPECT_EQ(readMaybe<UtcTime>("2011-03-05 10:20:30.1234567890129 UTC"),
            (UtcTime{1299320430, 123456789012LL}));
  using Stamp = std::pair<Text, UtcTime>;
  const Stamp stamp("zorvane/1.0", UtcTime{1299320430, 500000000000LL});
  // A time inside a pair is followed directly by the closing parenthesis, so its reader has to
  // stop after the zone. The proxy's last_update stamp is printed from a pair of this kind.
  EXPECT_EQ(readMaybe<Stamp>(R"(("zorvane/1.0",2011-03-05 10:20:30.5 UTC))"), stamp);
}

TEST(PrintedTime, Durations) {
  // The result is the first time minus the second: 1000.25 - 910 = 90.25.
  EXPECT_EQ(showValue(diffTime({1000, 250000000000LL}, {910, 0})), "90.25s");
  EXPECT_EQ(showValue(diffTime({1000, 0}, {1000, 0})), "0s");
  // With equal seconds and a larger fraction on the right the result lies between -1 and 0, so the
  // sign has to be printed although the whole part is 0.
  EXPECT_EQ(showValue(diffTime({1000, 0}, {1000, 250000000000LL})), "-0.25s");
  // A duration stays in seconds however long it is; it is not split into hours or days.
  EXPECT_EQ(showValue(Duration{90061, 250000000000LL}), "90061.25s");
}

// ------------------------------------------------------------ reader --

TEST(PrintedRead, WholeNumbers) {
  struct Case {
    Text text;
    std::optional<long long> value;
  };
  // Blanks are allowed before a value and on both sides inside parentheses, but not at the very
  // end. A blank may stand between the minus and its digits, yet a parenthesis may not. Leading
  // zeros are fine; a plus, a point, an exponent or a hex prefix is not. A number one past the
  // largest long long is refused rather than wrapped.
  const std::vector<Case> cases = {
      {"5", 5},        {" 5", 5},        {"\n\t5", 5},   {"5 ", std::nullopt},
      {"5\n", std::nullopt}, {"", std::nullopt}, {" ", std::nullopt}, {"(5)", 5},
      {"((5))", 5},    {"( 5 )", 5},     {"-5", -5},     {"- 5", -5},
      {"(-5)", -5},    {"007", 7},       {"-0", 0},      {"+5", std::nullopt},
      {"--5", std::nullopt}, {"-(5)", std::nullopt}, {"5.0", std::nullopt},
      {"1e3", std::nullopt}, {"5a", std::nullopt}, {"0x10", std::nullopt},
      {"5 6", std::nullopt}, {"(5", std::nullopt}, {"5)", std::nullopt}, {"()", std::nullopt},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readMaybe<long long>(c.text), c.value) << '[' << c.text << ']';
  // Narrower types take only the numbers they hold.
  EXPECT_FALSE(readMaybe<int>("2147483648"));
  // One below the smallest int is refused while the smallest itself is read, so the limits are
  // exact on both sides.
  EXPECT_FALSE(readMaybe<int>("-2147483649"));
  EXPECT_EQ(readMaybe<int>("-2147483648"), std::numeric_limits<int>::min());
  EXPECT_FALSE(readMaybe<unsigned>("-1"));
  EXPECT_EQ(readMaybe<unsigned>("4294967295"), 4294967295u);
  EXPECT_EQ(readMaybe<BigInt>("-123456789012345678901234567890")->str(),
            "-123456789012345678901234567890");
  EXPECT_EQ(BigInt::fromDigits(false, "123456789012345678901234567890")->modulo(65536), 2770);
  // The remainder is never negative: -1 modulo 65536 is 65535, where the % operator would give -1.
  EXPECT_EQ(BigInt(-1).modulo(65536), 65535);
}

TEST(PrintedRead, Texts) {
  struct Case {
    Text printed;
    std::optional<Text> value;
  };
  // The reader accepts more than the writer produces: raw characters, line breaks, hex and octal
  // codes, control forms such as \^A, other names such as \LF and \SP, and gaps of blanks between
  // backslashes. Escapes take the longest match, so \SOH is code 1 and \2331 is one character, and
  // \& ends an escape without adding anything. Codes above 1114111 are refused.
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"( "a b" )", std::nullopt},  // trailing blank
      {R"( "a b")", "a b"},
      {"\"" + cp(233) + "\"", cp(233)},  // raw characters are accepted
      {"\"a\nb\"", "a\nb"},
      {R"("\233\&1")", cp(233) + "1"},
      {R"("\2331")", cp(2331)},
      {R"("\SOH")", "\x01"},
      {R"("\SO\&H")", "\x0eH"},
      {R"("\SOx")", "\x0ex"},
      {R"("\DEL\NUL")", Text("\x7f\0", 2)},
      {R"("\BEL\BS\HT\LF\VT\FF\CR\SP")", "\a\b\t\n\v\f\r "},
      {R"("\x41\o101\^A\'")", "AA\x01'"},
      {R"("\1114111")", cp(0x10FFFF)},
      {R"("\1114112")", std::nullopt},
      {R"("\99999999999999999999")", std::nullopt},
      {R"("a\   \b")", "ab"},  // a string gap
      {R"("\q")", std::nullopt},
      {R"("\")", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"(("x"))", "x"},
      {R"(abc)", std::nullopt},
      {R"('a')", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readMaybe<Text>(c.printed), c.value) << c.printed;
  // A stray byte inside the quotes reads as the character of its code.
  EXPECT_EQ(readMaybe<Text>("\"\xff\""), cp(255));
}

TEST(PrintedRead, Structures) {
  using Pairs = std::vector<std::pair<Text, Text>>;
  EXPECT_EQ(readMaybe<std::vector<long long>>(" [ 1 , -2 ,3 ]"), (std::vector<long long>{1, -2, 3}));
  EXPECT_EQ(readMaybe<std::vector<long long>>("[ ]"), std::vector<long long>{});
  // Any value may stand in extra parentheses, the whole list as well as its items.
  EXPECT_EQ(readMaybe<std::vector<long long>>("([(1),((2))])"), (std::vector<long long>{1, 2}));
  EXPECT_FALSE(readMaybe<std::vector<long long>>("[1,]"));
  EXPECT_FALSE(readMaybe<std::vector<long long>>("[,1]"));
  EXPECT_FALSE(readMaybe<std::vector<long long>>("[1 2]"));
  EXPECT_FALSE(readMaybe<std::vector<long long>>("[\"1\"]"));
  EXPECT_EQ(readMaybe<Pairs>(R"([("a","1"), ( "b" , "x y" )])"),
            (Pairs{{"a", "1"}, {"b", "x y"}}));
  EXPECT_EQ(readMaybe<Pairs>(R"([(("a"),"1")])"), (Pairs{{"a", "1"}}));
  // Parentheses around a whole pair are only grouping, so this is still one pair; the next checks
  // show that a tuple must have exactly as many parts as its type.
  EXPECT_EQ(readMaybe<Pairs>(R"(([(("a","1"))]))"), (Pairs{{"a", "1"}}));
  EXPECT_FALSE(readMaybe<Pairs>(R"([("a","1","2")])"));
  EXPECT_FALSE(readMaybe<Pairs>(R"([("a")])"));
  EXPECT_FALSE(readMaybe<Pairs>(R"(["a"])"));
  EXPECT_EQ(readMaybe<bool>("(True)"), true);
  EXPECT_FALSE(readMaybe<bool>("true"));
}

TEST(PrintedRead, OptionalsAndMaps) {
  using Opt = std::optional<long long>;
  using OptOpt = std::optional<Opt>;
  using Map = std::map<Text, Text>;
  // The outer optional says whether reading worked and the inner one is the value. A Nothing that
  // was read is therefore a filled optional holding an empty one, which differs from a failed
  // read.
  EXPECT_EQ(readMaybe<Opt>("Nothing"), std::optional<Opt>(Opt()));
  EXPECT_EQ(readMaybe<Opt>("(Nothing)"), std::optional<Opt>(Opt()));
  EXPECT_EQ(readMaybe<Opt>("Just 5"), std::optional<Opt>(5));
  // No blank is needed where a parenthesis ends the word, but Just5 is one longer word and is
  // refused.
  EXPECT_EQ(readMaybe<Opt>("Just(5)"), std::optional<Opt>(5));
  EXPECT_EQ(readMaybe<Opt>("( Just  ( 5 ) )"), std::optional<Opt>(5));
  EXPECT_EQ(readMaybe<Opt>("Just (-5)"), std::optional<Opt>(-5));
  // The writer would put -5 in parentheses; the reader also takes it without them. Another Just or
  // a fromList directly after Just is not accepted that way.
  EXPECT_EQ(readMaybe<Opt>("Just -5"), std::optional<Opt>(-5));
  for (const char* bad : {"Just", "Just5", "Justice 5", "Nothing5", "just 5", "Just 5 6", "Nothing "})
    EXPECT_FALSE(readMaybe<Opt>(bad)) << bad;
  EXPECT_EQ(readMaybe<OptOpt>("Just (Just 5)"), std::optional<OptOpt>(OptOpt(5)));
  EXPECT_EQ(readMaybe<OptOpt>("Just Nothing"), std::optional<OptOpt>(OptOpt(Opt())));
  EXPECT_FALSE(readMaybe<OptOpt>("Just Just 5"));

  EXPECT_EQ(readMaybe<Map>("fromList []"), Map{});
  EXPECT_EQ(readMaybe<Map>("fromList[]"), Map{});
  EXPECT_EQ(readMaybe<Map>("(fromList ([ ]))"), Map{});
  EXPECT_EQ(readMaybe<Map>(R"(fromList [("a","1"),("b","2"),("a","3")])"),
            (Map{{"a", "3"}, {"b", "2"}}));  // the later pair wins
  EXPECT_FALSE(readMaybe<Map>(R"(fromList [(1,2)])"));
  // A plain list of pairs is not taken for a map; the word fromList is required, in exactly this
  // spelling.
  EXPECT_FALSE(readMaybe<Map>(R"([("a","1")])"));
  EXPECT_FALSE(readMaybe<Map>("fromList"));
  EXPECT_FALSE(readMaybe<Map>("fromlist []"));
  using OptMap = std::optional<Map>;
  EXPECT_EQ(readMaybe<OptMap>(R"(Just (fromList [("a","1")]))"), OptMap(Map{{"a", "1"}}));
  EXPECT_FALSE(readMaybe<OptMap>("Just fromList []"));
}

TEST(PrintedRead, NestingIsBounded) {
  using Deep = std::vector<std::vector<std::vector<long long>>>;
  // Fifty parentheses around nested lists stay within the limit, so ordinary nesting is not
  // refused.
  EXPECT_EQ(readMaybe<Deep>(Text(50, '(') + "[[[1]]]" + Text(50, ')')), (Deep{{{1}}}));
  // One level more than kMaxDepth around a number that is otherwise valid, so the depth is the
  // only reason to refuse it.
  const Text deep = Text(printed_detail::kMaxDepth + 1, '(') + "1" +
                    Text(printed_detail::kMaxDepth + 1, ')');
  EXPECT_FALSE(readMaybe<long long>(deep));
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(readMaybe<long long>(Text(1000000, '[')));
  EXPECT_FALSE(readMaybe<long long>(Text(1000000, '(')));
  Text justs;
  for (int k = 0; k < 100000; ++k) justs += "Just (";
  EXPECT_FALSE(readMaybe<std::optional<long long>>(justs));
}

TEST(PrintedRead, Prefix) {
  auto number = readPrefix<long long>(" 12abc");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->first, 12);
  // The second value is how many characters were read, leading blank included: " 12" is 3. In the
  // same way the 20 below ends just before the line break.
  EXPECT_EQ(number->second, 3u);
  auto map = readPrefix<std::map<Text, Text>>("fromList [(\"a\",\"1\")]\n");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->second, 20u);
  EXPECT_FALSE(readPrefix<long long>("x12"));
  // A point with digits belongs to the number, so this is refused as a whole and not read as 12
  // with a rest.
  EXPECT_FALSE(readPrefix<long long>("12.5"));
}

TEST(PrintedRead, ReadErrorMessages) {
  struct Case {
    std::function<void()> read;
    Text message;
  };
  // The message names the wanted type and prints the pair of input and Nothing. The input goes
  // through the text writer, which is why the quote in x"y shows up escaped.
  const std::vector<Case> cases = {
      {[] { read_e<long long>("abc"); }, R"(read_e error: for type Maybe Integer: ("abc",Nothing))"},
      {[] { read_e<Text>("x\"y"); }, R"(read_e error: for type Maybe String: ("x\"y",Nothing))"},
      {[] { read_e<std::vector<std::pair<Text, Text>>>("[1]"); },
       R"(read_e error: for type Maybe [(String,String)]: ("[1]",Nothing))"},
      {[] { read_e<std::map<Text, Text>>(""); },
       R"(read_e error: for type Maybe (Map String String): ("",Nothing))"},
      {[] { read_e<std::optional<long long>>("5"); },
       R"(read_e error: for type Maybe (Maybe Integer): ("5",Nothing))"},
  };
  for (const Case& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), c.message);
      // describeException adds the "user error" wrapping; what() itself gives the bare message.
      EXPECT_EQ(describeException(e), "user error (" + c.message + ")");
    }
  }
  // On success the value comes back directly, without an optional around it.
  EXPECT_EQ(read_e<long long>(" 42"), 42);
}

// ------------------------------------------------------- round trips --

// Random values of a nested type, printed and read back.
class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : rng_(seed) {}

  Text text() {
    // Picked for what escapes can run into: code 14 followed by H, numeric codes followed by
    // digits, quotes, backslashes and a literal &, along with edges of the UTF-8 lengths.
    static const char32_t kPool[] = {'a', 'Z', '0', '9', ' ', '"', '\\', '\n', 0, 14, 'H', 127,
                                     128, 233, 255, 256, 0x20AC, 0xFFFF, 0x1F600, 0x10FFFF, '&'};
    Text out;
    const int length = pick(8);
    for (int k = 0; k < length; ++k) appendCodePoint(out, kPool[pick(std::size(kPool))]);
    return out;
  }
  long long number() {
    static const long long kPool[] = {0, 1, -1, 42, -42, std::numeric_limits<long long>::min(),
                                      std::numeric_limits<long long>::max()};
    return kPool[pick(std::size(kPool))];
  }
  std::optional<std::map<Text, long long>> optionalMap() {
    if (pick(3) == 0) return std::nullopt;
    std::map<Text, long long> map;
    const int size = pick(4);
    // Equal keys overwrite each other, so the map may end up smaller than size.
    for (int k = 0; k < size; ++k) map[text()] = number();
    return map;
  }
  std::optional<std::optional<long long>> nestedOptional() {
    switch (pick(3)) {
      case 0: return std::nullopt;
      // Gives a filled outer optional with an empty one inside, printed as Just Nothing. Case 0
      // leaves the outer one empty and prints as Nothing, and the round trip must keep the two
      // apart.
      case 1: return std::optional<long long>();
      default: return std::optional<long long>(number());
    }
  }
  UtcTime time() {
    // Seconds run from -1000000000 to 6999999999, which covers times before 1970 and keeps the
    // year at four digits. The fraction stays below one full second.
    return {static_cast<long long>(rng_() % 8000000000ULL) - 1000000000LL,
            static_cast<long long>(rng_() % 1000000000000ULL)};
  }

 private:
  // The argument must not be 0, as it is used as a divisor; the result lies between 0 and n - 1.
  int pick(size_t n) { return static_cast<int>(rng_() % n); }
  std::mt19937_64 rng_;
};

TEST(PrintedRoundTrip, RandomNestedValues) {
  using Value = std::vector<std::tuple<Text, std::optional<std::map<Text, long long>>,
                                       std::optional<std::optional<long long>>, UtcTime>>;
  // The fixed seed makes the engine repeat its numbers from run to run, so a failure can be
  // reproduced. The order in which the arguments of emplace_back are drawn is unspecified, so
  // another build may see other values.
  RandomValues random(20240601);
  for (int round = 0; round < 300; ++round) {
    Value value;
    // Sizes go from 0 to 4, so every fifth round prints an empty list.
    const int size = round % 5;
    for (int k = 0; k < size; ++k)
      value.emplace_back(random.text(), random.optionalMap(), random.nestedOptional(), random.time());
    const Text printed = showValue(value);
    // Whatever the values hold, the printed form consists of printable ASCII only, because
    // everything else is escaped.
    for (unsigned char c : printed) ASSERT_TRUE(c >= 32 && c <= 126) << printed;
    auto back = readMaybe<Value>(printed);
    ASSERT_TRUE(back) << printed;
    EXPECT_EQ(*back, value) << printed;
  }
}

}  // namespace
}  // namespace zv

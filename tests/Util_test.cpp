// The shared utilities: URIs and forms, text conversion, numbers, MD5, pattern
// matching, session ids, the environment, directories and the SQL function.
#include "GrV/Util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>


namespace zv {
namespace {

namespace fs = std::filesystem;

// Gives a code point as UTF-8 text, so the tests name characters by number and don't depend on how
// this source is encoded: cp(0xE9) is one character in the two bytes C3 A9.
Text cp(char32_t c) {
  Text out;
  appendCodePoint(out, c);
  return out;
}

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv or unsetenv may invalidate the
  // pointer that getenv returned. The name itself is kept as a bare pointer, so it must outlive
  // the object; string literals do.
  ScopedEnv(const char* name, std::optional<Text> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // A variable that was unset before is unset again rather than left empty, since the tests below
  // tell the two apart. Nested objects restore in reverse order, each putting back what it found.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<Text> old_;
};

// A fresh temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in the buffer it is given, so the pattern has to be a writable
    // string and not a literal.
    Text pattern = (fs::temp_directory_path() / "zv-util-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const Text& path() const { return path_; }

 private:
  Text path_;
};

// ------------------------------------------------ shared records --

TEST(UtilStatusSlot, FailedFetchLeavesTheSlotEmptyAndConcurrentDemandsShareOne) {
  StatusSlot slot;
  int fetches = 0;
  // The exception of a failing fetch must reach the caller and leave no text behind; a half-filled
  // slot would keep the later demands from fetching at all.
  EXPECT_THROW(demandStatus(slot, [&]() -> Text {
                 ++fetches;
                 throw ApiPageException("<html>busy</html>");
               }),
               ApiPageException);
  EXPECT_FALSE(slot.text.has_value());
  std::atomic<int> concurrentFetches{0};
  std::vector<std::thread> demanders;
  // The vector has its full size before the threads start, so each thread writes an element of its
  // own and nothing is moved under them.
  std::vector<Text> answers(8);
  for (size_t k = 0; k < answers.size(); ++k) {
    demanders.emplace_back([&, k] {
      answers[k] = demandStatus(slot, [&] {
        ++concurrentFetches;
        // The pause holds the first fetch open while the other threads arrive. They then have to
        // wait for its answer instead of starting their own, which the count of 1 below shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Text("{\"status\":1}");
      });
    });
  }
  for (auto& t : demanders) t.join();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(concurrentFetches.load(), 1);
  for (const Text& answer : answers) EXPECT_EQ(answer, "{\"status\":1}");
}

// A batch taken at once holds every item put so far, in order; the channel
// goes on working after it.
TEST(UtilChannel, TakeAllMovesEveryItemInOrderAndTheChannelGoesOn) {
  Channel<int> channel;
  std::deque<int> batch;
  // Taking from an empty channel returns with an empty batch, where waiting for an item would hang
  // the test here.
  channel.takeAll(batch);
  EXPECT_TRUE(batch.empty());
  for (int i = 1; i <= 3; ++i) channel.put(i);
  channel.takeAll(batch);
  EXPECT_EQ(batch, (std::deque<int>{1, 2, 3}));
  EXPECT_FALSE(channel.tryTake().has_value());
  batch.clear();
  channel.put(4);
  channel.put(5);
  channel.takeAll(batch);
  EXPECT_EQ(batch, (std::deque<int>{4, 5}));
  batch.clear();
  // The item may be put before or after take() begins. Both orders must give 6, so the test needs
  // no pause between the two threads.
  std::thread later([&channel] { channel.put(6); });
  EXPECT_EQ(channel.take(), 6);
  later.join();
}

// A query already sent fills the slot without a fetch of its own; a failed one
// is used up, and the next demand fetches.
TEST(UtilStatusSlot, APendingQueryIsTakenOnceAndAFailedOneLeavesTheFetch) {
  // Makes a fetch that counts its calls in the caller's variable. The closure holds a reference to
  // that variable, so it must not outlive it; here each one is used within a single demand.
  auto fetch = [](int& fetches) {
    return [&fetches] {
      ++fetches;
      return Text("{\"fetched\":1}");
    };
  };
  struct Case {
    std::function<Text()> pending;
    Text first;   // what the first demand gives; empty: it fails
    int fetches;  // after a second demand
  };
  // The counts follow from two demands per case. An answer already sent fills the slot, so neither
  // demand fetches (0). A failed query throws at the first demand and the second fetches (1). With
  // nothing pending the first demand fetches and the second reads the slot (1).
  const std::vector<Case> cases = {
      {[] { return Text("{\"sent\":1}"); }, "{\"sent\":1}", 0},
      {[]() -> Text { throw ApiPageException("<html>busy</html>"); }, "", 1},
      {nullptr, "{\"fetched\":1}", 1},
  };
  for (const Case& c : cases) {
    StatusSlot slot;
    slot.pending = c.pending;
    int fetches = 0;
    if (c.first.empty()) {
      EXPECT_THROW(demandStatus(slot, fetch(fetches)), ApiPageException);
      EXPECT_FALSE(slot.text.has_value());
    } else {
      EXPECT_EQ(demandStatus(slot, fetch(fetches)), c.first);
    }
    demandStatus(slot, fetch(fetches));
    EXPECT_EQ(fetches, c.fetches) << c.first;
    // The pending query must be gone after use whether it succeeded or failed; a failed one left
    // in place would throw again at the next demand instead of letting it fetch.
    EXPECT_FALSE(slot.pending);
  }
}

TEST(UtilExceptions, TextsOfTheFetchingErrors) {
  const Uri received = uriFromString("http://www.grimvale.example/login.php");
  struct Case {
    std::function<void()> raise;
    Text text;
  };
  const std::vector<Case> cases = {
      {[&] { throw UrlMismatchException("charpane.php?x=1", received); },
       "Error loading URL: charpane.php?x=1, received: http://www.grimvale.example/login.php"},
      {[] { throw NotLoggedInException(); }, "Not logged in"},
      {[] { throw ApiPageException("<b>no</b>"); }, "Error loading API, page returned: <b>no</b>"},
  };
  for (const Case& c : cases) {
    // Catching by the base class checks that all three errors derive from ConnectionException. One
    // that did not would escape this handler and fail the test.
    try {
      c.raise();
      ADD_FAILURE() << c.text;
    } catch (const ConnectionException& e) {
      EXPECT_EQ(e.what(), c.text);
      // These errors are described by their bare text, while a UserError gets "user error (...)"
      // around it, as the getMatchStr test shows.
      EXPECT_EQ(describeException(e), c.text);  // not a user error
    }
  }
}

TEST(UtilExceptions, LogOnlyContextRefusesItsUnsetCallbacks) {
  // This context carries a log channel and no more. Calling a callback it lacks must raise a
  // logic_error, and asking for state must answer false without throwing.
  RefType ref = makeLogOnlyContext(std::make_shared<Channel<LogAction>>());
  EXPECT_TRUE(ref.logChannel);
  EXPECT_THROW(ref.retrievePage(ref, Uri(), std::nullopt), std::logic_error);
  EXPECT_THROW(ref.getApiStatusText(ref), std::logic_error);
  EXPECT_FALSE(canReadState(ref));
}

// Lent params are kept shared, and only the very object lent: an equal
// copy, or anything once the loan has ended, is kept as a copy of its own.
TEST(UtilLentParams, OnlyTheLentObjectIsShared) {
  const auto outer = std::make_shared<const Params>(FormPairs{{"text", "a long form"}});
  const auto inner = std::make_shared<const Params>(FormPairs{{"x", "1"}});
  // Equal in value but at another address: it tells a comparison by identity from one by content.
  const Params equal = *outer;
  EXPECT_EQ(lentParams(), nullptr);
  {
    const LentParams lentOuter(outer);
    EXPECT_EQ(lentParams(), outer);
    {
      // Loans nest. lentParams() gives the innermost one, but keepParams() also recognizes the
      // outer object while its loan lasts.
      const LentParams lentInner(inner);
      EXPECT_EQ(lentParams(), inner);
      EXPECT_EQ(keepParams(*outer), outer);
      EXPECT_EQ(keepParams(*inner), inner);
      const std::shared_ptr<const Params> copy = keepParams(equal);
      EXPECT_NE(copy, outer);
      EXPECT_EQ(*copy, *outer);
    }
    EXPECT_EQ(lentParams(), outer);
    // The inner loan has ended although the object still exists, so keeping it now makes a copy.
    // Being alive is not enough to be shared.
    EXPECT_NE(keepParams(*inner), inner);
  }
  EXPECT_EQ(lentParams(), nullptr);
  const std::shared_ptr<const Params> kept = keepParams(*outer);
  EXPECT_NE(kept, outer);
  EXPECT_EQ(*kept, *outer);
  EXPECT_EQ(*keepParams(std::nullopt), std::nullopt);
}

// ------------------------------------------------------- version --

TEST(UtilVersion, UserAgent) {
  EXPECT_FALSE(zorvaneVersion().empty());
  EXPECT_NE(zorvaneVersion().find('-'), Text::npos);
  EXPECT_EQ(zorvaneUserAgent(), "zorvane/" + zorvaneVersion());
}

// ---------------------------------------------------------- URIs --

TEST(UtilUris, PartsOfReferences) {
  struct Case {
    Text text, scheme, host;
    std::optional<int> port;
    Text path, query, fragment, pathAndQuery;
  };
  // The query and fragment keep their leading "?" and "#", so a bare "?" differs from no query. An
  // empty path stays empty in path() but becomes "/" in pathAndQuery(), and an empty port, as in
  // "h.example:/", counts as no port. str() must give back the text unchanged, user part included.
  const std::vector<Case> cases = {
      {"http://www.grimvale.example:8080/a/b.php?x=1#f", "http", "www.grimvale.example", 8080,
       "/a/b.php", "?x=1", "#f", "/a/b.php?x=1"},
      {"http://h.example", "http", "h.example", std::nullopt, "", "", "", "/"},
      {"http://h.example:/", "http", "h.example", std::nullopt, "/", "", "", "/"},
      {"http://u:p@h.example:81/p", "http", "h.example", 81, "/p", "", "", "/p"},
      {"/main.php?", "", "", std::nullopt, "/main.php", "?", "", "/main.php?"},
      {"game.php", "", "", std::nullopt, "game.php", "", "", "game.php"},
      {"", "", "", std::nullopt, "", "", "", "/"},
  };
  for (const Case& c : cases) {
    const Uri u = uriFromString(c.text);
    EXPECT_EQ(u.str(), c.text);
    EXPECT_EQ(u.isAbsolute(), !c.scheme.empty()) << c.text;
    EXPECT_EQ(u.scheme(), c.scheme) << c.text;
    EXPECT_EQ(u.host(), c.host) << c.text;
    EXPECT_EQ(u.port(), c.port) << c.text;
    EXPECT_EQ(u.path(), c.path) << c.text;
    EXPECT_EQ(u.query(), c.query) << c.text;
    EXPECT_EQ(u.fragment(), c.fragment) << c.text;
    EXPECT_EQ(u.pathAndQuery(), c.pathAndQuery) << c.text;
  }
}

TEST(UtilUris, RejectsTextThatIsNoReference) {
  // Spaces, brackets in a query, quotes, bars and a "%" without two hex digits are refused rather
  // than repaired. uriFromString throws where tryParse returns nothing, so both are checked on the
  // same texts.
  for (const char* text : {"http://h/a b", "/a?x=[1]", "/%zz", "/a\"b", "/a|b"}) {
    EXPECT_THROW(uriFromString(text), std::runtime_error) << text;
    EXPECT_FALSE(Uri::tryParse(text)) << text;
  }
  EXPECT_FALSE(Uri::tryParse(cp(233)));
}

TEST(UtilUris, ResolvesAsABrowserDoes) {
  const Uri base = uriFromString("http://a.example/b/c/d;p?q");
  // "?y" keeps the path and replaces the query, "#s" keeps both, and "g" replaces the last segment
  // "d;p". Three "../" from /b/c/ climb past the root and stop there, giving /g. An absolute
  // reference ignores the base but still has its dot segments removed.
  const std::vector<std::pair<Text, Text>> cases = {
      {"g", "http://a.example/b/c/g"},       {"./g", "http://a.example/b/c/g"},
      {"/g", "http://a.example/g"},          {"//g.example", "http://g.example"},
      {"?y", "http://a.example/b/c/d;p?y"},  {"#s", "http://a.example/b/c/d;p?q#s"},
      {"", "http://a.example/b/c/d;p?q"},    {"../../../g", "http://a.example/g"},
      {"http://x.example/../y", "http://x.example/y"}, {"/main.php", "http://a.example/main.php"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(base.resolve(uriFromString(reference)).str(), expected) << reference;
  // A base must be absolute, as there would be no scheme or host to take from it.
  EXPECT_THROW(uriFromString("/relative").resolve(uriFromString("g")), std::invalid_argument);
}

TEST(UtilUris, QueryParams) {
  using Pairs = FormPairs;
  EXPECT_EQ(uriQueryParams(uriFromString("/a.php?a=1&b=x+y%21")), (Pairs{{"a", "1"}, {"b", "x y!"}}));
  // No "?" gives no params at all, while a bare "?" gives an empty list; callers can tell the two
  // apart.
  EXPECT_EQ(uriQueryParams(uriFromString("/a.php")), std::nullopt);
  EXPECT_EQ(uriQueryParams(uriFromString("/a.php?")), Pairs{});
  // Splitting is at each "&" and then at the first "=" only. The empty piece between the two "&"
  // becomes a pair of empty texts, and "y=1=2" keeps "1=2" as its value.
  EXPECT_EQ(uriQueryParams(uriFromString("/a.php?x&&y=1=2")),
            (Pairs{{"x", ""}, {"", ""}, {"y", "1=2"}}));
  // A "%" without two hex digits stays as it is and decoding goes on behind it: "%zz%41%e9%" gives
  // "%zz", then "A", then the character E9, then the last "%".
  EXPECT_EQ(formDecode("a=%2&b=%zz%41%e9%"), (Pairs{{"a", "%2"}, {"b", "%zzA" + cp(0xE9) + "%"}}));
  EXPECT_EQ(uriQueryParams(uriFromString("/a.php?a=1#frag")), (Pairs{{"a", "1"}}));
}

// ---------------------------------------------------------- forms --

TEST(UtilForms, Encoding) {
  // A character below 256 is written as its one byte (E9 gives %E9), but a higher one as its UTF-8
  // bytes (20AC gives %E2%82%AC). The two forms are not told apart when decoding.
  const std::vector<std::pair<Text, Text>> cases = {
      {"a b&c", "a+b%26c"},
      {"x[1]", "x[1]"},
      {"=+%", "%3D%2B%25"},
      {"/whois Name", "/whois+Name"},
      {"a-b_c.d~e:f/g?h@j!k$l'm(n)o*p,q;r", "a-b_c.d~e:f/g?h@j!k$l'm(n)o*p,q;r"},
      {"#foo#", "%23foo%23"},  // a "#" would end the query
      {"\"<>\\^`{|}\n", "%22%3C%3E%5C%5E%60%7B%7C%7D%0A"},
      {cp(0xE9), "%E9"},
      {cp(0x20AC), "%E2%82%AC"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(formEncodePart(text), encoded) << text;
  EXPECT_EQ(formEncode({{"pwd", "abc"}, {"graf", "/whois Bob"}}), "pwd=abc&graf=/whois+Bob");
  EXPECT_EQ(formEncode({}), "");
  // A long form is made in one allocation of its size.
  Text longValue;
  for (const auto& [text, encoded] : cases) longValue += Text(40, 'a') + text;
  const Text encoded = formEncode({{"a b", longValue}, {"x", "1"}});
  EXPECT_EQ(encoded, "a+b=" + formEncodePart(longValue) + "&x=1");
  EXPECT_EQ(encoded.capacity(), encoded.size());
}

TEST(UtilForms, DecodingUndoesEncoding) {
  // The pairs stay below character 256 on purpose of the rule: a decoded byte is one character, so
  // 20AC would come back as the three characters E2, 82 and AC and not compare equal.
  const FormPairs pairs = {{"which", "2"}, {"", ""}, {"a b", "c&d=e+f%"}, {"q", "#x?y#"},
                           {cp(0xC3) + cp(0xA9), "x[1]"}, {"name", ""}};
  EXPECT_EQ(formDecode(formEncode(pairs)), pairs);
  EXPECT_EQ(formDecode(""), FormPairs{});
  EXPECT_EQ(formDecode("a=1&b"), (FormPairs{{"a", "1"}, {"b", ""}}));
  // Browser form bytes pass through unchanged: %C3%A9 stays two characters.
  EXPECT_EQ(formEncode(formDecode("t=%C3%A9")), "t=%C3%A9");
}

// ------------------------------------------------- text conversion --

TEST(UtilTextConversion, WireBytesAreOneCharacterEach) {
  // The bytes include zero, so this also checks that no conversion stops at a NUL. The text has
  // 256 characters but 384 bytes, because the upper 128 take two bytes each in UTF-8.
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const Text text = fromWireBytes(allBytes);
  EXPECT_EQ(codePointLength(text), 256u);
  EXPECT_EQ(toWireBytes(text), allBytes);
  EXPECT_EQ(fromWireBytes("\xe9"), cp(0xE9));
  EXPECT_EQ(toWireBytes(cp(0x1E9)), "\xe9");  // the low 8 bits
  EXPECT_EQ(toWireBytes("plain"), "plain");
}

TEST(UtilTextConversion, CodePoints) {
  EXPECT_EQ(codePointLength(""), 0u);
  // Three letters, a two-byte character and a four-byte one: 9 bytes, 5 characters.
  EXPECT_EQ(codePointLength("caf" + cp(0xE9) + cp(0x1F600)), 5u);
  EXPECT_EQ(toCodePoints("a" + cp(0x20AC)), (std::u32string{U'a', 0x20AC}));
  // A byte that starts no valid UTF-8 sequence is read as the character of the same number instead
  // of being dropped or raising an error.
  EXPECT_EQ(toCodePoints("\xff"), std::u32string{0xFF});
}

// Long texts are counted and checked in blocks; a character placed on either
// side of a block edge, or a run long enough to fill a block counter, must
// still count once.
TEST(UtilTextConversion, CodePointsOfLongTexts) {
  const Text two = cp(0xE9);       // 2 bytes
  const Text four = cp(0x1F600);   // 4 bytes
  struct Case {
    size_t asciiBefore;
    Text special;
    size_t asciiAfter;
  };
  // With 15 letters before it, a two-byte character has its first byte at offset 15 and its second
  // at 16, on both sides of a 16-byte edge. 4080 is 255 times 16, the number of such blocks that a
  // one-byte counter can take before it overflows.
  const Case cases[] = {
      {0, two, 0},        {7, two, 8},          {15, two, 0},        {15, four, 17},
      {16, two, 16},      {31, four, 1},        {4079, two, 20},     {4080, four, 4080},
      {100000, two, 3},
  };
  for (const Case& c : cases) {
    const Text text = Text(c.asciiBefore, 'a') + c.special + Text(c.asciiAfter, 'b');
    EXPECT_EQ(codePointLength(text), c.asciiBefore + 1 + c.asciiAfter)
        << c.asciiBefore << " + " << c.special.size() << " bytes + " << c.asciiAfter;
    // Decoding the text in full is a second way to count, so a mistake in the counting cannot hide
    // behind the expected sum.
    EXPECT_EQ(codePointLength(text), toCodePoints(text).size());
  }
  // Every byte of a block a continuation byte, for more than 255 blocks.
  Text accents;
  for (int i = 0; i < 5000; ++i) accents += two;
  EXPECT_EQ(codePointLength(accents), 5000u);
  // The leading "x" moves each first byte from an even to an odd offset, so the same run is
  // counted in both alignments.
  EXPECT_EQ(codePointLength("x" + accents), 5001u);
}

// Switches LC_CTYPE for the life of the object.
class ScopedLocale {
 public:
  // setlocale with a null name only asks for the current locale. The answer is copied because a
  // later setlocale call may overwrite the buffer it points to. The locale belongs to the whole
  // process, so the object is unfit for use while other threads convert text.
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_CTYPE, nullptr)) {
    // An unknown locale name returns null and changes nothing. The tests assert ok() first, or
    // they would go on under whatever locale was set before.
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_CTYPE, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(UtilTextConversion, LocaleUtf8) {
  ScopedLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  const Text cafe = "caf" + cp(0xE9);
  EXPECT_EQ(toLocale(cafe).size(), 5u);
  EXPECT_EQ(fromLocale(toLocale(cafe)), cafe);
  // The literal is split because a hex escape takes all the hex digits that follow: "\xffb" would
  // read the "b" as part of the number.
  EXPECT_EQ(fromLocale("a\xff" "b"), "ab");           // a stray byte is skipped
  EXPECT_EQ(fromLocale("a\xc3"), "a");                // so is a cut sequence
  EXPECT_EQ(toLocale("a" + cp(0xD800) + "b"), "ab");  // no surrogates in UTF-8
  EXPECT_EQ(toLocale(Text("a\0b", 3)), Text("a\0b", 3));
}

// The locale conversion skips through plain text in blocks: a stray byte or a
// cut sequence anywhere, also on a block edge or at the very end, is dropped
// and everything around it kept.
TEST(UtilTextConversion, LocaleUtf8DropsOnlyTheBadBytesOfLongTexts) {
  ScopedLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  for (size_t before : {0u, 1u, 15u, 16u, 17u, 4096u}) {
    // The four kinds are a byte that UTF-8 does not use, a first byte with nothing behind it, a
    // surrogate written in three bytes, and continuation bytes with no first byte. After "\xc3"
    // comes a "z", which must survive although a second byte was due there.
    for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\x80\x80"}) {
      const Text head = Text(before, 'a') + cp(0xE9);
      const Text tail = Text(33, 'z');
      EXPECT_EQ(fromLocale(head + bad + tail), head + tail) << before << " bytes before";
      EXPECT_EQ(fromLocale(head + bad), head) << before << " bytes before, at the end";
      // readsAsItself has to agree with fromLocale: false where the conversion would drop
      // something, true where the text comes back unchanged.
      EXPECT_FALSE(readsAsItself(head + bad + tail)) << before << " bytes before";
    }
    const Text valid = Text(before, 'a') + cp(0x20AC) + Text(before, 'b');
    EXPECT_EQ(fromLocale(valid), valid);
    EXPECT_TRUE(readsAsItself(valid));
  }
}

TEST(UtilTextConversion, LocaleAscii) {
  ScopedLocale locale("C");
  ASSERT_TRUE(locale.ok());
  // The "C" locale has no characters beyond ASCII, so the letter is dropped without a replacement
  // mark. In the other direction both of its bytes go, not just one.
  EXPECT_EQ(toLocale("caf" + cp(0xE9)), "caf");
  EXPECT_EQ(fromLocale("caf\xc3\xa9!"), "caf!");
  EXPECT_TRUE(readsAsItself("cafe!"));
  EXPECT_FALSE(readsAsItself("caf" + cp(0xE9)));
}

TEST(UtilTextConversion, OtherCharacterSets) {
  // A character that the target set lacks is dropped and the text behind it kept: ISO-8859-1 has
  // no 20AC, whereas ISO-8859-15 has it at A4.
  EXPECT_EQ(toCharset("caf" + cp(0xE9) + cp(0x20AC) + "!", "ISO-8859-1"), "caf\xe9!");
  EXPECT_EQ(fromCharset("caf\xe9", "ISO-8859-1"), "caf" + cp(0xE9));
  EXPECT_EQ(toCharset(cp(0x20AC) + "x", "ISO-8859-15"), "\xa4x");
  EXPECT_EQ(fromCharset("a\x81" "b", "CP1252"), "ab");  // 0x81 is unassigned there
  // The one character that needs converting comes last, so an end lost after a long run would
  // show.
  const Text big(100000, 'x');
  EXPECT_EQ(toCharset(big + cp(0xE9), "ISO-8859-1"), big + "\xe9");
}

TEST(UtilConsole, PrintLineWritesOneLine) {
  ScopedLocale locale("C.UTF-8");
  testing::internal::CaptureStdout();
  printLine("hello " + cp(0xE9));
  printLine("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello \xc3\xa9\n\n");
}

// -------------------------------------------------------- numbers --

TEST(UtilNumbers, ParseCommaNumber) {
  // Commas are dropped wherever they stand, without a check of the grouping, so ",5," is 5. What
  // is left must be a whole number: an empty text, a lone comma, a space or a decimal point raises
  // an error.
  EXPECT_EQ(parseCommaNumber("12,345,678"), 12345678);
  EXPECT_EQ(parseCommaNumber("1,234"), 1234);
  EXPECT_EQ(parseCommaNumber("7"), 7);
  EXPECT_EQ(parseCommaNumber("-1,000"), -1000);
  EXPECT_EQ(parseCommaNumber(",5,"), 5);
  for (const char* bad : {"", ",", "12 345", "1.5", "abc", "1,234 "})
    EXPECT_THROW(parseCommaNumber(bad), std::runtime_error) << bad;
}

// ------------------------------------------------------------ MD5 --

TEST(UtilMd5, HexDigests) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Each character is one byte: its code modulo 256.
  EXPECT_EQ(md5Hex(cp(0xE9)), md5Hex(cp(0x1E9)));
  // The fixed digest is that of the single byte E9. Hashing the two UTF-8 bytes would give another
  // one, which the comparison above alone would not name.
  EXPECT_EQ(md5Hex(cp(0xE9)), "3406877694691ddd1dfb0aca54681407");
}

// ------------------------------------------------------- patterns --

TEST(UtilPatterns, MatchGroups) {
  using Groups = std::vector<std::vector<Text>>;
  struct Case {
    Text pattern, text;
    Groups groups;
  };
  // The outer list has an entry per match and the inner one a text per group: {} is no match, {{}}
  // a match of a pattern without groups. A group that took no part gives an empty text. "(a{2})"
  // on five a's matches twice, and the fifth is left over.
  const std::vector<Case> cases = {
      {"a(b)?", "ac", {{""}}},
      {"(a|ab)(bc|c)", "abc", {{"ab", "c"}}},    // POSIX sub-match rules
      {"(a+)", "aa ba", {{"aa"}, {"a"}}},         // goes on after each match
      {"x", "abc", {}},
      {"a.b", "a\nb", {{}}},                      // "." matches a line feed
      {"([^x])", "\n", {{"\n"}}},
      {"^b", "a\nb", {}},                         // "^" only at the very start
      {"a$", "a\nb", {}},
      {"^(a)", "aaa", {{"a"}}},
      {"(\\w+)", "ww\\w", {{"ww"}, {"w"}}},       // no backslash classes
      {"(\\d)", "d1", {{"d"}}},
      {"a\\.(b)", "axb a.b", {{"b"}}},
      {"{\"a\":([0-9]+)}", "x{\"a\":12}y", {{"12"}}},  // "{" that opens no interval
      {"(x{y)", "x{y", {{"x{y"}}},
      {"(a{2})", "aaaaa", {{"aa"}, {"aa"}}},
      {"([[:digit:]]+)", "ab12c345", {{"12"}, {"345"}}},
      {"(.)", cp(0xE9), {{cp(0xE9)}}},             // one character, not one byte
      {"([^<]+)<", "caf" + cp(0xE9) + "<", {{"caf" + cp(0xE9)}}},
      {"a(.)b", Text("a\0b", 3), {{Text("\0", 1)}}},
      {"(A)", "a", {}},                           // case-sensitive
      {"(k\\\\)", "k\\)", {{"k\\"}}},             // a ")" that closes no group
      {"x}", "x}", {{}}},
      {"PHPSESSID=([0-9a-z]+)", "PHPSESSID=abcDEF", {{"abc"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchGroups(c.pattern, c.text), c.groups) << c.pattern << " on " << c.text;
    // A pattern kept for many texts matches as one compiled for the call.
    const Pattern kept(c.pattern);
    EXPECT_EQ(matchGroups(kept, c.text), c.groups) << c.pattern << " on " << c.text;
    // The second search with the same Pattern must start from the beginning again; a position kept
    // from the first would lose matches.
    EXPECT_EQ(matchGroups(kept, c.text), c.groups) << c.pattern << " again on " << c.text;
  }
  // An empty match moves on by one character, so the search ends.
  EXPECT_EQ(matchGroups("(x*)", "ab").size(), 3u);
  EXPECT_THROW(matchGroups("(", "x"), std::runtime_error);
  EXPECT_THROW(Pattern("("), std::runtime_error);
  // Nested intervals that would make an enormous automaton are refused.
  EXPECT_THROW(matchGroups("((a{255}){255}){255}", "a"), std::runtime_error);
  // Small nested intervals are still accepted. The pattern takes six of the seven a's and the last
  // one is too short for another match.
  EXPECT_EQ(matchGroups("(a{2}){3}", "aaaaaaa").size(), 1u);
}

TEST(UtilPatterns, GetMatchStr) {
  EXPECT_EQ(getMatchStr("turns: ([0-9,]+)", "turns: 1,234 left"), "1,234");
  struct Case {
    Text pattern, text;
  };
  // The text must hold exactly one match and the pattern exactly one group. Two matches are
  // refused even when their texts are equal, so a result is not picked by chance from several
  // places on a page.
  const std::vector<Case> failures = {
      {"(a)", "a a"},      // two matches with the same text
      {"(a)", "b"},        // none
      {"(a)(b)", "ab"},    // two groups
      {"ab", "ab"},        // no group
  };
  for (const Case& c : failures) {
    try {
      getMatchStr(c.pattern, c.text);
      ADD_FAILURE() << c.pattern;
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), "getMatchStr error: " + c.pattern);
      EXPECT_EQ(describeException(e), "user error (getMatchStr error: " + c.pattern + ")");
    }
    // The form that takes a compiled Pattern must name the same pattern text in its error, so a
    // Pattern has to remember its source.
    try {
      getMatchStr(Pattern(c.pattern), c.text);
      ADD_FAILURE() << c.pattern;
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), "getMatchStr error: " + c.pattern);
    }
  }
}

TEST(UtilPatterns, SharedAcrossThreads) {
  const Text page = [] {
    Text t;
    for (int k = 0; k < 2000; ++k) t += "<td>" + std::to_string(k) + "</td>";
    return t;
  }();
  // One kept pattern read by every thread, and patterns each thread compiles.
  const Pattern cells("<td>([0-9]+)</td>");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd rounds search with the shared pattern and find all 2000 cells. Even rounds compile one
      // for numbers ending in 0 or 1, depending on the thread; of 0 to 1999 a tenth end in either
      // digit, so 200 match.
      for (int round = 0; round < 20; ++round) {
        const auto matches = round % 2 ? matchGroups(cells, page)
                                       : matchGroups("<td>([0-9]*" + std::to_string(t % 2) + ")</td>", page);
        if (round % 2 && matches.size() != 2000) ++wrong;
        if (!(round % 2) && matches.size() != 200) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ------------------------------------------------- sessions, state --

TEST(UtilSessions, IdFromCookie) {
  const Text abc123 = md5Hex("abc123");
  struct Case {
    std::optional<Text> cookie;
    std::optional<Text> id;
  };
  // The id is the MD5 of the cookie's value, not the value itself. The value ends at the first
  // character outside 0-9 and a-z, so "abcDEF" counts as "abc" and "ABC" gives nothing. Two
  // cookies of the name give no id, rather than the first.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Text("a=1; PHPSESSID=abc123; b=2"), abc123},
      {Text("PHPSESSID=abc123; PHPSESSID=def"), std::nullopt},
      {Text("PHPSESSID=ABC"), std::nullopt},
      {Text("PHPSESSID=abcDEF"), md5Hex("abc")},
      {Text(""), std::nullopt},
      // Only a cookie of exactly that name counts: another local site's may
      // share the header.
      {Text("xPHPSESSID=evil"), std::nullopt},
      {Text("xPHPSESSID=evil; PHPSESSID=abc123"), abc123},
      {Text("PHPSESSID=abc123;myPHPSESSID=evil"), abc123},
      {Text("phpsessid=abc123"), std::nullopt},
      {Text("a=PHPSESSID=abc123"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionIdFromCookie(c.cookie), c.id) << c.cookie.value_or("-");
}

TEST(UtilSessions, IdAndState) {
  RefType ref;
  ref.connectionData.cookie = "PHPSESSID=abc123";
  ref.stateVar = std::make_shared<Cell<std::optional<GameState>>>();
  // The cell exists but holds no state yet. The session id comes from the cookie alone and is
  // given even so.
  EXPECT_FALSE(canReadState(ref));
  EXPECT_EQ(sessionIdAndState(ref), std::make_pair(std::optional<Text>(md5Hex("abc123")),
                                                   std::optional<GameState>()));
  GameState state;
  state.session["character"] = "Bob";
  ref.stateVar->set(state);
  EXPECT_TRUE(canReadState(ref));
  EXPECT_EQ(sessionIdAndState(ref).second, state);
}

// ------------------------------------------ environment, directories --

TEST(UtilEnvironment, LookupEnvVar) {
  {
    ScopedEnv env("ZV_UTIL_TEST_VAR", Text("x y"));
    EXPECT_EQ(lookupEnvVar("ZV_UTIL_TEST_VAR"), "x y");
  }
  {
    // A variable set to an empty text is reported as such; deciding that empty means unset is left
    // to the caller, as the directory lookup does.
    ScopedEnv env("ZV_UTIL_TEST_VAR", Text(""));
    EXPECT_EQ(lookupEnvVar("ZV_UTIL_TEST_VAR"), "");
  }
  ScopedEnv env("ZV_UTIL_TEST_VAR", std::nullopt);
  EXPECT_EQ(lookupEnvVar("ZV_UTIL_TEST_VAR"), std::nullopt);
}

TEST(UtilDirectories, KindsUnderTheBase) {
  TempDir temp;
  // A base with a trailing slash must lead to the same paths, without a doubled slash.
  for (const Text& base : {temp.path(), temp.path() + "/"}) {
    ScopedEnv env("ZORVANE_DIRECTORY", base);
    // Asking for a path also creates its directory, as the next check shows, so a caller can open
    // the file straight away.
    EXPECT_EQ(getFilePath("state", "sessions.sqlite3"), temp.path() + "/state/sessions.sqlite3");
    EXPECT_TRUE(fs::is_directory(temp.path() + "/state/"));
    EXPECT_EQ(getDirectory("detailed log"), temp.path() + "/logs/detailed/");
    EXPECT_EQ(getDirectory("sqlite3 log"), temp.path() + "/logs/raw/");
    EXPECT_TRUE(fs::is_directory(temp.path() + "/logs/raw"));
  }
  ScopedEnv env("ZORVANE_DIRECTORY", temp.path() + "/deep/er");
  EXPECT_EQ(getDirectory("state"), temp.path() + "/deep/er/state/");
  EXPECT_TRUE(fs::is_directory(temp.path() + "/deep/er/state"));
  // Only the known kinds are accepted, by exact spelling: "logs" is a directory on disk but not a
  // kind.
  EXPECT_THROW(getDirectory("logs"), std::runtime_error);
  EXPECT_THROW(getDirectory("State"), std::runtime_error);
}

TEST(UtilDirectories, HiddenDirectoryInHome) {
  TempDir temp;
  // Unset and empty alike: an empty base would put the files under "/".
  for (const std::optional<Text>& unset : {std::optional<Text>(), std::optional<Text>("")}) {
    ScopedEnv dir("ZORVANE_DIRECTORY", unset);
    {
      ScopedEnv home("HOME", temp.path());
      EXPECT_EQ(getDirectory("state"), temp.path() + "/.zorvane/state/");
      EXPECT_EQ(getFilePath("sqlite3 log", "x"), temp.path() + "/.zorvane/logs/raw/x");
      EXPECT_TRUE(fs::is_directory(temp.path() + "/.zorvane/state"));
    }
    // With neither variable there is no base, and an error is raised instead of falling back to
    // the working directory.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_THROW(getDirectory("state"), std::runtime_error);
  }
}

// Names built from texts are the texts' UTF-8 bytes under every locale: the
// base directory, the state files and the databases all land where the same
// name leads, and names differing only in an accented letter stay apart.
TEST(UtilDirectories, FileNamesAreTheSameUnderEveryLocale) {
  const Text zoeDiaeresis = "Zo" + cp(0xEB);
  const Text zoeAcute = "Zo" + cp(0xE9);
  for (const char* localeName : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(localeName);
    ScopedLocale locale(localeName);
    ASSERT_TRUE(locale.ok());
    TempDir temp;
    // The base itself has an accented letter. Converted for the "C" locale it would shrink to
    // "/bas", and both names to "Zo", so the two characters would share one database.
    const Text base = temp.path() + "/bas" + cp(0xE9);
    ScopedEnv env("ZORVANE_DIRECTORY", base);
    EXPECT_EQ(getDirectory("sqlite3 log"), base + "/logs/raw/");
    EXPECT_EQ(getFilePath("state", zoeAcute + ".state"), base + "/state/" + zoeAcute + ".state");
    for (const Text& name : {zoeDiaeresis, zoeAcute}) {
      EXPECT_EQ(encodeFileName(name), name);
      sqlite3* db = openDatabase("state", "character-" + name + ".state.sqlite3");
      sqlExec(db, "CREATE TABLE owner(name TEXT);", {});
      sqlExec(db, "INSERT INTO owner VALUES (?);", {name});
      sqlite3_close(db);
    }
    // Reading back after both databases are written shows that neither overwrote the other: each
    // must still hold its own name.
    for (const Text& name : {zoeDiaeresis, zoeAcute}) {
      const Text file = base + "/state/character-" + name + ".state.sqlite3";
      ASSERT_TRUE(fs::exists(fs::path(file))) << file;
      sqlite3* db = openDatabase("state", "character-" + name + ".state.sqlite3");
      EXPECT_EQ(sqlQuery(db, "SELECT name FROM owner;", {}), (std::vector<SqlRow>{{name}}));
      sqlite3_close(db);
    }
    // Nothing went to a shortened directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
    std::vector<Text> listed;
    for (const auto& entry : fs::directory_iterator(base + "/state"))
      listed.push_back(decodeFileName(entry.path().filename().string()));
    // A directory is listed in no fixed order. Sorting goes by bytes, which puts C3 A9 before C3
    // AB and so the acute name first.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<Text>{"character-" + zoeAcute + ".state.sqlite3",
                                          "character-" + zoeDiaeresis + ".state.sqlite3"}));
  }
}

TEST(UtilDirectories, NameWithNulIsAnErrorNotAShorterName) {
  TempDir temp;
  ScopedEnv env("ZORVANE_DIRECTORY", temp.path());
  // The length is given because a text made from the bare literal would end at the NUL: 3 letters,
  // the NUL and 4 more are 8.
  const Text withNul("Bob\0evil", 8);
  EXPECT_THROW(encodeFileName(withNul), FileNameError);
  EXPECT_THROW(getFilePath("state", "char-" + withNul + ".state"), FileNameError);
  EXPECT_THROW(openDatabase("state", withNul + ".sqlite3"), FileNameError);
  // An error is not enough: no file may have been made under the name cut at the NUL either.
  EXPECT_FALSE(fs::exists(temp.path() + "/state/Bob"));
  EXPECT_FALSE(fs::exists(temp.path() + "/state/char-Bob"));
}

// A directory removed while the program runs comes back at its next use.
TEST(UtilDirectories, ARemovedDirectoryIsMadeAgain) {
  TempDir temp;
  ScopedEnv env("ZORVANE_DIRECTORY", temp.path());
  for (const char* kind : {"state", "detailed log", "sqlite3 log"}) {
    const Text directory = getDirectory(kind);
    // Both trees are removed for each kind, while the base stays. A directory remembered as
    // already made would make the next call return a path that leads nowhere.
    fs::remove_all(temp.path() + "/state");
    fs::remove_all(temp.path() + "/logs");
    EXPECT_EQ(getFilePath(kind, "x"), directory + "x");
    EXPECT_TRUE(fs::is_directory(directory)) << kind;
  }
}

// A database opened right after its directory was removed still opens.
TEST(UtilDirectories, ADatabaseOpensInADirectoryRemovedMeanwhile) {
  TempDir temp;
  ScopedEnv env("ZORVANE_DIRECTORY", temp.path());
  const Text state = getDirectory("state");
  fs::remove_all(state);
  // SQLite creates a missing file but not a missing directory, so this works only if the directory
  // is made again as part of opening.
  sqlite3* db = openDatabase("state", "again.sqlite3");
  sqlite3_close(db);
  EXPECT_TRUE(fs::exists(state + "again.sqlite3"));
}

TEST(UtilDirectories, CreationFailureIsRaised) {
  TempDir temp;
  // A plain file stands where the base directory should be, so nothing can be created under it and
  // the filesystem error has to reach the caller.
  std::FILE* file = std::fopen((temp.path() + "/blocker").c_str(), "w");
  ASSERT_TRUE(file);
  std::fclose(file);
  ScopedEnv env("ZORVANE_DIRECTORY", temp.path() + "/blocker");
  EXPECT_THROW(getDirectory("state"), fs::filesystem_error);
}

// ------------------------------------------------------------ SQL --

class UtilSql : public testing::Test {
 protected:
  void SetUp() override {
    // The variable must be set before the database is opened, since the path is worked out from it
    // at that moment.
    env_.emplace("ZORVANE_DIRECTORY", temp_.path());
    db_ = openDatabase("state", "test.sqlite3");
    ASSERT_TRUE(db_);
  }
  void TearDown() override { sqlite3_close(db_); }

  // Members are destroyed in reverse order: the variable is restored first and the directory it
  // named is removed last, after TearDown has closed the database.
  TempDir temp_;
  std::optional<ScopedEnv> env_;
  sqlite3* db_ = nullptr;
};

TEST_F(UtilSql, RowsOfOptionalTexts) {
  EXPECT_TRUE(fs::exists(temp_.path() + "/state/test.sqlite3"));
  sqlExec(db_, "CREATE TABLE t(name TEXT, value TEXT, n INTEGER);", {});
  const Text unicode = "caf" + cp(0xE9) + cp(0x20AC);
  // A missing value is bound as NULL and comes back as one, apart from an empty text. The 12 is
  // bound as text and read back as text, whatever the column's type. Values are bound, not pasted
  // in, so the quote and the "DROP TABLE" of the next row stay data.
  sqlExec(db_, "INSERT INTO t VALUES (?, ?, ?);", {Text("a"), std::nullopt, Text("12")});
  sqlExec(db_, "INSERT INTO t VALUES (?, ?, 7);", {unicode, Text("it's; DROP TABLE t;")});
  const auto rows = sqlQuery(db_, "SELECT name, value, n FROM t ORDER BY rowid;", {});
  const std::vector<SqlRow> expected = {
      {Text("a"), std::nullopt, Text("12")},
      {unicode, Text("it's; DROP TABLE t;"), Text("7")},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(sqlQuery(db_, "SELECT count(*) FROM t WHERE name = ?;", {Text("a")}),
            (std::vector<SqlRow>{{Text("1")}}));
  EXPECT_EQ(sqlQuery(db_, "SELECT * FROM t WHERE name = ?;", {Text("none")}), std::vector<SqlRow>{});
  EXPECT_EQ(sqlQuery(db_, "SELECT -5, NULL;", {}), (std::vector<SqlRow>{{Text("-5"), std::nullopt}}));
}

TEST_F(UtilSql, FailuresPrintTwoLinesAndRaise) {
  struct Case {
    Text statement;
    Text error;
  };
  // The first two statements are valid SQL: they fail because a result may hold integers, texts
  // and NULL, but no floating-point number or blob. The other two fail in SQLite itself.
  const std::vector<Case> cases = {
      {"SELECT 1.5;", "FLOAT"},
      {"SELECT x'00';", "BLOB"},
      {"SELEKT 1;", "syntax error"},
      {"SELECT * FROM missing;", "no such table"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(sqlQuery(db_, c.statement, {}), SqlError) << c.statement;
    // The output is read after the exception, so the two lines must have been printed before it
    // was thrown. The error must open the output and the statement follow on a line of its own.
    const Text out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("db exception: ", 0), 0u) << out;
    EXPECT_NE(out.find(c.error), Text::npos) << out;
    EXPECT_NE(out.find("\n  for query: " + c.statement + "\n"), Text::npos) << out;
  }
  // The statements were finalized: the handle closes cleanly.
  EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
  // TearDown closes db_ again. sqlite3_close accepts a null pointer and does nothing, while a
  // second close of the same handle would be undefined.
  db_ = nullptr;
}

TEST_F(UtilSql, OnlyTheFirstStatementRuns) {
  // The text behind the first statement is ignored without an error, so several statements need a
  // call each.
  sqlExec(db_, "CREATE TABLE a(x); CREATE TABLE b(x);", {});
  EXPECT_EQ(sqlQuery(db_, "SELECT name FROM sqlite_master ORDER BY name;", {}),
            (std::vector<SqlRow>{{Text("a")}}));
}

TEST(UtilSqlOpen, FailureIsRaised) {
  TempDir temp;
  ScopedEnv env("ZORVANE_DIRECTORY", temp.path());
  // The name is taken by a directory, which SQLite cannot open as a database file. The failure
  // must come from opening, not from a later query on a bad handle.
  fs::create_directories(temp.path() + "/state/adir");
  EXPECT_THROW(openDatabase("state", "adir"), SqlError);
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// Game texts reach the console inside messages: their control characters are
// shown escaped, so a name with a line feed or a terminal escape forges no
// line and sends the terminal nothing. A message of the program's own lines
// keeps them.
TEST(UtilConsole, ControlCharactersArePrintedEscaped) {
  const std::vector<std::pair<Text, Text>> cases = {
      {"plain line", "plain line\n"},
      {"name\nproxyError IO: forged", "name\\nproxyError IO: forged\n"},
      {"a\rb\tc", "a\\rb\\tc\n"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared\n"},
      {Text("nul\0x", 5), "nul\\x00x\n"},
      {"del\x7f", "del\\x7f\n"},
      {"next line \xc2\x85 here", "next line \\u0085 here\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9\n"},
  };
  // The expected output holds the accented letter as UTF-8 bytes, which needs a locale that can
  // write it.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  for (const auto& [line, printed] : cases) {
    testing::internal::CaptureStdout();
    printLine(line);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
  }
  testing::internal::CaptureStdout();
  // printLines keeps the line feeds as line breaks, but the tab and the escape are still written
  // out, and one line feed is added at the end.
  printLines("error: x\nstack traceback:\n\t[C]: ?\x1b");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: x\nstack traceback:\n\\t[C]: ?\\x1b\n");
}

}  // namespace
}  // namespace zv

// The detailed-log reader and the log viewer page. A log line is the printed
// list of (key, value) text pairs that the page-load record writes; each value
// is read on its own, so a value that is merely missing or unreadable only
// drops its entry, while a line or a status that is not what the writer
// produces makes the whole log fail with the line's number.
#include "LogParser/LogParser.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "GrV/Api.h"
#include "GrV/Printed.h"
#include "GrV/Utf8.h"
#include "GrV/Util.h"
#include "Logging/Compression.h"
#include "Logging/Logging.h"

namespace zv {

namespace {

using LinePairs = std::vector<std::pair<Text, Text>>;

// Requested paths that never stand for a turn of their own.
constexpr std::string_view kNonTurnPaths[] = {
    "/store.php", "/inv_equip.php", "/skills.php", "/actionbar.php",
    "/choice.php", "/fight.php", "/api.php", "/charpane.php"};

// parseLogEntry compares the whole page text with this, so a longer text that merely starts the
// same way does not drop its line.
const char* const kFightPageText = "no|in a fight";

// How much of a log file is read at a time.
constexpr size_t kReadChunkBytes = 1 << 20;

// Never returning lets turnsOf end in a call to this without a return value of its own.
[[noreturn]] void failLine(long long lineNumber, const Text& what) {
  throw LogParseError("detailed log line " + std::to_string(lineNumber) + ": " + what);
}

// The value of the first pair named `key`, or null.
const Text* lookup(const LinePairs& pairs, std::string_view key) {
  // With a repeated key the first pair wins. The result points into `pairs`, so it may be used
  // only while that list lives and stays unchanged.
  for (const auto& [name, value] : pairs) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A missing key and a value that does not read as T give the same empty result, so callers cannot
// tell the two apart.
template <typename T>
std::optional<T> readValue(const LinePairs& pairs, std::string_view key) {
  const Text* value = lookup(pairs, key);
  if (!value) return std::nullopt;
  return readMaybe<T>(*value);
}

// The value is taken as the URI's plain text, not as a printed value, hence tryParse where
// readValue uses readMaybe.
std::optional<Uri> readUri(const LinePairs& pairs, std::string_view key) {
  const Text* value = lookup(pairs, key);
  if (!value) return std::nullopt;
  return Uri::tryParse(*value);
}

// The "status" object of the status text.
Json statusObject(long long lineNumber, const Text& statusText) {
  std::optional<Json> value = parseJson(statusText);
  if (!value || !value->is_object()) failLine(lineNumber, "the status is no JSON object");
  auto status = value->find("status");
  if (status == value->end() || !status->is_object()) {
    failLine(lineNumber, "the status has no \"status\" object");
  }
  // Returned by value, because the parsed document it sits in ends with this function.
  return *status;
}

long long turnsOf(long long lineNumber, const Json& status) {
  auto turns = status.find("turnsthisrun");
  if (turns == status.end()) failLine(lineNumber, "the status has no \"turnsthisrun\"");
  if (turns->is_number()) {
    // The number reader's own exception knows nothing of the log, so it is turned into the error
    // that carries the line number.
    try {
      return jsonWholeNumber(*turns);
    } catch (const std::exception&) {
      failLine(lineNumber, "\"turnsthisrun\" is no whole number");
    }
  }
  if (turns->is_string()) {
    if (auto number = readMaybe<long long>(turns->get_ref<const std::string&>())) return *number;
  }
  failLine(lineNumber, "\"turnsthisrun\" is neither a number nor a numeric string");
}

// The pair is (name, link) in that order; placesTable relies on it, taking `second` as the link
// and `first` as the name.
std::pair<Text, Text> placeOf(long long lineNumber, const Json& status) {
  auto place = status.find("lastadv");
  if (place == status.end() || !place->is_object()) {
    failLine(lineNumber, "the status has no \"lastadv\" object");
  }
  auto name = place->find("name");
  auto link = place->find("link");
  if (name == place->end() || !name->is_string() || link == place->end() || !link->is_string()) {
    failLine(lineNumber, "\"lastadv\" lacks the strings \"name\" and \"link\"");
  }
  return {name->get<Text>(), link->get<Text>()};
}

bool isNonTurnPath(const Text& path) {
  return std::find(std::begin(kNonTurnPaths), std::end(kNonTurnPaths), path) !=
         std::end(kNonTurnPaths);
}


Text summaryLine(const Text& range, const LocationName& location) {
  if (const auto* found = std::get_if<FoundName>(&location)) return "[" + range + "] " + found->name;
  return "[" + range + "] " + std::get<UnnamedPlace>(location).text + " -- ???";
}

// A detailed-log name must name a file of the detailed-log directory itself.
void checkLogName(const Text& name) {
  // A slash could lead out of the directory, and a NUL would end the path early in calls that take
  // C strings.
  if (name.find('/') != Text::npos || name.find('\0') != Text::npos) {
    throw UserError("custom-logs: unusable log name " + showValue(name));
  }
}

// Splits the bytes of a log into lines as they arrive and reads each line as
// soon as it is whole, so that only one line is held at a time.
class LogLineReader {
 public:
  // `fromBytes` turns a line's bytes into program text (the log's encoding).
  explicit LogLineReader(Text (*fromBytes)(std::string_view)) : fromBytes_(fromBytes) {}

  // A piece may end anywhere in a line; the unfinished tail waits in `partial_` for the next call.
  // Feeding "ab\ncd" and then "e\n" reads the lines "ab" and "cde".
  void feed(const char* data, size_t size) {
    std::string_view bytes(data, size);
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(bytes);
        return;
      }
      // With nothing carried over, the line is read straight from the caller's buffer without a
      // copy.
      if (partial_.empty()) {
        readLine(bytes.substr(0, end));
      } else {
        partial_.append(bytes.substr(0, end));
        readLine(partial_);
        partial_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
  }

  // The entries of the whole log; a last line without a line feed counts.
  std::vector<LogEntry> finish() {
    // A log that ends in a line feed leaves nothing here, so no empty extra line is read.
    if (!partial_.empty()) readLine(partial_);
    partial_.clear();
    // The entries are moved out and the line count is not reset, so a reader serves one log only.
    return std::move(entries_);
  }

 private:
  void readLine(std::string_view bytes) {
    // ASCII lines skip the conversion. Only one branch of the conditional runs, so each line is
    // counted once, and lines that yield no entry are counted too, which keeps the numbers in
    // error messages true to the log.
    std::optional<LogEntry> entry = utf8::isAscii(bytes)
                                        ? parseLogEntry(++lineNumber_, bytes)
                                        : parseLogEntry(++lineNumber_, fromBytes_(bytes));
    if (entry) entries_.push_back(std::move(*entry));
  }

  // A plain function pointer, so only lambdas without captures can be passed.
  Text (*fromBytes_)(std::string_view);
  Text partial_;
  std::vector<LogEntry> entries_;
  long long lineNumber_ = 0;
};

// The printed number counts the entries kept, not the lines of the log.
std::vector<Text> summaryOf(std::vector<LogEntry> entries) {
  printLine("parsed length OK: " + std::to_string(entries.size()));
  return summarizeTurns(entries);
}

// The summary of a plain detailed log, read as text in the locale's set.
std::vector<Text> summaryOfPlainLog(const Text& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open need not set errno; without the fallback the error could carry code 0, which
    // means success.
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + path);
  }
  LogLineReader reader([](std::string_view bytes) { return fromLocale(bytes); });
  std::vector<char> buffer(kReadChunkBytes);
  // The last read usually comes up short and fails the stream, yet its bytes still count: gcount()
  // gives their number, and feeding zero bytes does nothing.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    reader.feed(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  // The loop ends in the same way at the end of the file and on a read error; only bad() tells
  // them apart.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  return summaryOf(reader.finish());
}

// The summary of a compressed log, each decoded byte one character.
std::vector<Text> summaryOfCompressedLog(const Text& path) {
  LogLineReader reader([](std::string_view bytes) { return fromWireBytes(bytes); });
  // A stream cut short throws here, before finish() would read its broken last line, so
  // summaryPage sees a Bzip2Error and not a LogParseError.
  bunzip2FileInto(path, [&](const char* data, size_t size) { reader.feed(data, size); });
  return summaryOf(reader.finish());
}

Text summaryPage(const Text& name) {
  checkLogName(name);
  const Text base = getFilePath("detailed log", name + "-detailed.txt");
  std::vector<Text> lines;
  if (std::filesystem::exists(base + ".bz2")) {
    // Only a Bzip2Error leads to the plain log; a LogParseError passes through. The second attempt
    // uses a reader of its own, so entries already taken from the damaged stream are not counted
    // twice, though their progress lines are printed again.
    try {
      lines = summaryOfCompressedLog(base + ".bz2");
    } catch (const Bzip2Error& e) {
      // A compression cut short leaves the whole log beside its ".bz2".
      if (!std::filesystem::exists(base)) throw;
      printLine("reading " + base + " instead: " + Text(e.what()));
      lines = summaryOfPlainLog(base);
    }
  } else {
    lines = summaryOfPlainLog(base);
  }
  Text page = "<html><pre>";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) page += '\n';
    page += htmlEscape(lines[i]);
  }
  return page + "</pre></html>";
}

// Compares decimal digit strings without leading zeros by value.
bool numericallyGreater(const Text& a, const Text& b) {
  // Without leading zeros the longer string is the larger number, so "12" beats "9" although it
  // sorts before it as text.
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // namespace

std::optional<LogEntry> parseLogEntry(long long lineNumber, std::string_view line) {
  std::optional<LinePairs> pairs = readMaybe<LinePairs>(line);
  if (!pairs) failLine(lineNumber, "not a printed list of text pairs");

  std::optional<long long> turns;
  std::optional<Json> status;
  // The status is checked first, so a malformed one fails the log even on a line that would be
  // dropped further down.
  if (std::optional<Text> statusText = readValue<Text>(*pairs, "status")) {
    status = statusObject(lineNumber, *statusText);
    turns = turnsOf(lineNumber, *status);
  }
  std::optional<Uri> requested = readUri(*pairs, "requested url");
  std::optional<ZonedTime> time = readValue<ZonedTime>(*pairs, "time");
  // Printed before any line is dropped, so fight pages and incomplete lines show up in the
  // progress output too.
  printLine(showValue(std::make_tuple(lineNumber, turns, requested, time)));

  std::optional<Text> pageText = readValue<Text>(*pairs, "page text");
  if (pageText && *pageText == kFightPageText) return std::nullopt;
  std::optional<Params> formPairs = readValue<Params>(*pairs, "parameters");
  std::optional<Uri> retrieved = readUri(*pairs, "retrieved url");
  // `formPairs` is an optional around Params, itself optional: an empty outer one means the value
  // is missing or unreadable and drops the line, while an empty inner one is a valid load without
  // parameters.
  if (!turns || !requested || !formPairs || !retrieved || !pageText) return std::nullopt;

  LogEntry entry;
  entry.turns = *turns;
  entry.requested = std::move(*requested);
  entry.formPairs = std::move(*formPairs);
  entry.retrieved = std::move(*retrieved);
  // `turns` is set only together with `status`, so the status is present here. Reading the place
  // last means a dropped line never fails over a bad "lastadv".
  entry.place = placeOf(lineNumber, *status);
  return entry;
}

std::vector<Text> parseLog(std::string_view logText) {
  // The caller's text is already program text, so the conversion is a mere copy.
  LogLineReader reader([](std::string_view bytes) { return Text(bytes); });
  reader.feed(logText.data(), logText.size());
  return summaryOf(reader.finish());
}

Uri resolveAgainstRoot(const Uri& link) {
  if (link.isAbsolute()) return link;
  // The same resolution against a stand-in host, whose prefix is then removed.
  static const Text kHost = "http://zorvane.invalid";
  static const Uri kBase = Uri::parse(kHost + "/");
  const Text resolved = kBase.resolve(link).str();
  const bool networkPath = link.str().rfind("//", 0) == 0;
  return Uri::parse(networkPath ? resolved.substr(Text("http:").size()) : resolved.substr(kHost.size()));
}

PlacesTable placesTable(const std::vector<LogEntry>& entries) {
  PlacesTable table;
  for (const LogEntry& entry : entries) {
    std::optional<Uri> link = Uri::tryParse(entry.place.second);
    // The entry itself was read without trouble, but a bad link still fails the whole log, here
    // without a line number.
    if (!link) throw LogParseError("place link is no URI reference: " + showValue(entry.place.second));
    std::pair<Uri, Text> row(resolveAgainstRoot(*link), entry.place.first);
    // Both URI and name must match for a row to be dropped. One URI under two names keeps both
    // rows, and locationName then takes the earlier.
    if (std::find(table.begin(), table.end(), row) == table.end()) table.push_back(std::move(row));
  }
  // Added last, so a name that the log itself gives for this path is found first.
  table.emplace_back(Uri::parse("/hiddencity.php"), "The Hidden City");
  return table;
}

std::optional<long long> adventureId(const Uri& uri, const FormPairs& pairs) {
  // Query pairs come first and lookup takes the first match, so the query wins over a form pair of
  // the same name.
  FormPairs all = uriQueryParams(uri).value_or(FormPairs{});
  all.insert(all.end(), pairs.begin(), pairs.end());
  const Text* value = lookup(all, "snarfblat");
  // "adv" counts only when there is no "snarfblat" at all; a "snarfblat" that does not start with
  // a number gives no result instead of falling back.
  if (!value) value = lookup(all, "adv");
  if (!value) return std::nullopt;
  if (auto number = readPrefix<long long>(*value)) return number->first;
  return std::nullopt;
}

LocationName locationName(const PlacesTable& table, const Uri& requested, const Params& formPairs) {
  const Text path = requested.path();
  if (path != "/main.php") {
    const FormPairs pairs = formPairs.value_or(FormPairs{});
    std::optional<long long> wanted;
    if (path == "/adventure.php") wanted = adventureId(requested, pairs);
    for (const auto& [uri, name] : table) {
      if (uri.path() != path) continue;
      // A request without a number matches no adventure row, and a row without a number never
      // equals a wanted one.
      if (path == "/adventure.php" && (!wanted || adventureId(uri, {}) != wanted)) continue;
      return FoundName{name};
    }
  }
  // Logs written before password fields were emptied may still hold them.
  Text text = requested.str() + " ???    ";
  // Parameters that are present but empty still print as "Just" with an empty list; "Nothing"
  // stands for absent ones.
  if (formPairs) {
    text += "Just ";
    printMaskedPairs(text, *formPairs);
  } else {
    text += "Nothing";
  }
  return UnnamedPlace{std::move(text)};
}

std::vector<Text> summarizeTurns(const std::vector<LogEntry>& entries) {
  const PlacesTable table = placesTable(entries);
  printLine("lastadvstuff:");
  for (const auto& row : table) printLine("  " + showValue(row));

  // One representative per run of equal turns, the last run left out: its
  // turn is still going on.
  std::vector<const LogEntry*> representatives;
  size_t runStart = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    // Any change of the count starts a new run, a drop included. With turns 5, 5, 6, 7 the runs
    // {5, 5} and {6} are closed, and 7 is left out.
    if (entries[i].turns == entries[runStart].turns) continue;
    // Walks back from the run's last entry to its first and takes the latest page that can stand
    // for a turn. A run made up only of the excluded paths gets no representative and vanishes
    // from the summary. The test comes before the decrement takes effect, so a run starting at
    // index 0 ends properly.
    for (size_t j = i; j-- > runStart;) {
      if (!isNonTurnPath(entries[j].requested.path())) {
        representatives.push_back(&entries[j]);
        break;
      }
    }
    runStart = i;
  }

  std::vector<Text> lines;
  size_t groupStart = 0;
  std::vector<LocationName> names;
  names.reserve(representatives.size());
  for (const LogEntry* entry : representatives) {
    names.push_back(locationName(table, entry->requested, entry->formPairs));
  }
  for (size_t i = 1; i <= names.size(); ++i) {
    // The extra step at i == names.size() closes the last group. Unnamed places are equal only if
    // their whole texts are, so differing parameters keep them on separate lines.
    if (i < names.size() && names[i] == names[groupStart]) continue;
    // The count was taken before the load, so the turn being spent is one higher: representatives
    // at 4, 5 and 6 in one place give "[5-7]". Turns without a representative inside such a range
    // are covered by it.
    const Text first = std::to_string(representatives[groupStart]->turns + 1);
    const Text last = std::to_string(representatives[i - 1]->turns + 1);
    lines.push_back(summaryLine(i - groupStart == 1 ? first : first + "-" + last, names[groupStart]));
    groupStart = i;
  }
  return lines;
}

std::optional<ListedLog> listedLogOf(const Text& entryName) {
  // The first group is greedy, so the ascension is the last number before the suffix:
  // "A-3-12-detailed.txt" gives character "A-3" and ascension "12".
  auto matches = matchGroups("^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$", entryName);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const Text& suffix = matches[0][2];
  // The dots in the pattern match any character, so the suffix is compared exactly here.
  if (suffix != ".txt" && suffix != ".txt.bz2") return std::nullopt;
  // Going through a number drops leading zeros, which numericallyGreater depends on, and sets no
  // limit of a machine integer on the digits.
  std::optional<BigInt> number = BigInt::fromDigits(false, matches[0][1]);
  if (!number) return std::nullopt;
  return ListedLog{matches[0][0], number->str(), suffix == ".txt.bz2"};
}

Text logListPage(std::vector<ListedLog> logs) {
  // Sorting brings each character's logs together, which the run loop below needs to make one row
  // each. A log present both plain and compressed ties and is listed twice, in the order given.
  std::stable_sort(logs.begin(), logs.end(), [](const ListedLog& a, const ListedLog& b) {
    if (a.character != b.character) return a.character < b.character;
    return numericallyGreater(a.ascension, b.ascension);
  });
  Text page = "<html><table>\n";
  for (size_t runStart = 0; runStart < logs.size();) {
    const Text& character = logs[runStart].character;
    const Text shownName = htmlEscape(character);
    size_t runEnd = runStart;
    while (runEnd < logs.size() && logs[runEnd].character == character) ++runEnd;
    page += "<tr><td>" + shownName + "</td><td>";
    for (size_t j = runStart; j < runEnd; ++j) {
      if (j > runStart) page += ", ";
      Text link = "<a href=\"custom-logs?which=" + shownName + "-" + logs[j].ascension + "\">" +
                  logs[j].ascension + "</a>";
      page += logs[j].compressed ? "<small>" + link + "</small>" : link;
    }
    page += "</td></tr>\n";
    runStart = runEnd;
  }
  return page + "</table></html>";
}

Text customLogs(const std::optional<Text>& logName) {
  // A name that is present but empty still asks for a summary, not for the list.
  if (logName) return summaryPage(*logName);
  std::vector<ListedLog> logs;
  // The iterator gives entries in no specified order; logListPage does the sorting.
  for (const auto& entry : std::filesystem::directory_iterator(getDirectory("detailed log"))) {
    if (auto listed = listedLogOf(decodeFileName(entry.path().filename().string()))) {
      logs.push_back(std::move(*listed));
    }
  }
  return logListPage(std::move(logs));
}

}  // namespace zv

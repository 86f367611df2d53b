// Reading the detailed logs back: one entry per page-load line, condensed into
// a short history of the ascension (one line per run of turns spent at one
// place), and the HTML of the log viewer page (the list of all detailed logs,
// or the summary of one). Pure reading: no file is written, no state touched;
// progress lines go to standard output. Any thread may call these.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "GrV/UtilTypes.h"

namespace zv {

// A detailed log that cannot be summarised (a line that is no list of text
// pairs, a status that is no JSON status object, a bad turn count or place).
// The message names the line.
class LogParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One page load read back from a detailed-log line.
struct LogEntry {
  long long turns = 0;          // "turnsthisrun" of the status before the load
  Uri requested;
  Params formPairs;             // the "parameters" value; absent for a GET
  Uri retrieved;
  std::pair<Text, Text> place;  // "lastadv": (name, link)
};

// (URI, name) rows in order; the places a summary line may name.
using PlacesTable = std::vector<std::pair<Uri, Text>>;

// A place's name, or the text that stands for a place not in the table.
struct FoundName {
  Text name;
  bool operator==(const FoundName&) const = default;
};
struct UnnamedPlace {
  Text text;   // requested URI text, " ???    ", printed optional form pairs
  bool operator==(const UnnamedPlace&) const = default;
};
using LocationName = std::variant<FoundName, UnnamedPlace>;

// The summary lines of a whole log text, in log order. Prints one progress
// line per log line, "parsed length OK: <n>" and the places table. Throws
// LogParseError (after the lines printed so far) when the log cannot be read.
std::vector<Text> parseLog(std::string_view logText);

// One line (numbered from 1) as an entry; absent when a value the summary
// needs is missing or unreadable, or the page was a fight in progress
// ("no|in a fight"). Prints the progress line "(n,turns,requested,time)".
// Throws LogParseError as parseLog describes.
std::optional<LogEntry> parseLogEntry(long long lineNumber, std::string_view line);

// The summary lines of the entries. Prints "lastadvstuff:" and the table.
std::vector<Text> summarizeTurns(const std::vector<LogEntry>& entries);

// The places table of the entries: each place's link resolved against "/",
// repeated rows dropped, then ("/hiddencity.php", "The Hidden City").
PlacesTable placesTable(const std::vector<LogEntry>& entries);

// The name of the first matching row: "/adventure.php" rows match on the
// adventure number, "/main.php" never, other paths on the path alone.
LocationName locationName(const PlacesTable& table, const Uri& requested, const Params& formPairs);

// The number at the start of the first "snarfblat" value, else of the first
// "adv" value, of the URI's query pairs followed by `pairs`.
std::optional<long long> adventureId(const Uri& uri, const FormPairs& pairs);

// The log link resolved against the reference "/": relative links become
// absolute paths with dot segments removed; absolute links stay as they are.
Uri resolveAgainstRoot(const Uri& link);

// --- the log viewer page ---

// A file of the detailed-log directory that is a detailed log.
struct ListedLog {
  Text character;
  Text ascension;       // decimal digits without leading zeros
  bool compressed = false;
};

// The listed log of one directory entry name; absent for other names.
std::optional<ListedLog> listedLogOf(const Text& entryName);

// The list page of the listed logs (in directory order): sorted by character
// ascending, ascension descending (stable), one table row per character. The
// names are HTML-escaped ("&", "<", ">", '"'), as are the summary lines.
Text logListPage(std::vector<ListedLog> logs);

// The page for the optional log name: the list of every detailed log in the
// detailed-log directory, or the summary of log `name` (its ".txt.bz2" file
// when present, else its ".txt" file). Failures (missing file, bad bzip2
// stream, unreadable log, a name holding "/" or NUL) are raised.
Text customLogs(const std::optional<Text>& logName);

}  // namespace zv

// The game data files: fetching each source from the maker's mirror (falling
// back to the site it comes from), parsing it into small lists of records, and
// writing the six cache files under cache/data/, each one printed value with no
// line feed at the end. Also the readers of those cache files for the scripts.
//
// Everything here runs on the calling thread (a schedule run or a script
// function) and blocks on the network or the disk; nothing takes a lock.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "GrV/Printed.h"
#include "GrV/UtilTypes.h"
#include "Settings.h"

namespace zv {

// The cache files, relative to the working directory.
inline constexpr const char* kDataDirectory = "cache/data/";
inline constexpr const char* kItemsFile = "items";
inline constexpr const char* kRecipesFile = "recipes";
inline constexpr const char* kSemiraresFile = "semirares";
inline constexpr const char* kChoiceSpoilersFile = "choice-spoilers";
inline constexpr const char* kPulverizeGroupsFile = "pulverize-groups";
inline constexpr const char* kFaxbotMonsterlistFile = "faxbot-monsterlist";

// A record of the items, choice-spoiler and fax bot files: (key, value) pairs in order.
using DataRecord = std::vector<std::pair<Text, Text>>;
// One row of a tab file: its fields, nothing trimmed.
using TabFields = std::vector<Text>;

// An "itemdescs.txt" row: the id (field 1) and the name (field 4).
// Numbers are whole numbers of any size, printed without leading zeros.
struct ItemRow {
  BigInt id;
  Text name;
  bool operator==(const ItemRow&) const = default;
};
// A "fullness.txt" or "spleenhit.txt" row: (name in lower case, value).
using AmountRow = std::pair<Text, BigInt>;
// A recipe: (product name, [("type", ...), ("ingredients" | "ingredient", printed value)]).
using RecipeEntry = std::pair<Text, DataRecord>;
// A pulverize group: (group name, item ids).
using PulverizeGroup = std::pair<Text, std::vector<BigInt>>;

// Fetches an absolute address and gives the body whatever the status; throws
// when it cannot connect or read the answer. Empty means fetchUrl.
using DataFetch = std::function<Text(const Text& url)>;

// Where one download run gets its files and puts the cache files. The defaults
// are the real sites and "cache/data/" in the working directory; tests point
// the bases (scheme and host, a trailing "/" is allowed) at a local server.
struct DataFileSettings {
  Text mirrorBase = settings::kMirrorUrl;
  Text codeHostBase = settings::kCodeHostUrl;
  Text userScriptBase = settings::kUserScriptSiteUrl;
  Text faxBotBase = settings::kFaxBotSiteUrl;
  Text dataDirectory = kDataDirectory;  // ends in "/"
  DataFetch fetch;
};

// `base` followed by `path` with exactly one "/" between them.
Text joinUrl(const Text& base, const Text& path);

// One data file: the mirror address first (a 404 page is a success and is the
// result). When that fetch fails, prints "load_data_file exception: " and the
// failure on standard output and gives the fallback's body; a failure there is
// thrown. Note the order: fallback first, mirror second.
Text load_data_file(const Text& fallbackUrl, const Text& mirrorUrl, const DataFetch& fetch = {});

// The text cut at line feeds: a final line feed makes no empty last line, a
// carriage return stays part of its line, the empty text has no line.
std::vector<Text> splitLines(const Text& text);

// The rows of a tab file's text: cut at line feeds, the first line dropped
// whatever it holds, empty lines and lines beginning with "#" dropped, each
// line split at every tab. Throws std::runtime_error for a text with no line.
std::vector<TabFields> tabFileRows(const Text& text, const Text& fileName);

// Fetches the Ledgerwright tab file `fileName` (code host path and mirror) and
// gives the values `row` gives for its rows, in file order.
template <class T>
std::vector<T> loadTabFile(const Text& fileName,
                           const std::function<std::optional<T>(const TabFields&)>& row,
                           const DataFileSettings& run = {});

// The address pair (fallback, mirror) of a tab file.
std::pair<Text, Text> tabFileUrls(const Text& fileName, const DataFileSettings& run);

// Row functions. Rows that do not have the expected shape give nothing.
// itemRow: at least four fields, field 1 an integer.
std::optional<ItemRow> itemRow(const TabFields& fields);
// amountRow (fullness and spleen files): at least two fields, field 2 an integer.
std::optional<AmountRow> amountRow(const TabFields& fields);
// recipeRow: product, method, ingredients; ACOCK, MIX, SCOCK give cocktails,
// BSTILL and MSTILL with exactly one ingredient give stills.
std::optional<RecipeEntry> recipeRow(const TabFields& fields);

// The item records: ("name", ...), ("id", ...), then "fullness" and "spleen"
// when a row of that name (compared in lower case; the first row wins) exists.
std::vector<DataRecord> itemRecords(const std::vector<ItemRow>& items,
                                    const std::vector<AmountRow>& fullness,
                                    const std::vector<AmountRow>& spleen);
// True when a record is named "Orcish Frat House blueprints".
bool itemsCheckPasses(const std::vector<DataRecord>& records);
// The eight console lines of a failed items check, joined by line feeds (no
// line feed after the last), to be printed as one block.
Text itemsCheckErrorLines(const std::vector<DataRecord>& records);

// The semi-rare encounter names: the group of { *"(.*)", *SEMIRARE *} per line.
std::vector<Text> parseSemirares(const Text& text);
// True when "All The Rave" is among the names.
bool semiraresCheckPasses(const std::vector<Text>& names);

// The choice-spoiler records ("choice number", "spoilers") from the lines of
// the "var advOptions" block.
std::vector<DataRecord> parseChoiceSpoilers(const Text& text);

// The pulverize groups, "Worthless" with the worthless ids appended. Throws
// for an unreadable entry or number, and unless exactly one line holds
// "var groupNames".
std::vector<PulverizeGroup> parsePulverizeGroups(const Text& text);

// Cuts the fax bot list's lines into one text per "<monsterdata>" ...
// "</monsterdata>" chunk (lines joined with nothing between them), continuing
// with the lines accumulated so far.
std::vector<Text> monsterDataChunks(const std::vector<Text>& lines,
                                    std::vector<Text> accumulated = {});
// The fax bot records ("name", "command", "category", "description"); throws
// unless each of the four tags occurs exactly once in every chunk.
std::vector<DataRecord> parseFaxbotList(const Text& text);

// Readers of the cache files' values, which are their showValue forms
// (absent when the text does not read).
std::optional<std::vector<DataRecord>> readRecords(const Text& text);
std::optional<std::vector<RecipeEntry>> readRecipes(const Text& text);
std::optional<std::vector<Text>> readStrings(const Text& text);
std::optional<std::vector<PulverizeGroup>> readPulverizeGroups(const Text& text);

// Reads a whole cache file "<dataDirectory><name>" (program text); throws
// std::runtime_error when it is missing or unreadable.
Text readCacheFile(const Text& name, const Text& dataDirectory = kDataDirectory);
// Replaces "<run.dataDirectory><name>" with exactly `contents` (no line feed
// added), through a temporary file: the cache files and the schedule's stamps.
void writeCacheFile(const DataFileSettings& run, const char* name, const Text& contents);

// The whole download run: items, recipes, semi-rares, choice spoilers,
// pulverize groups and the fax bot list, in that order, each cache file
// replaced whole as soon as its content is complete (the items and semi-rare
// files only when their checks pass). The first failure it does not handle
// ends the run and is thrown; files written before it keep their new content.
void downloadDataFiles(const DataFileSettings& run = {});

// The values `row` gives for the rows (tabFileRows) of a tab file's text, in
// file order.
template <class T>
std::vector<T> tabFileValues(const Text& text, const Text& fileName,
                             const std::function<std::optional<T>(const TabFields&)>& row) {
  std::vector<T> values;
  for (const TabFields& fields : tabFileRows(text, fileName)) {
    if (std::optional<T> value = row(fields)) values.push_back(std::move(*value));
  }
  return values;
}

// --- template definition ---

Text fetchTabFileText(const Text& fileName, const DataFileSettings& run);

template <class T>
std::vector<T> loadTabFile(const Text& fileName,
                           const std::function<std::optional<T>(const TabFields&)>& row,
                           const DataFileSettings& run) {
  return tabFileValues(fetchTabFileText(fileName, run), fileName, row);
}

}  // namespace zv

// The parsers of the data sources: tab-file rows (items, fullness, spleen,
// recipes), the semi-rare encounters of the assistant's source file, the
// choice spoilers and pulverize groups of two user scripts, and the fax bot's
// monster list. Pure functions over texts; shapes that do not fit are dropped
// unless noted, and the few fatal shapes throw.

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/DataFiles.h"

namespace zv {

namespace {

// Each character mapped to its lower-case form, whatever the process locale:
// the case tables of the built-in C.UTF-8 locale (ASCII only without it).
Text lowerCase(const Text& text) {
  // Created once, on the first call, and kept for the rest of the run. When the locale is not
  // available the handle is null, and the loop falls back to shifting A to Z alone.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  Text out;
  out.reserve(text.size());
  for (char32_t c : toCodePoints(text)) {
    if (unicode) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode));
    } else if (c >= U'A' && c <= U'Z') {
      c += U'a' - U'A';
    }
    appendCodePoint(out, c);
  }
  return out;
}

// Numbers the ingredients from 1 in field order, so the fields "gin" and "lime" become the pairs
// (1, "gin") and (2, "lime") before printing. An empty range gives an empty list.
DataRecord cocktail(std::vector<Text>::const_iterator first, std::vector<Text>::const_iterator last) {
  std::vector<std::pair<long long, Text>> ingredients;
  long long position = 1;
  for (auto it = first; it != last; ++it) ingredients.emplace_back(position++, *it);
  return {{"type", "cocktailcrafting"}, {"ingredients", showValue(ingredients)}};
}

DataRecord still(const Text& ingredient) {
  return {{"type", "still"}, {"ingredient", showValue(ingredient)}};
}

// The first match's groups of the pattern in the text, if there is one.
std::optional<std::vector<Text>> firstMatch(const Pattern& pattern, const Text& text) {
  // Each inner vector holds the capture groups without the whole match, so index 0 is the first
  // parenthesis of the pattern.
  std::vector<std::vector<Text>> matches = matchGroups(pattern, text);
  if (matches.empty()) return std::nullopt;
  return std::move(matches.front());
}

// The lines from the first one that contains `start` (itself included) up to,
// not including, the first one from there on that contains `stop`.
std::vector<Text> blockLines(const std::vector<Text>& lines, const Text& start, const Text& stop) {
  std::vector<Text> taken;
  size_t i = 0;
  while (i < lines.size() && lines[i].find(start) == Text::npos) ++i;
  // If no line holds `start`, i is already at the end and the result is empty. A first line that
  // also holds `stop` gives an empty block too.
  for (; i < lines.size() && lines[i].find(stop) == Text::npos; ++i) taken.push_back(lines[i]);
  return taken;
}

// The pulverize script's block that begins at `start` and ends at "});", its
// lines joined with nothing between them.
Text joinedBlock(const std::vector<Text>& lines, const Text& start) {
  Text joined;
  for (const Text& line : blockLines(lines, start, "});")) joined += line;
  return joined;
}

}  // namespace

// A line feed ends a line rather than separating two: "a\n\nb\n" gives "a", "" and "b", with no
// empty line after the last. Empty text gives no lines at all, which tabFileRows relies on for its
// check.
std::vector<Text> splitLines(const Text& text) {
  std::vector<Text> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == Text::npos) end = text.size();
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

std::vector<TabFields> tabFileRows(const Text& text, const Text& fileName) {
  std::vector<Text> lines = splitLines(text);
  // This must come before the reserve below, where size() - 1 would wrap around for an empty
  // vector.
  if (lines.empty()) throw std::runtime_error("data file " + fileName + " has no lines");
  std::vector<TabFields> rows;
  rows.reserve(lines.size() - 1);
  // Starts at 1 because the first line of a data file is never taken as a row, whatever it holds.
  // A file with that line alone gives no rows and no error.
  for (size_t i = 1; i < lines.size(); ++i) {
    const Text& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    TabFields fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      if (tab == Text::npos) {
        // After a trailing tab, start equals the line's length and this adds an empty last field.
        // Empty fields are kept, so "7\t\tx" gives three fields and column numbers stay fixed.
        fields.emplace_back(line, start);
        break;
      }
      fields.emplace_back(line, start, tab - start);
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Takes the id from column 0 and the name from column 3. Further columns are ignored, and the name
// keeps its case for the records.
std::optional<ItemRow> itemRow(const TabFields& fields) {
  if (fields.size() < 4) return std::nullopt;
  std::optional<BigInt> id = readMaybe<BigInt>(fields[0]);
  if (!id) return std::nullopt;
  return ItemRow{std::move(*id), fields[3]};
}

std::optional<AmountRow> amountRow(const TabFields& fields) {
  if (fields.size() < 2) return std::nullopt;
  std::optional<BigInt> value = readMaybe<BigInt>(fields[1]);
  if (!value) return std::nullopt;
  // The name is lowered here because itemRecords looks it up by the lowered item name. Both sides
  // must go through the same lowerCase or the rows stop matching.
  return AmountRow(lowerCase(fields[0]), std::move(*value));
}

std::optional<RecipeEntry> recipeRow(const TabFields& fields) {
  if (fields.size() < 2) return std::nullopt;
  const Text& method = fields[1];
  auto first = fields.begin() + 2;
  size_t count = fields.size() - 2;
  // These methods accept any number of ingredients, even none, while the still methods below need
  // exactly one. Any other method or count drops the row.
  if (method == "ACOCK" || method == "MIX" || method == "SCOCK") {
    return RecipeEntry(fields[0], cocktail(first, fields.end()));
  }
  if ((method == "BSTILL" || method == "MSTILL") && count == 1) {
    return RecipeEntry(fields[0], still(*first));
  }
  return std::nullopt;
}

std::vector<DataRecord> itemRecords(const std::vector<ItemRow>& items,
                                    const std::vector<AmountRow>& fullness,
                                    const std::vector<AmountRow>& spleen) {
  // emplace keeps the first row of a name, as a search in file order would.
  std::unordered_map<Text, const BigInt*> fullnessByName, spleenByName;
  // The maps point into the caller's vectors instead of copying the numbers, so those vectors must
  // stay unchanged until the records are built.
  for (const AmountRow& row : fullness) fullnessByName.emplace(row.first, &row.second);
  for (const AmountRow& row : spleen) spleenByName.emplace(row.first, &row.second);
  std::vector<DataRecord> records;
  records.reserve(items.size());
  for (const ItemRow& item : items) {
    DataRecord record{{"name", item.name}, {"id", showValue(item.id)}};
    Text lower = lowerCase(item.name);
    // An item without a matching row gets no "fullness" key at all, rather than a zero; "spleen"
    // below works the same way.
    if (auto it = fullnessByName.find(lower); it != fullnessByName.end()) {
      record.emplace_back("fullness", showValue(*it->second));
    }
    if (auto it = spleenByName.find(lower); it != spleenByName.end()) {
      record.emplace_back("spleen", showValue(*it->second));
    }
    records.push_back(std::move(record));
  }
  return records;
}

bool itemsCheckPasses(const std::vector<DataRecord>& records) {
  for (const DataRecord& record : records) {
    for (const auto& [key, value] : record) {
      // The name can be compared as plain text because itemRecords stores it unprinted, unlike the
      // id and the amounts. One known item serves as the sign that the names were parsed.
      if (key == "name" && value == "Orcish Frat House blueprints") return true;
    }
  }
  return false;
}

Text itemsCheckErrorLines(const std::vector<DataRecord>& records) {
  const Text rule = "  ---   ";
  const Text error = "Error parsing item names!";
  return rule + "\n" + error + "\n" + rule + "\n" + "  " + std::to_string(records.size()) +
         " items, data:\n" + "      " + showValue(records) + "\n" + rule + "\n" + error + "\n" +
         rule;
}

std::vector<Text> parseSemirares(const Text& text) {
  std::vector<Text> names;
  for (const Text& line : splitLines(text)) {
    // The pattern needs the word itself; most lines of a source file lack it.
    if (line.find("SEMIRARE") == Text::npos) continue;
    // A line such as { "All The Rave", SEMIRARE } yields All The Rave. Lines that have the word in
    // another shape are passed over.
    if (auto groups = firstMatch(Pattern(R"re({ *"(.*)", *SEMIRARE *})re"), line)) {
      names.push_back(std::move((*groups)[0]));
    }
  }
  return names;
}

bool semiraresCheckPasses(const std::vector<Text>& names) {
  return std::find(names.begin(), names.end(), "All The Rave") != names.end();
}

std::vector<DataRecord> parseChoiceSpoilers(const Text& text) {
  std::vector<DataRecord> records;
  // For 12:["Title","a","b"], the groups are 12 and the whole bracketed list. The greedy middle
  // runs to the last "]," on the line, so brackets inside a spoiler do not cut the list short.
  const Pattern option(R"re(([0-9]+):(\[.*\]),)re");
  for (const Text& line : blockLines(splitLines(text), "var advOptions", "};")) {
    auto groups = firstMatch(option, line);
    if (!groups) continue;
    std::optional<std::vector<Text>> spoilers = readMaybe<std::vector<Text>>((*groups)[1]);
    if (!spoilers || spoilers->empty()) continue;
    // The first element is left out of the spoilers: ["Title","a","b"] keeps "a" and "b". The
    // emptiness check above makes begin() + 1 valid, and a list of one element still gives a
    // record, with an empty list.
    std::vector<Text> rest(spoilers->begin() + 1, spoilers->end());
    records.push_back({{"choice number", (*groups)[0]}, {"spoilers", showValue(rest)}});
  }
  return records;
}

std::vector<PulverizeGroup> parsePulverizeGroups(const Text& text) {
  std::vector<Text> lines = splitLines(text);

  std::vector<BigInt> worthless;
  for (const auto& groups : matchGroups("([0-9]+):1", joinedBlock(lines, "var worthless"))) {
    worthless.push_back(read_e<BigInt>(groups[0]));
  }

  std::vector<std::pair<BigInt, BigInt>> entries;  // (item id, group number)
  // Takes only the first number in the brackets: 123:[4,5] becomes item 123 in group 4.
  const Pattern entryParts(R"re(([0-9]+):\[([0-9]+))re");
  for (const auto& entry : matchGroups(R"re(([0-9]+:\[[0-9,]+\]))re", joinedBlock(lines, "var groupList"))) {
    auto parts = matchGroups(entryParts, entry[0]);
    // The outer pattern also admits a list that begins with a comma, such as 123:[,4]. The inner
    // one finds nothing there, and the whole parse stops instead of losing the item.
    if (parts.size() != 1 || parts[0].size() != 2) {
      throw std::runtime_error("pulverize groups: unreadable entry " + showValue(entry[0]));
    }
    entries.emplace_back(read_e<BigInt>(parts[0][0]), read_e<BigInt>(parts[0][1]));
  }

  const Text* namesLine = nullptr;
  int namesLines = 0;
  for (const Text& line : lines) {
    if (line.find("var groupNames") != Text::npos) {
      namesLine = &line;
      ++namesLines;
    }
  }
  // With no such line namesLine would still be null when dereferenced below, and with several the
  // numbering of the groups would be ambiguous.
  if (namesLines != 1) {
    throw std::runtime_error("pulverize groups: " + std::to_string(namesLines) +
                             " lines hold \"var groupNames\", expected one");
  }

  std::vector<PulverizeGroup> result;
  long long number = 0;
  for (const auto& groups : matchGroups(R"re("([^"]+)")re", *namesLine)) {
    PulverizeGroup group{groups[0], {}};
    // A group's number is the position of its quoted name on the line, counted from 0, so the
    // order of the names decides which entries each group receives. Entries whose number has no
    // name end up in no group.
    const BigInt groupNumber(number++);
    for (const auto& [item, entryGroup] : entries) {
      if (entryGroup == groupNumber) group.second.push_back(item);
    }
    // The separate worthless ids follow the items that groupList itself assigns to this group.
    // Without a group of this name they are not returned.
    if (group.first == "Worthless") {
      group.second.insert(group.second.end(), worthless.begin(), worthless.end());
    }
    result.push_back(std::move(group));
  }
  return result;
}

// Each chunk is one entry's lines, tags included, joined without line feeds. The tags count only
// when they are the entire line. `accumulated` holds lines read before `lines`, and whatever is
// still held at the end without a closing tag is dropped.
std::vector<Text> monsterDataChunks(const std::vector<Text>& lines, std::vector<Text> accumulated) {
  std::vector<Text> chunks;
  for (const Text& line : lines) {
    if (line == "</monsterdata>") {
      Text chunk;
      for (const Text& held : accumulated) chunk += held;
      chunk += line;
      chunks.push_back(std::move(chunk));
      accumulated.clear();
    } else if (line == "<monsterdata>") {
      // Starting afresh discards anything held so far, such as text ahead of the first entry or an
      // entry that was never closed.
      accumulated.assign(1, line);
    } else {
      accumulated.push_back(line);
    }
  }
  return chunks;
}

std::vector<DataRecord> parseFaxbotList(const Text& text) {
  std::vector<DataRecord> records;
  const Pattern name("<actual_name>([^<]*)</actual_name>");
  const Pattern command("<command>([^<]*)</command>");
  const Pattern category("<category>([^<]*)</category>");
  // The opening bracket in the pattern keeps it from matching inside <actual_name>, where an
  // underscore stands before "name".
  const Pattern description("<name>([^<]*)</name>");
  for (const Text& chunk : monsterDataChunks(splitLines(text))) {
    records.push_back({
        {"name", getMatchStr(name, chunk)},
        {"command", getMatchStr(command, chunk)},
        {"category", getMatchStr(category, chunk)},
        {"description", getMatchStr(description, chunk)},
    });
  }
  return records;
}

}  // namespace zv

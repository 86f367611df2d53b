// Fetching the data sources and the whole download run. Each cache file's
// content is built completely in memory and then replaces the file through a
// temporary file in the same directory, so a failure part-way through a parse
// never leaves a truncated file and readers see the old or the new whole file.

#include "HardcodedGameStuff/DataFiles.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "GrV/Http.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"

namespace zv {

namespace {

Text fetchWith(const DataFetch& fetch, const Text& url) {
  if (fetch) return fetch(url);
  return fetchUrl(uriFromString(url));
}

Text mirrorUrl(const DataFileSettings& run, const Text& mirrorName) {
  return joinUrl(run.mirrorBase, Text(settings::kMirrorPath) + mirrorName);
}

}  // namespace

Text joinUrl(const Text& base, const Text& path) {
  // Works on a copy and strips every trailing slash, then adds one unless the path brings its own:
  // "b//" with "x" and "b" with "/x" both give "b/x". An empty path gives "b/".
  Text url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (path.empty() || path[0] != '/') url += '/';
  return url + path;
}

Text load_data_file(const Text& fallbackUrl, const Text& mirrorUrl, const DataFetch& fetch) {
  try {
    return fetchWith(fetch, mirrorUrl);
  } catch (const std::exception& e) {
    printLine("load_data_file exception: " + describeException(e));
  }
  // Outside the try, so a failure of this second fetch reaches the caller instead of being
  // printed.
  return fetchWith(fetch, fallbackUrl);
}

std::pair<Text, Text> tabFileUrls(const Text& fileName, const DataFileSettings& run) {
  // The pair is in load_data_file's argument order. Both halves are plain Text, so swapping them
  // would still compile and would make the code host the first choice.
  return {joinUrl(run.codeHostBase, Text(settings::kCodeHostDataPath) + fileName),
          mirrorUrl(run, fileName)};
}

Text fetchTabFileText(const Text& fileName, const DataFileSettings& run) {
  auto [fallback, mirror] = tabFileUrls(fileName, run);
  return load_data_file(fallback, mirror, run.fetch);
}

std::optional<std::vector<DataRecord>> readRecords(const Text& text) {
  // Reads back what downloadDataFiles writes with showValue, so the type named here has to stay
  // the type written there; the same holds for the three readers below.
  return readMaybe<std::vector<DataRecord>>(text);
}
std::optional<std::vector<RecipeEntry>> readRecipes(const Text& text) {
  return readMaybe<std::vector<RecipeEntry>>(text);
}
std::optional<std::vector<Text>> readStrings(const Text& text) {
  return readMaybe<std::vector<Text>>(text);
}
std::optional<std::vector<PulverizeGroup>> readPulverizeGroups(const Text& text) {
  return readMaybe<std::vector<PulverizeGroup>>(text);
}

void writeCacheFile(const DataFileSettings& run, const char* name, const Text& contents) {
  writeWholeFileViaTemp(run.dataDirectory + name, run.dataDirectory, contents);
}

Text readCacheFile(const Text& name, const Text& dataDirectory) {
  Text path = dataDirectory + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open data file " + path);
  std::ostringstream bytes;
  // An empty file inserts no characters, which sets failbit on `bytes` but not on `in`; the result
  // is then the empty text, not an error.
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read data file " + path);
  return fromLocale(bytes.str());
}

void downloadDataFiles(const DataFileSettings& run) {
  // Items: the three tab files are fetched first; their rows are read only
  // when needed, so fullness and spleen rows are not looked at without items.
  Text itemText = fetchTabFileText("itemdescs.txt", run);
  Text fullnessText = fetchTabFileText("fullness.txt", run);
  Text spleenText = fetchTabFileText("spleenhit.txt", run);
  std::vector<ItemRow> items = tabFileValues<ItemRow>(itemText, "itemdescs.txt", itemRow);
  std::vector<AmountRow> fullness, spleen;
  // tabFileRows throws for a text with no line, so an empty fullness or spleen text ends the run
  // only when there are items to attach its amounts to.
  if (!items.empty()) {
    fullness = tabFileValues<AmountRow>(fullnessText, "fullness.txt", amountRow);
    spleen = tabFileValues<AmountRow>(spleenText, "spleenhit.txt", amountRow);
  }
  std::vector<DataRecord> records = itemRecords(items, fullness, spleen);
  // A mirror's error page counts as a fetched text, so this check is what keeps such a page from
  // replacing the items file. On failure the old file stays and the run goes on to the recipes.
  if (itemsCheckPasses(records)) {
    writeCacheFile(run, kItemsFile, showValue(records));
  } else {
    printLines(itemsCheckErrorLines(records));
  }

  // No check guards the recipes: a text whose rows all give nothing replaces the file with an
  // empty list, while a text with no line throws before the write.
  std::vector<RecipeEntry> recipes = loadTabFile<RecipeEntry>("concoctions.txt", recipeRow, run);
  writeCacheFile(run, kRecipesFile, showValue(recipes));

  Text semirareText = load_data_file(joinUrl(run.codeHostBase, settings::kSemirareSourcePath),
                                     mirrorUrl(run, settings::kSemirareMirrorName), run.fetch);
  std::vector<Text> semirares = parseSemirares(semirareText);
  // A failed check only prints, so the previous semi-rares file stays and the choice spoilers are
  // still fetched.
  if (semiraresCheckPasses(semirares)) {
    writeCacheFile(run, kSemiraresFile, showValue(semirares));
  } else {
    printLine("Error parsing semirares!");
  }

  const Text scriptPath = settings::kUserScriptPath;
  Text spoilerText =
      load_data_file(joinUrl(run.userScriptBase, scriptPath + settings::kChoiceSpoilerScript),
                     mirrorUrl(run, settings::kChoiceSpoilerScript), run.fetch);
  writeCacheFile(run, kChoiceSpoilersFile, showValue(parseChoiceSpoilers(spoilerText)));

  Text pulverizeText =
      load_data_file(joinUrl(run.userScriptBase, scriptPath + settings::kPulverizeScript),
                     mirrorUrl(run, settings::kPulverizeScript), run.fetch);
  // The parser throws on input it cannot read, and nothing here catches it, so the fax bot list
  // below is then not fetched either.
  writeCacheFile(run, kPulverizeGroupsFile, showValue(parsePulverizeGroups(pulverizeText)));

  Text faxbotText = load_data_file(joinUrl(run.faxBotBase, settings::kFaxBotPath),
                                   mirrorUrl(run, settings::kFaxBotMirrorName), run.fetch);
  writeCacheFile(run, kFaxbotMonsterlistFile, showValue(parseFaxbotList(faxbotText)));
}

}  // namespace zv

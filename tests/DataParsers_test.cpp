// The parsers of the data sources, each on a small text that shows its shapes.

#include <gtest/gtest.h>

#include "GrV/Util.h"
#include "HardcodedGameStuff/DataFiles.h"

namespace zv {
namespace {

// Fixes the source name so that the cases differ in their text alone. A throw from tabFileRows
// passes straight through, which the test for an empty text relies on.
std::vector<std::vector<Text>> rows(const Text& text) { return tabFileRows(text, "test.txt"); }

// The first line goes before the filter for comments and empty lines runs, so "\n" loses its one
// empty line as the header and leaves no rows. A comment needs its # in the first column, and
// fields keep their spaces and carriage returns.
TEST(TabFile, LinesAndFields) {
  struct Case {
    const char* what;
    Text text;
    std::vector<TabFields> expected;
  } cases[] = {
      {"first line is dropped even when it is data", "1\ta\n2\tb\n", {{"2", "b"}}},
      {"comments and empty lines go", "h\n#c\tx\n\n3\tc\n", {{"3", "c"}}},
      {"spaces before # make a data row", "h\n  #x\ty\n", {{"  #x", "y"}}},
      {"two tabs give an empty middle field", "h\na\t\tb\n", {{"a", "", "b"}}},
      {"a final tab gives an empty last field", "h\na\tb\t\n", {{"a", "b", ""}}},
      {"no final line feed", "h\na", {{"a"}}},
      {"a carriage return stays in its field", "h\r\na\tb\r\n", {{"a", "b\r"}}},
      {"only the header", "h\n", {}},
      {"a lone line feed is one empty line", "\n", {}},
  };
  // The loop has one check for the whole table, so the streamed description is what tells which
  // case failed.
  for (const Case& c : cases) EXPECT_EQ(rows(c.text), c.expected) << c.what;
}

// With no header line to drop, an empty text is an error, unlike "h\n", which is a valid source
// with no rows.
TEST(TabFile, NoLineAtAllFails) { EXPECT_THROW(rows(""), std::runtime_error); }

// A line feed ends a line and does not start another: "a\n\n" is two lines, "a" and "", not three.
TEST(TabFile, SplitLines) {
  EXPECT_EQ(splitLines(""), std::vector<Text>{});
  EXPECT_EQ(splitLines("a\n\nb\n"), (std::vector<Text>{"a", "", "b"}));
  EXPECT_EQ(splitLines("a\n\n"), (std::vector<Text>{"a", ""}));
}

// The id comes from the first field and the name from the fourth. Fields between and after them
// are ignored, and leading zeros vanish because the id is a number. A row that does not fit gives
// nullopt instead of an exception.
TEST(ItemRows, Shapes) {
  EXPECT_EQ(itemRow({"12", "x", "y", "Name", "extra"}), (ItemRow{BigInt(12), "Name"}));
  EXPECT_EQ(itemRow({"0012", "x", "y", "Name"}), (ItemRow{BigInt(12), "Name"}));
  EXPECT_EQ(itemRow({"12", "x", "y"}), std::nullopt);     // three fields
  EXPECT_EQ(itemRow({"12a", "x", "y", "N"}), std::nullopt);  // letter after the digits
  // An empty id is refused, not read as zero.
  EXPECT_EQ(itemRow({"", "x", "y", "N"}), std::nullopt);
  // Numbers of any size stay whole.
  EXPECT_EQ(showValue(itemRow({"123456789012345678901234567890", "", "", "Big"})->id),
            "123456789012345678901234567890");
}

TEST(ItemRows, FullnessAndSpleen) {
  // The name is put in lower case here because itemRecords looks amounts up by the lower-case form
  // of the item name.
  EXPECT_EQ(amountRow({"Hot WINGS", "3"}), (AmountRow{"hot wings", BigInt(3)}));
  EXPECT_EQ(amountRow({"X", "007", "more"}), (AmountRow{"x", BigInt(7)}));
  EXPECT_EQ(amountRow({"only"}), std::nullopt);
  EXPECT_EQ(amountRow({"a", "3x"}), std::nullopt);
  // Lowering reaches beyond ASCII: U+00C9 becomes U+00E9.
  EXPECT_EQ(amountRow({"\u00C9CLAIR", "2"}), (AmountRow{"\u00E9clair", BigInt(2)}));
}

// The result has one record per item row, in the order of the items. An amount that is not found
// leaves its key out, so "Plain" has just a name and an id.
TEST(ItemRecords, KeysInOrderAndLookupWithoutCase) {
  std::vector<ItemRow> items = {{BigInt(1), "Hot Wings"}, {BigInt(2), "Spleen Thing"},
                                {BigInt(3), "Both"}, {BigInt(4), "Plain"}};
  std::vector<AmountRow> fullness = {{"hot wings", BigInt(3)}, {"hot wings", BigInt(9)},
                                     {"both", BigInt(1)}};
  std::vector<AmountRow> spleen = {{"spleen thing", BigInt(4)}, {"both", BigInt(2)}};
  std::vector<DataRecord> expected = {
      {{"name", "Hot Wings"}, {"id", "1"}, {"fullness", "3"}},  // the first row wins
      {{"name", "Spleen Thing"}, {"id", "2"}, {"spleen", "4"}},
      {{"name", "Both"}, {"id", "3"}, {"fullness", "1"}, {"spleen", "2"}},
      {{"name", "Plain"}, {"id", "4"}},
  };
  EXPECT_EQ(itemRecords(items, fullness, spleen), expected);
}

TEST(ItemRecords, CheckAndItsEightLines) {
  std::vector<DataRecord> good = {{{"name", "Orcish Frat House blueprints"}, {"id", "1"}}};
  EXPECT_TRUE(itemsCheckPasses(good));
  // Differs from the good list in letter case alone, so this pins an exact comparison of the name.
  std::vector<DataRecord> bad = {{{"name", "orcish frat house blueprints"}, {"id", "1"}}};
  EXPECT_FALSE(itemsCheckPasses(bad));
  // The records appear in their showValue form on one line, and the eighth line has no line feed
  // after it.
  EXPECT_EQ(itemsCheckErrorLines(bad),
            "  ---   \nError parsing item names!\n  ---   \n  1 items, data:\n"
            "      [[(\"name\",\"orcish frat house blueprints\"),(\"id\",\"1\")]]\n"
            "  ---   \nError parsing item names!\n  ---   ");
}

TEST(Recipes, Methods) {
  using R = std::optional<RecipeEntry>;
  // Ingredients are numbered from 1 by position, and the list is stored as printed text inside a
  // string value. That is why the quotes around lime and rum belong to the value.
  const DataRecord twoIngredients = {{"type", "cocktailcrafting"},
                                     {"ingredients", "[(1,\"lime\"),(2,\"rum\")]"}};
  EXPECT_EQ(recipeRow({"Drink", "ACOCK", "lime", "rum"}), R({"Drink", twoIngredients}));
  EXPECT_EQ(recipeRow({"Drink", "SCOCK", "lime", "rum"}), R({"Drink", twoIngredients}));
  // A crafting row without ingredients is still a recipe, with an empty list.
  EXPECT_EQ(recipeRow({"Drink", "MIX"}),
            R({"Drink", {{"type", "cocktailcrafting"}, {"ingredients", "[]"}}}));
  // A still takes exactly one ingredient, stored in printed form: olive "x" gains outer quotes and
  // a backslash before each inner quote. Two ingredients or none give no recipe, as the rows
  // further down show.
  EXPECT_EQ(recipeRow({"Oil", "BSTILL", "olive \"x\""}),
            R({"Oil", {{"type", "still"}, {"ingredient", "\"olive \\\"x\\\"\""}}}));
  EXPECT_EQ(recipeRow({"Oil", "MSTILL", "olive"}),
            R({"Oil", {{"type", "still"}, {"ingredient", "\"olive\""}}}));
  EXPECT_EQ(recipeRow({"Oil", "BSTILL", "a", "b"}), std::nullopt);
  EXPECT_EQ(recipeRow({"Oil", "MSTILL"}), std::nullopt);
  EXPECT_EQ(recipeRow({"Oil", "mix", "a"}), std::nullopt);  // case matters
  EXPECT_EQ(recipeRow({"Oil", "SMITH", "a"}), std::nullopt);
  EXPECT_EQ(recipeRow({"Oil"}), std::nullopt);
}

TEST(Recipes, PrintedForm) {
  std::vector<RecipeEntry> recipes = {*recipeRow({"Drink", "MIX", "lime", "rum"})};
  // The ingredients value is already printed text, so printing the recipe escapes its quotes a
  // second time. The reader has to undo just that outer layer to give back an equal list.
  EXPECT_EQ(showValue(recipes),
            "[(\"Drink\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\","
            "\"[(1,\\\"lime\\\"),(2,\\\"rum\\\")]\")])]");
  EXPECT_EQ(readRecipes(showValue(recipes)), recipes);
}

TEST(Semirares, PatternOnExampleLines) {
  const Text source =
      "  { \"All The Rave\", SEMIRARE },\n"
      "{\"Lunchboxing\",SEMIRARE}\n"
      "  { \"Not rare\", ITEM },\n"
      "  { \"Esc\\\"aped\", SEMIRARE },\n"
      "  { \"One\", SEMIRARE }, { \"Two\", SEMIRARE },\n"
      "SEMIRARE without braces\n";
  // The captured text is raw, so the backslash in Esc\"aped stays. The capture is also greedy
  // within a line: two entries on one line come back as a single string running from One to Two.
  EXPECT_EQ(parseSemirares(source),
            (std::vector<Text>{"All The Rave", "Lunchboxing", "Esc\\\"aped",
                               "One\", SEMIRARE }, { \"Two"}));
  EXPECT_TRUE(semiraresCheckPasses(parseSemirares(source)));
  // An error page in place of the source holds no entry, and the check must refuse the empty
  // result.
  EXPECT_FALSE(semiraresCheckPasses(parseSemirares("<html>404</html>")));
}

TEST(Semirares, PatternThatBeginsWithABraceMatches) {
  // The leading brace must count as a literal character, though regex syntaxes may read it as a
  // repeat count. The raw string needs its own delimiter because the pattern contains )" itself.
  // The result holds the captured group, not the whole match.
  auto matches = matchGroups(R"re({ *"(.*)", *SEMIRARE *})re", "x { \"A\", SEMIRARE } y");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0], std::vector<Text>{"A"});
}

TEST(ChoiceSpoilers, ListShapes) {
  const Text script =
      "before: 1:[\"x\",\"y\"],\n"
      "var advOptions = {\n"
      "  2:[],\n"
      "  3:[\"only\"],\n"
      "  004:[\"name\",\"a\",\"b\"],\n"
      "  5:['single','quoted'],\n"
      "  no match here\n"
      "  6:[\"n\",\"it's \\\"q\\\"\"],\n"
      "};\n"
      "  7:[\"after\",\"z\"],\n";
  // The first string of a list is the name of the choice and is dropped, so 3 keeps an empty
  // spoiler list while 2, with no string at all, gives no record. The number stays text, hence
  // "004". Entry 5 is skipped for its single quotes, and 1 and 7 lie outside the block.
  std::vector<DataRecord> expected = {
      {{"choice number", "3"}, {"spoilers", "[]"}},
      {{"choice number", "004"}, {"spoilers", "[\"a\",\"b\"]"}},
      {{"choice number", "6"}, {"spoilers", "[\"it's \\\"q\\\"\"]"}},
  };
  EXPECT_EQ(parseChoiceSpoilers(script), expected);
}

TEST(ChoiceSpoilers, BlockEdges) {
  EXPECT_TRUE(parseChoiceSpoilers("  1:[\"a\",\"b\"],\n").empty());           // no start line
  // Here the start line also holds the closing "};", so nothing on it is read. The next text never
  // closes its block, and its entry still counts.
  EXPECT_TRUE(parseChoiceSpoilers("var advOptions = {}; 1:[\"a\",\"b\"],\n").empty());
  // The start line itself is taken.
  EXPECT_EQ(parseChoiceSpoilers("var advOptions = { 9:[\"a\",\"b\"],\n").size(), 1u);
}

TEST(PulverizeGroups, GroupsAndWorthless) {
  const Text script =
      "var worthless = {\n 30:1,\n 31:1\n});\n"
      "var groupList = {\n 10:[0,1], 11:[1],\n 12:[0]\n});\n"
      "var groupNames = [\"Twinkly\", \"Worthless\", \"Empty\"];\n";
  // The first index in a groupList entry picks the group: 10:[0,1] goes to group 0, Twinkly, and
  // not to Worthless as well. The ids of the worthless block come after the 11 that groupList puts
  // there. A group without ids is still listed.
  std::vector<PulverizeGroup> expected = {
      {"Twinkly", {BigInt(10), BigInt(12)}},
      {"Worthless", {BigInt(11), BigInt(30), BigInt(31)}},
      {"Empty", {}},
  };
  EXPECT_EQ(parsePulverizeGroups(script), expected);
  EXPECT_EQ(showValue(expected),
            "[(\"Twinkly\",[10,12]),(\"Worthless\",[11,30,31]),(\"Empty\",[])]");
  EXPECT_EQ(readPulverizeGroups(showValue(expected)), expected);
}

TEST(PulverizeGroups, BlockEndsBeforeTheClosingLine) {
  // The line holding "});" is not part of the block, even the start line.
  const Text script =
      "var worthless = {30:1});\n"
      "var groupList = {\n 10:[0],\n 11:[0] });\n"
      "var groupNames = [\"Worthless\"];\n";
  // Item 30 shares its line with the closing mark and so does 11, which leaves 10 alone.
  EXPECT_EQ(parsePulverizeGroups(script),
            (std::vector<PulverizeGroup>{{"Worthless", {BigInt(10)}}}));
}

// No groupNames line and two of them both throw. The other two blocks may be absent, and the
// groups are then empty.
TEST(PulverizeGroups, GroupNamesLineMustBeUnique) {
  EXPECT_THROW(parsePulverizeGroups("<html>404</html>\n"), std::runtime_error);
  EXPECT_THROW(parsePulverizeGroups("var groupNames = [\"a\"];\nvar groupNames = [\"b\"];\n"),
               std::runtime_error);
  EXPECT_EQ(parsePulverizeGroups("var groupNames = [\"a\"];\n"),
            (std::vector<PulverizeGroup>{{"a", {}}}));
}

TEST(FaxbotList, Chunks) {
  std::vector<Text> lines = {"junk", "<monsterdata>", "a", "  <monsterdata>", "b",
                             "</monsterdata>", "between", "<monsterdata>", "c",
                             "</monsterdata>", "<monsterdata>", "unfinished"};
  // Lines are joined without line feeds, and a tag counts when it is the whole line: the indented
  // opening tag is ordinary content and does not restart the chunk. Text after the last closing
  // tag yields no chunk.
  EXPECT_EQ(monsterDataChunks(lines),
            (std::vector<Text>{"<monsterdata>a  <monsterdata>b</monsterdata>",
                               "<monsterdata>c</monsterdata>"}));
  // An opening tag drops what came before it; a closing one without it keeps it.
  EXPECT_EQ(monsterDataChunks({"x", "</monsterdata>"}), std::vector<Text>{"x</monsterdata>"});
  // The second argument is text already held when the first line arrives, so it leads the chunk.
  EXPECT_EQ(monsterDataChunks({"y", "</monsterdata>"}, {"held"}),
            std::vector<Text>{"heldy</monsterdata>"});
  // An indented closing tag does not close, so no chunk comes out.
  EXPECT_EQ(monsterDataChunks({" </monsterdata>"}), std::vector<Text>{});
}

TEST(FaxbotList, Records) {
  const Text xml =
      "<?xml?>\n<monsterlist>\n"
      "<monsterdata>\n"
      "<name>Ghost &amp; co</name>\n<actual_name>ghost</actual_name>\n"
      "<command>boo</command>\n<category>Spooky</category>\n"
      "</monsterdata>\n"
      "</monsterlist>\n";
  // The tags change places: actual_name becomes the name and name becomes the description.
  // Entities such as &amp; are left undecoded.
  std::vector<DataRecord> expected = {{{"name", "ghost"},
                                       {"command", "boo"},
                                       {"category", "Spooky"},
                                       {"description", "Ghost &amp; co"}}};
  EXPECT_EQ(parseFaxbotList(xml), expected);
}

TEST(FaxbotList, ChunkWithoutExactlyOneTagFails) {
  // The first chunk lacks three of the tags, and the next has name twice. Either one fails the
  // whole parse instead of being skipped.
  EXPECT_THROW(parseFaxbotList("<monsterdata>\n<name>a</name>\n</monsterdata>\n"), UserError);
  EXPECT_THROW(parseFaxbotList("<monsterdata>\n<name>a</name><name>b</name><actual_name>x"
                               "</actual_name><command>c</command><category>d</category>\n"
                               "</monsterdata>\n"),
               UserError);
}

TEST(CacheReaders, RecordsAndStringsRoundTrip) {
  std::vector<DataRecord> records = {{{"name", "caf\u00E9 \"x\""}, {"id", "1"}}};
  // A character outside ASCII prints as a decimal escape: U+00E9 is 233.
  EXPECT_EQ(showValue(records), "[[(\"name\",\"caf\\233 \\\"x\\\"\"),(\"id\",\"1\")]]");
  EXPECT_EQ(readRecords(showValue(records)), records);
  EXPECT_EQ(readStrings("[\"a\",\"b\"]"), (std::vector<Text>{"a", "b"}));
  // The reader wants the text to end with the list, so even a final line feed gives nullopt.
  EXPECT_EQ(readStrings("[\"a\"]\n"), std::nullopt);
  EXPECT_EQ(showValue(std::vector<Text>{}), "[]");
}

}  // namespace
}  // namespace zv

// Small data-source texts for the data-file tests: together they pass every
// check of a download run, and each one shows the shapes its parser keeps.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "HardcodedGameStuff/DataFiles.h"

namespace zv::test {

inline const Text kItemdescs =
    "# itemdescs header\n"
    "1\t100\tblueprints.gif\tOrcish Frat House blueprints\n"
    "0012\t200\tpunch.gif\tMonkey PUNCH\n";
inline const Text kFullness =
    "header line\n"
    "monkey punch\t3\tfood\n";
inline const Text kSpleenhit = "header line\n";
inline const Text kConcoctions =
    "header line\n"
    "Monkey PUNCH\tMIX\tlime\trum\n";
inline const Text kSemirareSource =
    "class Ledgerwright {\n"
    "  { \"All The Rave\", SEMIRARE },\n"
    "}\n";
inline const Text kSpoilerScript =
    "var advOptions = {\n"
    "  5:[\"Some choice\",\"fight\",\"flee\"],\n"
    "};\n";
inline const Text kPulverizeScript =
    "var worthless = {\n 30:1\n});\n"
    "var groupList = {\n 10:[0,1], 11:[1]\n});\n"
    "var groupNames = [\"Twinkly\", \"Worthless\"];\n";
inline const Text kFaxbotXml =
    "<faxbot>\n"
    "<monsterdata>\n"
    "<name>A knob goblin</name><actual_name>Knob Goblin</actual_name>\n"
    "<command>goblin</command><category>Goblins</category>\n"
    "</monsterdata>\n"
    "</faxbot>\n";

// The mirror name of each source (the same names the mirror path serves).
inline std::map<Text, Text> mirrorFiles() {
  return {
      {"itemdescs.txt", kItemdescs},
      {"fullness.txt", kFullness},
      {"spleenhit.txt", kSpleenhit},
      {"concoctions.txt", kConcoctions},
      {settings::kSemirareMirrorName, kSemirareSource},
      {settings::kChoiceSpoilerScript, kSpoilerScript},
      {settings::kPulverizeScript, kPulverizeScript},
      {settings::kFaxBotMirrorName, kFaxbotXml},
  };
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("zv-data-test-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The path with a trailing "/".
  Text str() const { return path_.string() + "/"; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Text readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeWholeFile(const std::filesystem::path& path, const Text& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace zv::test

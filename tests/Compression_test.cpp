// Compression of old detailed logs: which ascensions are compressed, the
// console lines, the pacing, and that no failure ever costs the log itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "GrV/Util.h"
#include "Logging/Compression.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string randomBytes(size_t n) {
  std::mt19937 generator(7);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

const CompressionPause kNoPause = [](CompressionPhase) {};

class CompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv-compress-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("ZORVANE_DIRECTORY", home_.c_str(), 1);
    dir_ = getDirectory("detailed log");
  }
  void TearDown() override {
    ::unsetenv("ZORVANE_DIRECTORY");
    fs::remove_all(home_);
  }

  std::string log(int ascension) const {
    return dir_ + "Zorvak-" + std::to_string(ascension) + "-detailed.txt";
  }
  void writeLog(int ascension, const std::string& bytes) const { writeBytes(log(ascension), bytes); }

  // Runs compressOldLogs and gives its console lines.
  std::string run(long long current, const CompressionPause& pause = kNoPause) {
    ::testing::internal::CaptureStdout();
    compressOldLogs("Zorvak", current, pause);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string home_;
  std::string dir_;
};

TEST_F(CompressionTest, TheFirstAscensionHasNothingToCompress) {
  writeLog(1, "line\n");
  EXPECT_EQ(run(1), "");
  EXPECT_EQ(run(0), "");
  EXPECT_TRUE(fs::exists(log(1)));
}

TEST_F(CompressionTest, CompressesEveryEarlierLogThatExistsInOrderAndSkipsTheRest) {
  writeLog(1, "first log\n");
  writeLog(3, "third log\n");
  writeLog(4, "current log\n");
  std::string console = run(4);
  EXPECT_EQ(console, "compressing " + log(1) + "\ncompressed " + log(1) +
                         "\ncompression ok, removing file " + log(1) + "\ncompressing " + log(3) +
                         "\ncompressed " + log(3) + "\ncompression ok, removing file " + log(3) +
                         "\n");
  EXPECT_FALSE(fs::exists(log(1)));
  EXPECT_FALSE(fs::exists(log(3)));
  EXPECT_EQ(bunzip2(readFileBytes(log(1) + ".bz2")), "first log\n");
  EXPECT_EQ(bunzip2(readFileBytes(log(3) + ".bz2")), "third log\n");
  EXPECT_TRUE(fs::exists(log(4)));
  EXPECT_FALSE(fs::exists(log(4) + ".bz2"));
  // Run again: only the ".bz2" files are left, so nothing is said.
  EXPECT_EQ(run(4), "");
}

TEST_F(CompressionTest, AnExistingCompressedFileLeavesBothFilesAlone) {
  writeLog(2, "log text\n");
  writeBytes(log(2) + ".bz2", "earlier attempt");
  EXPECT_EQ(run(3), "Error: \"" + log(2) + ".bz2\" already exists.\n");
  EXPECT_EQ(readFileBytes(log(2)), "log text\n");
  EXPECT_EQ(readFileBytes(log(2) + ".bz2"), "earlier attempt");
}

TEST_F(CompressionTest, AnEmptyLogBecomesAValidStreamAndIsRemoved) {
  writeLog(1, "");
  EXPECT_THAT(run(2), HasSubstr("compression ok, removing file " + log(1)));
  EXPECT_FALSE(fs::exists(log(1)));
  EXPECT_EQ(bunzip2(readFileBytes(log(1) + ".bz2")), "");
}

TEST_F(CompressionTest, ALogThatChangesDuringCompressionKeepsBothFiles) {
  writeLog(1, "before\n");
  auto appendOnce = [this, done = false](CompressionPhase phase) mutable {
    if (phase != CompressionPhase::Compressing || done) return;
    done = true;
    std::ofstream(log(1), std::ios::app) << "appended meanwhile\n";
  };
  std::string console = run(2, appendOnce);
  EXPECT_THAT(console, HasSubstr("Error: compressed file is different from the original.\n"));
  EXPECT_THAT(console, Not(HasSubstr("removing")));
  EXPECT_EQ(readFileBytes(log(1)), "before\nappended meanwhile\n");
  EXPECT_EQ(bunzip2(readFileBytes(log(1) + ".bz2")), "before\n");
}

TEST_F(CompressionTest, ADamagedReadBackEndsTheRunWithoutRemovingAnything) {
  const std::string original = randomBytes(100000);
  writeLog(1, original);
  writeLog(2, "second\n");
  auto truncateOnce = [this, done = false](CompressionPhase phase) mutable {
    if (phase != CompressionPhase::ReadingBack || done) return;
    done = true;
    fs::resize_file(log(1) + ".bz2", kCompressionChunkBytes);
  };
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(compressOldLogs("Zorvak", 3, truncateOnce), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFileBytes(log(1)), original);
  EXPECT_TRUE(fs::exists(log(1) + ".bz2"));
  // The run ended: the next ascension was not reached.
  EXPECT_TRUE(fs::exists(log(2)));
  EXPECT_FALSE(fs::exists(log(2) + ".bz2"));
}

TEST_F(CompressionTest, PausesAfterEveryChunkProducedAndReadBack) {
  writeLog(1, randomBytes(100000));  // incompressible: several chunks
  int compressing = 0, reading = 0;
  run(2, [&](CompressionPhase phase) {
    (phase == CompressionPhase::Compressing ? compressing : reading)++;
  });
  const auto size = fs::file_size(log(1) + ".bz2");
  const int chunks = static_cast<int>((size + kCompressionChunkBytes - 1) / kCompressionChunkBytes);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(compressing, chunks);
  EXPECT_EQ(reading, chunks);
}

TEST_F(CompressionTest, TheProgramsPauseIsATenthOfASecond) {
  writeLog(1, "small\n");  // one chunk each way
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  compressOldLogs("Zorvak", 2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(CompressionTest, ACharacterNameThatLeavesTheDirectoryIsRefused) {
  fs::create_directories(dir_ + "sub");
  writeBytes(dir_ + "sub/x-1-detailed.txt", "kept\n");
  EXPECT_THROW(compressOldLogs("sub/x", 2, kNoPause), UserError);
  EXPECT_TRUE(fs::exists(dir_ + "sub/x-1-detailed.txt"));
}

// The verification reads the log back piece by piece; every way the file can
// differ from the stream is a difference, and a damaged stream is a failure.
TEST_F(CompressionTest, TheVerificationComparesTheStreamWithTheFileOnDisk) {
  const std::string original = randomBytes(600000);  // several pieces of output
  writeLog(1, original);
  const std::string stream = bzip2File(log(1), kNoPause);
  std::string changed = original;
  changed[500000] ^= 1;
  struct Case {
    const char* name;
    std::string file;
    bool same;
  } cases[] = {
      {"the same bytes", original, true},
      {"one byte changed late", changed, false},
      {"the file is longer", original + "x", false},
      {"the file is shorter", original.substr(0, original.size() - 1), false},
      {"the file is empty", "", false},
  };
  for (const Case& c : cases) {
    writeLog(2, c.file);
    EXPECT_EQ(bunzip2Equals(stream, log(2)), c.same) << c.name;
  }
  writeLog(2, "different from the start");
  EXPECT_THROW(bunzip2Equals(stream.substr(0, stream.size() - 3), log(2)), std::runtime_error);
  EXPECT_THROW(bunzip2Equals(stream, log(5)), std::system_error);
}

TEST(Bunzip2Test, RefusesWhatIsNotExactlyOneStream) {
  const std::string stream = [] {
    char pattern[] = "/tmp/zv-bz-XXXXXX";
    int fd = ::mkstemp(pattern);
    ::close(fd);
    writeBytes(pattern, "payload");
    std::string bytes = bzip2File(pattern, kNoPause);
    fs::remove(pattern);
    return bytes;
  }();
  EXPECT_EQ(bunzip2(stream), "payload");
  EXPECT_THROW(bunzip2(""), std::runtime_error);
  EXPECT_THROW(bunzip2("not bzip2 at all"), std::runtime_error);
  EXPECT_THROW(bunzip2(stream.substr(0, stream.size() - 3)), std::runtime_error);
  EXPECT_THROW(bunzip2(stream + "trailing"), std::runtime_error);
}

}  // namespace
}  // namespace zv

// Compression of old detailed logs: which ascensions are compressed, the
// console lines, the pacing, and that no failure ever costs the log itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "GrV/Util.h"
#include "Logging/Compression.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Truncation lets a test reuse one path for several contents. The stream closes on return, so the
// bytes are in the file before the code under test opens it.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The fixed seed gives the same bytes on every run. Such bytes hardly compress, so the stream is
// about as long as the input, which is how tests get several chunks.
std::string randomBytes(size_t n) {
  std::mt19937 generator(7);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Keeps the tests from sleeping between chunks.
const CompressionPause kNoPause = [](CompressionPhase) {};

class CompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a modifiable array.
    char pattern[] = "/tmp/zv-compress-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("ZORVANE_DIRECTORY", home_.c_str(), 1);
    // Asked for only after the environment variable is set, so that the logs land in this test's
    // own directory.
    dir_ = getDirectory("detailed log");
  }
  void TearDown() override {
    ::unsetenv("ZORVANE_DIRECTORY");
    fs::remove_all(home_);
  }

  std::string log(int ascension) const {
    // The name is appended with no separator, so dir_ has to end in one.
    return dir_ + "Zorvak-" + std::to_string(ascension) + "-detailed.txt";
  }
  void writeLog(int ascension, const std::string& bytes) const { writeBytes(log(ascension), bytes); }

  // Runs compressOldLogs and gives its console lines.
  std::string run(long long current, const CompressionPause& pause = kNoPause) {
    ::testing::internal::CaptureStdout();
    // An exception here would skip the end of the capture, so tests that expect a throw call
    // compressOldLogs directly.
    compressOldLogs("Zorvak", current, pause);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string home_;
  std::string dir_;
};

TEST_F(CompressionTest, TheFirstAscensionHasNothingToCompress) {
  writeLog(1, "line\n");
  // With 1 as the current ascension there is no earlier one, and log 1 itself is still in use.
  EXPECT_EQ(run(1), "");
  EXPECT_EQ(run(0), "");
  EXPECT_TRUE(fs::exists(log(1)));
}

TEST_F(CompressionTest, CompressesEveryEarlierLogThatExistsInOrderAndSkipsTheRest) {
  // Ascension 2 has no log and 4 is the current one, so the expected output goes from 1 straight
  // to 3.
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

// A ".bz2" next to the log is what an earlier run left behind: the next run
// finishes the job, never refuses for ever, and never drops a line that only
// the ".bz2" holds.
TEST_F(CompressionTest, ACompressedFileAlreadyThereIsFinishedReplacedOrKept) {
  // Log 1 serves as a workbench: it is rewritten three times to get a stream of all 50000 bytes,
  // one of the first 20000 and one of unrelated text.
  const std::string logText = randomBytes(50000);
  writeLog(1, logText);
  const std::string whole = bzip2File(log(1), kNoPause);
  writeLog(1, logText.substr(0, 20000));
  const std::string ofTheStart = bzip2File(log(1), kNoPause);
  writeLog(1, "other lines\n");
  const std::string ofOtherLines = bzip2File(log(1), kNoPause);
  // Each run below covers ascensions 1 and 2, so a log 1 left here would be compressed too and add
  // its lines to the console.
  fs::remove(log(1));
  enum Outcome { Removed, Replaced, Kept };
  struct Case {
    const char* name;
    std::string existing;
    Outcome outcome;
  } cases[] = {
      {"the whole log, not yet removed", whole, Removed},
      {"a stream cut short", whole.substr(0, whole.size() / 2), Replaced},
      {"no stream at all", "earlier attempt", Replaced},
      {"a stream of the start of the log", ofTheStart, Replaced},
      {"a stream of other lines", ofOtherLines, Kept},
  };
  for (const Case& c : cases) {
    writeLog(2, logText);
    writeBytes(log(2) + ".bz2", c.existing);
    const std::string bz2 = log(2) + ".bz2";
    const std::string console = run(3);
    switch (c.outcome) {
      // No "compressing" line is expected: the stream already there is accepted as it is, and only
      // the removal of the log is left to do.
      case Removed:
        EXPECT_EQ(console, "compression ok, removing file " + log(2) + "\n") << c.name;
        break;
      case Replaced:
        EXPECT_EQ(console, "replacing \"" + bz2 + "\", which does not hold the whole log\ncompressing " +
                               log(2) + "\ncompressed " + log(2) + "\ncompression ok, removing file " +
                               log(2) + "\n")
            << c.name;
        break;
      // Neither file contains the other's lines, so both must stay byte for byte as they were.
      case Kept:
        EXPECT_EQ(console, "Error: \"" + bz2 + "\" already exists.\n") << c.name;
        break;
    }
    if (c.outcome == Kept) {
      EXPECT_EQ(readFileBytes(log(2)), logText) << c.name;
      EXPECT_EQ(readFileBytes(bz2), c.existing) << c.name;
    } else {
      // Removed and Replaced differ only in the console lines; both end with the log gone and its
      // full text in the stream.
      EXPECT_FALSE(fs::exists(log(2))) << c.name;
      EXPECT_EQ(bunzip2(readFileBytes(bz2)), logText) << c.name;
    }
    EXPECT_FALSE(fs::exists(bz2 + ".tmp")) << c.name;
    // Clears both files for the next case. Removing a log that is already gone is no error for
    // fs::remove.
    fs::remove(log(2));
    fs::remove(bz2);
  }
}

// A run cut short just before or just after the rename leaves the log whole
// and either no ".bz2" or a whole one; the next run finishes the job.
TEST_F(CompressionTest, ARunCutShortAroundTheRenameIsFinishedByTheNext) {
  const std::string logText = randomBytes(100000);
  struct Case {
    CompressionStep failAt;
    bool bz2Left;  // after the failure
  } cases[] = {{CompressionStep::Written, false}, {CompressionStep::Renamed, true}};
  for (const Case& c : cases) {
    const int step = static_cast<int>(c.failAt);
    writeLog(1, logText);
    const std::string bz2 = log(1) + ".bz2";
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(compressOldLogs("Zorvak", 2, kNoPause,
                                 [&](CompressionStep at) {
                                   if (at == c.failAt) throw std::runtime_error("cut short");
                                 }),
                 std::runtime_error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFileBytes(log(1)), logText) << step;
    EXPECT_EQ(fs::exists(bz2), c.bz2Left) << step;
    EXPECT_EQ(fs::exists(bz2 + ".tmp"), !c.bz2Left) << step;
    if (c.bz2Left) {
      EXPECT_EQ(bunzip2(readFileBytes(bz2)), logText) << step;
    }

    const std::string console = run(2);
    EXPECT_THAT(console, HasSubstr("compression ok, removing file " + log(1))) << step;
    EXPECT_THAT(console, Not(HasSubstr("Error"))) << step;
    EXPECT_FALSE(fs::exists(log(1))) << step;
    EXPECT_FALSE(fs::exists(bz2 + ".tmp")) << step;
    EXPECT_EQ(bunzip2(readFileBytes(bz2)), logText) << step;
    fs::remove(bz2);
  }
}

TEST_F(CompressionTest, TheCompressedFileIsReadableByItsOwnerOnly) {
  writeLog(1, "log\n");
  // With the mask at zero nothing is taken away from the mode the program asks for. Under a mask
  // such as 077 a file created with 0666 would come out as 0600 and the test would prove nothing.
  const mode_t saved = ::umask(0);
  run(2);
  ::umask(saved);
  struct stat info {};
  ASSERT_EQ(::stat((log(1) + ".bz2").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CompressionTest, AnEmptyLogBecomesAValidStreamAndIsRemoved) {
  writeLog(1, "");
  EXPECT_THAT(run(2), HasSubstr("compression ok, removing file " + log(1)));
  EXPECT_FALSE(fs::exists(log(1)));
  // An empty log still yields a real stream, unlike an empty ".bz2" file, which bunzip2 refuses.
  EXPECT_EQ(bunzip2(readFileBytes(log(1) + ".bz2")), "");
}

TEST_F(CompressionTest, ALogThatChangesDuringCompressionKeepsBothFiles) {
  writeLog(1, "before\n");
  // The callback is called for every chunk of both phases; the flag limits it to one append. By
  // the first Compressing pause the short log has been read, so the stream holds "before" alone
  // while the file has two lines.
  auto appendOnce = [this, done = false](CompressionPhase phase) mutable {
    if (phase != CompressionPhase::Compressing || done) return;
    done = true;
    std::ofstream(log(1), std::ios::app) << "appended meanwhile\n";
  };
  std::string console = run(2, appendOnce);
  EXPECT_THAT(console, HasSubstr("Error: compressed file is different from the original.\n"));
  EXPECT_THAT(console, Not(HasSubstr("removing")));
  EXPECT_EQ(readFileBytes(log(1)), "before\nappended meanwhile\n");
  // The stream is valid, only outdated. It stays beside the log, and nothing is removed.
  EXPECT_EQ(bunzip2(readFileBytes(log(1) + ".bz2")), "before\n");
}

TEST_F(CompressionTest, ADamagedReadBackEndsTheRunWithoutRemovingAnything) {
  const std::string original = randomBytes(100000);
  writeLog(1, original);
  writeLog(2, "second\n");
  // Cuts the ".bz2" to its first chunk while it is being read back. The 100000 random bytes need
  // more than one chunk, so the end of the stream is really lost. Unlike a clean stream with other
  // contents, which gives an error line, a broken one throws.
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
  // Log 2 would have been next, so its missing ".bz2" shows that the exception left the loop over
  // the ascensions.
  EXPECT_FALSE(fs::exists(log(2) + ".bz2"));
}

TEST_F(CompressionTest, PausesAfterEveryChunkProducedAndReadBack) {
  writeLog(1, randomBytes(100000));  // incompressible: several chunks
  int compressing = 0, reading = 0;
  run(2, [&](CompressionPhase phase) {
    (phase == CompressionPhase::Compressing ? compressing : reading)++;
  });
  const auto size = fs::file_size(log(1) + ".bz2");
  // Division rounded up, since a last partial chunk has its pause too. With a chunk size of C, a
  // file of 2C bytes gives 2 and one of 2C + 1 gives 3.
  const int chunks = static_cast<int>((size + kCompressionChunkBytes - 1) / kCompressionChunkBytes);
  EXPECT_GT(chunks, 1);
  // Exact equality also rules out an extra pause at the end of the data.
  EXPECT_EQ(compressing, chunks);
  EXPECT_EQ(reading, chunks);
}

TEST_F(CompressionTest, TheProgramsPauseIsATenthOfASecond) {
  writeLog(1, "small\n");  // one chunk each way
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  // Without a third argument the default pause applies. One chunk produced and one read back make
  // two pauses, so at least 200 ms; there is no upper bound, as a busy machine may take longer.
  compressOldLogs("Zorvak", 2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(CompressionTest, ACharacterNameThatLeavesTheDirectoryIsRefused) {
  fs::create_directories(dir_ + "sub");
  // This is the very file the name "sub/x" would lead to for ascension 1. Without the refusal it
  // would be found, compressed and removed.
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
  // Flipping one bit is certain to change the byte, and at offset 500000 of 600000 the difference
  // lies beyond the first pieces of output.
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
    // The stream is the same in every case; only the file it is compared with varies.
    writeLog(2, c.file);
    EXPECT_EQ(bunzip2Equals(stream, log(2)), c.same) << c.name;
  }
  // This file differs from the first byte on, yet the cut stream must still throw. An early
  // difference may therefore not end the decoding with a plain false, or the damage would go
  // unnoticed.
  writeLog(2, "different from the start");
  EXPECT_THROW(bunzip2Equals(stream.substr(0, stream.size() - 3), log(2)), std::runtime_error);
  // Log 5 was never written, so opening it fails.
  EXPECT_THROW(bunzip2Equals(stream, log(5)), std::system_error);
}

TEST(Bunzip2Test, RefusesWhatIsNotExactlyOneStream) {
  const std::string stream = [] {
    char pattern[] = "/tmp/zv-bz-XXXXXX";
    // bzip2File takes a path, so the payload needs a file. Only the name is wanted, and the
    // descriptor is closed at once.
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
  // The stream before the extra bytes is whole, so accepting it would silently ignore the rest of
  // the input.
  EXPECT_THROW(bunzip2(stream + "trailing"), std::runtime_error);
}

// The viewer decodes a ".bz2" file piece by piece: what it gets before a
// failure is the start of the log, and a file that is not exactly one
// stream always fails in the end.
TEST_F(CompressionTest, AFileIsDecodedPieceByPiece) {
  const std::string original = randomBytes(700000);
  writeLog(1, original);
  const std::string stream = bzip2File(log(1), kNoPause);
  struct Case {
    const char* name;
    std::string file;
    bool valid;
  } cases[] = {
      {"one whole stream", stream, true},
      {"cut short", stream.substr(0, stream.size() * 2 / 3), false},
      {"cut by a few bytes", stream.substr(0, stream.size() - 4), false},
      {"followed by other bytes", stream + "x", false},
      {"an empty file", "", false},
      {"no bzip2 at all", "plain text\n", false},
  };
  for (const Case& c : cases) {
    writeBytes(dir_ + "case.bz2", c.file);
    std::string decoded;
    size_t pieces = 0;
    auto decode = [&] {
      // Appending restores the text across calls, while the counter shows whether it really came
      // in more than one piece.
      bunzip2FileInto(dir_ + "case.bz2", [&](const char* data, size_t n) {
        decoded.append(data, n);
        ++pieces;
      });
    };
    if (c.valid) {
      decode();
      EXPECT_EQ(decoded, original) << c.name;
      EXPECT_GT(pieces, 1u) << c.name;
    } else {
      EXPECT_THROW(decode(), Bzip2Error) << c.name;
      // Checks that decoded is a prefix of the original. It may be empty, as for input that fails
      // at once, but one wrong or surplus byte makes the comparison fail.
      EXPECT_EQ(original.compare(0, decoded.size(), decoded), 0) << c.name;
    }
  }
  // A file that cannot be opened is reported as a system error, not as a decoding error.
  EXPECT_THROW(bunzip2FileInto(dir_ + "missing.bz2", [](const char*, size_t) {}), std::system_error);
}

}  // namespace
}  // namespace zv

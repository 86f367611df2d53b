// Compression of old detailed logs with libbz2. The compressed stream is built
// whole in memory, written under a temporary name, flushed to disk and only
// then renamed to ".bz2" (and the directory flushed), so the ".bz2" name only
// ever holds a whole stream. The uncompressed log is removed only after the
// ".bz2" file has been read back, decompressed and compared with a fresh read
// of the log (streamed, piece by piece): a log that changed, or a ".bz2" that
// came out wrong, keeps both files. A run cut short is finished by the next.
#include "Logging/Compression.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "GrV/Printed.h"
#include "GrV/Util.h"

namespace zv {

namespace {

constexpr int kBlockSize = 9;        // 900 000 bytes
constexpr int kWorkFactor = 0;       // the library's default
constexpr size_t kInputBlockBytes = 64 * 1024;

[[noreturn]] void throwFileError(const Text& what, const Text& path) {
  throw std::system_error(errno ? errno : EIO, std::generic_category(), what + " " + path);
}

bool fileExists(const Text& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Text bzipError(int code) {
  switch (code) {
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_DATA_ERROR: return "data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
    case BZ_PARAM_ERROR: return "parameter error";
    case BZ_SEQUENCE_ERROR: return "sequence error";
    default: return "error " + std::to_string(code);
  }
}

// Ends the stream on every path out of a compression or decompression.
struct CompressStream {
  bz_stream stream{};
  CompressStream() {
    int rc = BZ2_bzCompressInit(&stream, kBlockSize, 0, kWorkFactor);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compression: " + bzipError(rc));
  }
  ~CompressStream() { BZ2_bzCompressEnd(&stream); }
  CompressStream(const CompressStream&) = delete;
  CompressStream& operator=(const CompressStream&) = delete;
};

struct DecompressStream {
  bz_stream stream{};
  DecompressStream() {
    int rc = BZ2_bzDecompressInit(&stream, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 decompression: " + bzipError(rc));
  }
  ~DecompressStream() { BZ2_bzDecompressEnd(&stream); }
  DecompressStream(const DecompressStream&) = delete;
  DecompressStream& operator=(const DecompressStream&) = delete;
};

// Decodes one bzip2 stream, handing each piece of output to `sink` as it comes;
// throws std::runtime_error when `compressed` is not exactly one valid stream.
template <typename Sink>
void decompressInto(std::string_view compressed, Sink&& sink) {
  if (compressed.size() > 0xffffffffu) throw std::runtime_error("bzip2: stream too large");
  DecompressStream bz;
  std::vector<char> output(256 * 1024);
  bz.stream.next_in = const_cast<char*>(compressed.data());
  bz.stream.avail_in = static_cast<unsigned>(compressed.size());
  for (;;) {
    bz.stream.next_out = output.data();
    bz.stream.avail_out = static_cast<unsigned>(output.size());
    const int rc = BZ2_bzDecompress(&bz.stream);
    sink(static_cast<const char*>(output.data()), output.size() - bz.stream.avail_out);
    if (rc == BZ_STREAM_END) {
      if (bz.stream.avail_in != 0) throw Bzip2Error("bzip2: data after the end of the stream");
      return;
    }
    if (rc != BZ_OK) throw Bzip2Error("bzip2 decompression: " + bzipError(rc));
    // No progress with input left and room for output: the stream is cut short.
    if (bz.stream.avail_in == 0 && bz.stream.avail_out != 0) {
      throw Bzip2Error("bzip2 decompression: the stream ends early");
    }
  }
}

// Reads the whole file chunk by chunk, pausing after each chunk (the
// read-back of a ".bz2" file).
std::string readBack(const Text& path, const CompressionPause& pause) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwFileError("cannot open", path);
  std::string bytes;
  std::vector<char> chunk(kCompressionChunkBytes);
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = in.gcount();
    if (got > 0) {
      bytes.append(chunk.data(), static_cast<size_t>(got));
      pause(CompressionPhase::ReadingBack);
    }
    if (!in) {
      if (in.bad()) throwFileError("cannot read", path);
      break;
    }
  }
  return bytes;
}

// Writes the bytes to a new file at `path` (0600) and flushes it to disk.
void writeDurably(const Text& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throwFileError("cannot create", path);
  auto fail = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = saved;
    throwFileError(what, path);
  };
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    throwFileError("cannot close", path);
  }
}

// Flushes the directory holding `path`, so that a rename in it is on disk.
void syncDirectoryOf(const Text& path) {
  const size_t slash = path.rfind('/');
  const Text dir = slash == Text::npos ? Text(".") : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwFileError("cannot open", dir);
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) throwFileError("cannot flush", dir);
}

// How one bzip2 stream compares with the bytes of a file.
enum class StreamMatch { Same, StreamIsPrefix, Different };

// Compares the decoded stream with the file as bunzip2Equals does, telling
// apart a stream that holds only the start of the file.
StreamMatch compareBunzip2WithFile(std::string_view compressed, const Text& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwFileError("cannot open", path);
  bool same = true;
  std::vector<char> original;
  // Once a difference is found the rest of the stream is still decoded, so
  // that a damaged stream fails the same way whatever the file holds.
  decompressInto(compressed, [&](const char* data, size_t n) {
    if (!same || n == 0) return;
    original.resize(n);
    in.read(original.data(), static_cast<std::streamsize>(n));
    if (in.bad()) throwFileError("cannot read", path);
    if (static_cast<size_t>(in.gcount()) != n || std::memcmp(original.data(), data, n) != 0) {
      same = false;
    }
  });
  if (!same) return StreamMatch::Different;
  char extra = 0;
  in.read(&extra, 1);
  if (in.bad()) throwFileError("cannot read", path);
  return in.gcount() != 0 ? StreamMatch::StreamIsPrefix : StreamMatch::Same;
}

// An existing ".bz2" next to the log: what the next step may do with it.
enum class Existing { HoldsTheLog, Replace, Keep };

Existing judgeExisting(const Text& logPath, const Text& bz2Path, const CompressionPause& pause) {
  const std::string compressed = readBack(bz2Path, pause);
  try {
    switch (compareBunzip2WithFile(compressed, logPath)) {
      case StreamMatch::Same: return Existing::HoldsTheLog;
      // A run cut short, or lines added to the log since: the log holds all of it.
      case StreamMatch::StreamIsPrefix: return Existing::Replace;
      case StreamMatch::Different: return Existing::Keep;
    }
  } catch (const Bzip2Error&) {
    return Existing::Replace;  // cut short or damaged: nothing in it is lost
  }
  return Existing::Keep;
}

}  // namespace

void sleepCompressionPause(CompressionPhase) {
  std::this_thread::sleep_for(std::chrono::microseconds(100000));
}

std::string readFileBytes(const Text& path) {
  return readBack(path, [](CompressionPhase) {});
}

std::string bzip2File(const Text& path, const CompressionPause& pause) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwFileError("cannot open", path);
  CompressStream bz;
  std::string compressed;
  std::vector<char> input(kInputBlockBytes);
  std::vector<char> output(kCompressionChunkBytes);
  bz.stream.next_out = output.data();
  bz.stream.avail_out = static_cast<unsigned>(output.size());

  // Hands a full (or, at the end, the last) output chunk over, then pauses.
  auto takeChunk = [&] {
    size_t produced = output.size() - bz.stream.avail_out;
    compressed.append(output.data(), produced);
    bz.stream.next_out = output.data();
    bz.stream.avail_out = static_cast<unsigned>(output.size());
    pause(CompressionPhase::Compressing);
  };

  bool inputDone = false;
  for (;;) {
    if (bz.stream.avail_in == 0 && !inputDone) {
      in.read(input.data(), static_cast<std::streamsize>(input.size()));
      if (in.bad()) throwFileError("cannot read", path);
      bz.stream.next_in = input.data();
      bz.stream.avail_in = static_cast<unsigned>(in.gcount());
      inputDone = !in;
    }
    const int action = inputDone && bz.stream.avail_in == 0 ? BZ_FINISH : BZ_RUN;
    const int rc = BZ2_bzCompress(&bz.stream, action);
    if (rc == BZ_STREAM_END) {
      takeChunk();
      return compressed;
    }
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      throw std::runtime_error("bzip2 compression of " + path + ": " + bzipError(rc));
    }
    if (bz.stream.avail_out == 0) takeChunk();
  }
}

void bunzip2FileInto(const Text& path, const std::function<void(const char*, size_t)>& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwFileError("cannot open", path);
  DecompressStream bz;
  std::vector<char> input(kInputBlockBytes);
  std::vector<char> output(256 * 1024);
  bool fileDone = false;
  for (;;) {
    if (bz.stream.avail_in == 0 && !fileDone) {
      in.read(input.data(), static_cast<std::streamsize>(input.size()));
      if (in.bad()) throwFileError("cannot read", path);
      bz.stream.next_in = input.data();
      bz.stream.avail_in = static_cast<unsigned>(in.gcount());
      fileDone = !in;
    }
    bz.stream.next_out = output.data();
    bz.stream.avail_out = static_cast<unsigned>(output.size());
    const int rc = BZ2_bzDecompress(&bz.stream);
    const size_t produced = output.size() - bz.stream.avail_out;
    if (rc == BZ_STREAM_END) {
      if (produced > 0) sink(output.data(), produced);
      if (bz.stream.avail_in != 0 || (!fileDone && in.peek() != std::ifstream::traits_type::eof())) {
        throw Bzip2Error("bzip2: data after the end of the stream in " + path);
      }
      return;
    }
    if (rc != BZ_OK) throw Bzip2Error("bzip2 decompression of " + path + ": " + bzipError(rc));
    if (fileDone && bz.stream.avail_in == 0 && produced == 0) {
      throw Bzip2Error("bzip2 decompression of " + path + ": the stream ends early");
    }
    if (produced > 0) sink(output.data(), produced);
  }
}

std::string bunzip2(std::string_view compressed) {
  std::string bytes;
  decompressInto(compressed, [&](const char* data, size_t n) { bytes.append(data, n); });
  return bytes;
}

bool bunzip2Equals(std::string_view compressed, const Text& path) {
  return compareBunzip2WithFile(compressed, path) == StreamMatch::Same;
}

bool compressLogFile(const Text& logPath, const Text& bz2Path, const CompressionPause& pause,
                     const CompressionCheckpoint& checkpoint) {
  if (fileExists(bz2Path)) {
    switch (judgeExisting(logPath, bz2Path, pause)) {
      case Existing::HoldsTheLog:
        // An earlier run stopped between the rename and the removal.
        printLine("compression ok, removing file " + logPath);
        if (::unlink(logPath.c_str()) != 0) throwFileError("cannot remove", logPath);
        return true;
      case Existing::Keep:
        // It holds lines the log does not: neither file may go.
        printLine("Error: " + showValue(bz2Path) + " already exists.");
        return false;
      case Existing::Replace:
        printLine("replacing " + showValue(bz2Path) + ", which does not hold the whole log");
        break;
    }
  }
  printLine("compressing " + logPath);
  const std::string compressed = bzip2File(logPath, pause);
  const Text tempPath = bz2Path + ".tmp";
  writeDurably(tempPath, compressed);
  if (checkpoint) checkpoint(CompressionStep::Written);
  if (::rename(tempPath.c_str(), bz2Path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tempPath.c_str());
    errno = saved;
    throwFileError("cannot rename to " + bz2Path + ":", tempPath);
  }
  syncDirectoryOf(bz2Path);
  if (checkpoint) checkpoint(CompressionStep::Renamed);
  printLine("compressed " + logPath);

  // The log is read again from disk as the copy is decoded: neither it nor
  // the decoded copy is ever held whole in memory.
  if (!bunzip2Equals(readBack(bz2Path, pause), logPath)) {
    printLine("Error: compressed file is different from the original.");
    return false;
  }
  printLine("compression ok, removing file " + logPath);
  if (::unlink(logPath.c_str()) != 0) throwFileError("cannot remove", logPath);
  return true;
}

void compressOldLogs(const Text& character, long long currentAscension,
                     const CompressionPause& pause, const CompressionCheckpoint& checkpoint) {
  // The name comes from the game; it must not lead out of the log directory.
  if (character.find('/') != Text::npos || character.find('\0') != Text::npos) {
    throw UserError("compressOldLogs: unusable character name for a file name: " +
                    showValue(character));
  }
  // Two logins in quick succession start two runs; one at a time, so that no
  // run rewrites a ".bz2" file another run has already verified.
  static std::mutex runs;
  std::lock_guard<std::mutex> oneRun(runs);
  for (long long i = 1; i < currentAscension; ++i) {
    const Text logPath =
        getFilePath("detailed log", character + "-" + std::to_string(i) + "-detailed.txt");
    if (!fileExists(logPath)) continue;
    compressLogFile(logPath, logPath + ".bz2", pause, checkpoint);
  }
}

}  // namespace zv

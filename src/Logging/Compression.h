// Compression of the detailed logs of earlier ascensions: each one becomes a
// bzip2 file beside it, and the uncompressed log is removed only after the
// compressed file, read back and decompressed, equals it byte for byte. The
// run is paced (a pause after every chunk produced or read back) so that it
// never competes with page requests for the disk.
//
// compressOldLogs runs on a thread of its own, started at login; it touches
// only logs nothing else writes any more.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "GrV/UtilTypes.h"

namespace zv {

// The largest chunk of compressed output produced at a time, and of the read-back.
inline constexpr size_t kCompressionChunkBytes = 16376;

// Which half of one log's run a pause follows.
enum class CompressionPhase { Compressing, ReadingBack };

// Called after every chunk; the program sleeps 0.1 s. Tests replace it.
using CompressionPause = std::function<void(CompressionPhase)>;
void sleepCompressionPause(CompressionPhase phase);

// The points of one log's run where it may be cut short: the compressed
// stream is on disk under the temporary name (".bz2.tmp"), or it has been
// renamed to ".bz2" and the directory flushed. Tests make the run fail there;
// the program passes none.
enum class CompressionStep { Written, Renamed };
using CompressionCheckpoint = std::function<void(CompressionStep)>;

// A bzip2 stream that is cut short, damaged or followed by other bytes.
class Bzip2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For i = 1 .. currentAscension-1: compresses "<character>-<i>-detailed.txt"
// of the detailed-log directory into the same name + ".bz2", verifies and
// removes the uncompressed log (console lines for each step). Missing logs are
// skipped. A failing read, write or decompression is raised and ends the run;
// the uncompressed log is only removed after a successful check.
// Runs of the whole process take turns (a second run waits for the first).
void compressOldLogs(const Text& character, long long currentAscension,
                     const CompressionPause& pause = sleepCompressionPause,
                     const CompressionCheckpoint& checkpoint = {});

// One log: `logPath` exists, `bz2Path` is its compressed name. Gives true
// when the log was verified and removed. A ".bz2" already there is what a run
// cut short left: when it holds exactly the log, the log is removed; when it is
// no whole stream or holds only the start of the log, it is replaced (console
// line "replacing "<path>", which does not hold the whole log"); when it holds
// anything else, "Error: "<path>" already exists." and both files stay.
bool compressLogFile(const Text& logPath, const Text& bz2Path, const CompressionPause& pause,
                     const CompressionCheckpoint& checkpoint = {});

// One bzip2 stream (block size 9, default work factor) of the bytes of the
// file; `pause` after every output chunk of at most kCompressionChunkBytes.
std::string bzip2File(const Text& path, const CompressionPause& pause);

// The bytes of one bzip2 stream; throws Bzip2Error when `compressed` is not
// exactly one valid stream.
std::string bunzip2(std::string_view compressed);

// Decodes the one bzip2 stream in the file at `path`, reading it piece by
// piece and handing each piece of output to `sink` as it comes. Throws
// Bzip2Error when the file is not exactly one valid stream (after the output
// decoded so far has been handed over), std::system_error when it cannot be read.
void bunzip2FileInto(const Text& path, const std::function<void(const char*, size_t)>& sink);

// Whether the decoded stream equals the file at `path`, which is read piece by
// piece as the stream is decoded (neither is held whole in memory). Throws
// Bzip2Error when `compressed` is not exactly one valid stream (even when the
// bytes already differ), and std::system_error when the file cannot be read.
bool bunzip2Equals(std::string_view compressed, const Text& path);

// The whole file as bytes; throws std::system_error when it cannot be read.
std::string readFileBytes(const Text& path);

}  // namespace zv

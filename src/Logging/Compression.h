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

// For i = 1 .. currentAscension-1: compresses "<character>-<i>-detailed.txt"
// of the detailed-log directory into the same name + ".bz2", verifies and
// removes the uncompressed log (console lines for each step). Missing logs are
// skipped; an existing ".bz2" prints "Error: "<path>" already exists." and
// leaves both files. A failing read, write or decompression is raised and
// ends the run; the uncompressed log is only removed after a successful check.
// Runs of the whole process take turns (a second run waits for the first).
void compressOldLogs(const Text& character, long long currentAscension,
                     const CompressionPause& pause = sleepCompressionPause);

// The steps 3 to 10 for one log: `logPath` exists, `bz2Path` is its
// compressed name. Gives true when the log was verified and removed.
bool compressLogFile(const Text& logPath, const Text& bz2Path, const CompressionPause& pause);

// One bzip2 stream (block size 9, default work factor) of the bytes of the
// file; `pause` after every output chunk of at most kCompressionChunkBytes.
std::string bzip2File(const Text& path, const CompressionPause& pause);

// The bytes of one bzip2 stream; throws std::runtime_error when `compressed`
// is not exactly one valid stream.
std::string bunzip2(std::string_view compressed);

// True when the one bzip2 stream decodes to exactly the bytes of the file at
// `path`, which is read piece by piece as the stream is decoded (neither is
// held whole in memory). Throws std::runtime_error when `compressed` is not
// exactly one valid stream (even when the bytes already differ), and
// std::system_error when the file cannot be read.
bool bunzip2Equals(std::string_view compressed, const Text& path);

// The whole file as bytes; throws std::system_error when it cannot be read.
std::string readFileBytes(const Text& path);

}  // namespace zv

// Compiled hook scripts kept between runs: parsing a script costs more than the
// new Lua state it runs in, so a run loads the chunk's bytecode instead of its
// text when the file is unchanged. Only the compiled function is kept; every
// run still gets a new state of its own.
//
// An entry is keyed by the script's path, the file's stamp (GrV/FileStamp.h)
// and the locale's character set the text was encoded in. Whether the file
// changed is the stamp's rule alone: a different stamp is a different file,
// and bytecode is kept only for a settled stamp, so an edit within the file
// clock's tick is never mistaken for the file compiled before it.
//
// Thread-safe: the request worker and the chat worker run hooks side by side.
// The runtime owns one (ProgramParts::scriptChunks).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "GrV/FileStamp.h"
#include "GrV/UtilTypes.h"

namespace zv {

class ChunkCache {
 public:
  ChunkCache() = default;
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // The bytecode stored for `path` under exactly this stamp and character set,
  // or null.
  std::shared_ptr<const std::string> find(const Text& path, const FileStamp& stamp,
                                          const std::string& codeset) const;

  // Keeps `bytecode` as the chunk of `path` (replacing an older entry) when the
  // stamp is settled; otherwise forgets what was stored for the path.
  void store(const Text& path, const FileStamp& stamp, const std::string& codeset,
             std::string bytecode);

 private:
  struct Entry {
    FileStamp stamp;
    std::string codeset;
    std::shared_ptr<const std::string> bytecode;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Text, Entry> entries_;
};

}  // namespace zv

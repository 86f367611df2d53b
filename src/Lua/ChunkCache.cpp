// One entry per script path, under a mutex; the bytecode is shared out so a
// run holds no lock while Lua loads it.
#include "Lua/ChunkCache.h"

#include <utility>

namespace zv {

std::shared_ptr<const std::string> ChunkCache::find(const Text& path, const FileStamp& stamp,
                                                    const std::string& codeset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  const Entry& entry = it->second;
  if (entry.stamp != stamp || entry.codeset != codeset) return nullptr;
  return entry.bytecode;
}

void ChunkCache::store(const Text& path, const FileStamp& stamp, const std::string& codeset,
                       std::string bytecode) {
  const bool keep = settled(stamp);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!keep) {
    entries_.erase(path);
    return;
  }
  entries_[path] = Entry{stamp, codeset, std::make_shared<const std::string>(std::move(bytecode))};
}

}  // namespace zv

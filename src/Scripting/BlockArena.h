// The block arena of one Lua state: its small blocks come from pages of its
// own and go back with them when the state is closed. Used by the binding's
// allocator (LuaModded.cpp); one thread at a time, as the state itself.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace zv::lua {

// The small blocks of one state (most of what a fresh state with its libraries
// is made of) come from pages of its own, with a free list per size class, and
// go back with the pages when the state is closed; larger blocks are the C
// library's. Lua passes the old size of every block it frees or resizes, which
// tells which kind a block is.
class BlockArena {
 public:
  static constexpr size_t kGrain = 16;  // also the alignment of every block
  static constexpr size_t kMaxSmall = 512;
  static bool isSmall(size_t size) { return size <= kMaxSmall; }

  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() {
    for (void* page : pages_) std::free(page);
  }

  void* take(size_t size) {
    const size_t cls = classOf(size);
    if (FreeBlock* block = free_[cls]) {
      free_[cls] = block->next;
      return block;
    }
    const size_t bytes = (cls + 1) * kGrain;
    if (static_cast<size_t>(end_ - cursor_) < bytes) {
      void* page = std::malloc(kPageSize);
      if (page == nullptr) return nullptr;
      pages_.push_back(page);
      cursor_ = static_cast<char*>(page);
      end_ = cursor_ + kPageSize;
    }
    void* block = cursor_;
    cursor_ += bytes;
    return block;
  }
  void give(void* block, size_t size) {
    const size_t cls = classOf(size);
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = free_[cls];
    free_[cls] = freed;
  }
  static bool sameClass(size_t a, size_t b) { return classOf(a) == classOf(b); }

 private:
  static constexpr size_t kPageSize = 32 * 1024;
  static size_t classOf(size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }
  struct FreeBlock {
    FreeBlock* next;
  };
  FreeBlock* free_[kMaxSmall / kGrain] = {};
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::vector<void*> pages_;
};

}  // namespace zv::lua

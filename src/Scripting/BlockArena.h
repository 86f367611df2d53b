// The block arenas of Lua states: the small blocks of an ordinary state come
// from pages of its own and go back with them when the state is closed; a
// state kept in a region of its own takes its blocks from there. Used by the
// binding's allocator (StateMemory.cpp); one thread at a time, as the state.
#pragma once

#include <cstddef>
#include <cstdint>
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
  static size_t classOf(size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }
  static constexpr size_t kClasses = kMaxSmall / kGrain;
  struct FreeBlock {
    FreeBlock* next;
  };

 private:
  static constexpr size_t kPageSize = 32 * 1024;
  FreeBlock* free_[kClasses] = {};
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::vector<void*> pages_;
};

// The blocks of a state kept in a region of its own, a fixed range of
// addresses: small blocks as in BlockArena, with free lists, and larger ones
// on request, while the region has room. Nothing outside the region's bytes
// and this arena refers to a block, so a copy of both, put back at the same
// address, is the same arena again. Larger blocks given back stay where they
// are until the region is used anew.
class RegionArena {
 public:
  RegionArena() = default;
  RegionArena(char* base, size_t capacity) : base_(base), end_(base + capacity), cursor_(base) {}

  bool holds(const void* block) const {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    return at >= reinterpret_cast<std::uintptr_t>(base_) && at < reinterpret_cast<std::uintptr_t>(end_);
  }
  // Null when the region has no room left for it.
  void* take(size_t size) {
    const bool small = BlockArena::isSmall(size);
    const size_t cls = small ? BlockArena::classOf(size) : 0;
    if (small && free_[cls] != nullptr) {
      BlockArena::FreeBlock* block = free_[cls];
      free_[cls] = block->next;
      return block;
    }
    const size_t bytes = small ? (cls + 1) * BlockArena::kGrain
                               : (size + BlockArena::kGrain - 1) / BlockArena::kGrain * BlockArena::kGrain;
    if (static_cast<size_t>(end_ - cursor_) < bytes) return nullptr;
    void* block = cursor_;
    cursor_ += bytes;
    return block;
  }
  void give(void* block, size_t size) {
    if (!BlockArena::isSmall(size)) return;
    const size_t cls = BlockArena::classOf(size);
    auto* freed = static_cast<BlockArena::FreeBlock*>(block);
    freed->next = free_[cls];
    free_[cls] = freed;
  }
  // The bytes from the start of the region that hold every block taken so far.
  size_t extent() const { return static_cast<size_t>(cursor_ - base_); }

 private:
  BlockArena::FreeBlock* free_[BlockArena::kClasses] = {};
  char* base_ = nullptr;
  char* end_ = nullptr;
  char* cursor_ = nullptr;
};

}  // namespace zv::lua

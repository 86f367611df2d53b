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

// Free small blocks by size class, sixteen bytes apart; the list runs
// through the blocks themselves. Trivially copyable.
class FreeLists {
 public:
  static constexpr size_t kGrain = 16;  // also the alignment of every block
  static constexpr size_t kMaxSmall = 512;
  static constexpr size_t kClasses = kMaxSmall / kGrain;
  static bool isSmall(size_t size) { return size <= kMaxSmall; }
  static size_t classOf(size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }
  static size_t bytesOf(size_t size) { return (classOf(size) + 1) * kGrain; }

  // A free block of the size's class, or null.
  void* pop(size_t size) {
    const size_t cls = classOf(size);
    FreeBlock* block = heads_[cls];
    if (block != nullptr) heads_[cls] = block->next;
    return block;
  }
  void push(void* block, size_t size) {
    const size_t cls = classOf(size);
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = heads_[cls];
    heads_[cls] = freed;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  FreeBlock* heads_[kClasses] = {};
};

// The small blocks of one state (most of what a fresh state with its libraries
// is made of) come from pages of its own, with a free list per size class, and
// go back with the pages when the state is closed; larger blocks are the C
// library's. Lua passes the old size of every block it frees or resizes, which
// tells which kind a block is.
class BlockArena {
 public:
  static bool isSmall(size_t size) { return FreeLists::isSmall(size); }

  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() {
    for (void* page : pages_) std::free(page);
  }

  void* take(size_t size) {
    if (void* block = free_.pop(size)) return block;
    const size_t bytes = FreeLists::bytesOf(size);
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
  void give(void* block, size_t size) { free_.push(block, size); }
  static bool sameClass(size_t a, size_t b) { return FreeLists::classOf(a) == FreeLists::classOf(b); }

 private:
  static constexpr size_t kPageSize = 32 * 1024;
  FreeLists free_;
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
    const bool small = FreeLists::isSmall(size);
    if (small) {
      if (void* block = free_.pop(size)) return block;
    }
    const size_t bytes = small ? FreeLists::bytesOf(size)
                               : (size + FreeLists::kGrain - 1) / FreeLists::kGrain * FreeLists::kGrain;
    if (static_cast<size_t>(end_ - cursor_) < bytes) return nullptr;
    void* block = cursor_;
    cursor_ += bytes;
    return block;
  }
  void give(void* block, size_t size) {
    if (FreeLists::isSmall(size)) free_.push(block, size);
  }
  // The bytes from the start of the region that hold every block taken so far.
  size_t extent() const { return static_cast<size_t>(cursor_ - base_); }

 private:
  FreeLists free_;
  char* base_ = nullptr;
  char* end_ = nullptr;
  char* cursor_ = nullptr;
};

}  // namespace zv::lua

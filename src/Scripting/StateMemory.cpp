// Where the blocks of the binding's Lua states live.
//
// An ordinary state takes its small blocks from pages of its own (BlockArena)
// and larger ones from the C library. A prepared state (newpreparedstate) is
// made in a region: a fixed range of addresses that holds one state at a time.
// While it is filled, all its blocks come from the region, so once it is
// filled the region's first bytes and the binding's data are the whole state.
// Those are kept as the region's image. The next state prepared the same way
// in that region is the image copied back: every pointer in it is right again
// because the addresses are the same. Only two things outside refer to the
// binding's data, and both are set anew: the allocator's user data and the
// owner in each native function's userdata. Filling costs about fifty times
// what the copy does.
//
// A state copied from an image is as fresh as one filled anew: it has never
// run anything. While it runs, its small blocks come from the region while
// there is room, larger ones from the C library, on a list of the state's.
// When closing would run no finalizer that does more than give memory back,
// the state is simply dropped: the C library's blocks are freed from that
// list and the region is left for the next copy. Otherwise lua_close runs as
// for any state and gives the C library's blocks back itself.
#include "Scripting/StateMemory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "Settings.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zv::lua {

namespace detail {

struct Region {
  char* base = nullptr;
  bool inUse = false;  // a state lives here (or is being made or closed)
  // The image of a state just filled by `prepare`: the region's first
  // `imageBytes` bytes, its lua_State and the binding's data then. `hasImage`
  // and `prepare` change under the pool's mutex; the rest only while in use.
  bool hasImage = false;
  Prepare prepare = nullptr;
  lua_State* state = nullptr;
  std::unique_ptr<char[]> image;
  size_t imageCapacity = 0;
  size_t imageBytes = 0;
  StateFields imageData;
};

namespace {

// A filled state takes about 40 KB; the rest is room for its small blocks
// while it runs. Addresses are reserved, pages come as they are touched.
constexpr size_t kRegionBytes = 256 * 1024;
// Enough for every ready state, the hooks running and those waiting to be
// closed; beyond that, prepared states are ordinary ones.
constexpr size_t kMostRegions = 128;

struct Regions {
  std::mutex mutex;
  std::vector<std::unique_ptr<Region>> all;
};
// Lives as long as the process: states may still be closed at exit.
Regions& regions() {
  static auto* pool = new Regions();
  return *pool;
}

}  // namespace

// The header of a block a state in a region has from the C library: the
// state's list of them, so that dropping the state frees them all. Sixteen
// bytes, so the block keeps the C library's alignment.
struct LibraryBlock {
  LibraryBlock* prev;
  LibraryBlock* next;
};

namespace {

static_assert(sizeof(LibraryBlock) == 16);

void* takeLibraryBlock(StateData* data, size_t size) {
  auto* block = static_cast<LibraryBlock*>(std::malloc(size + sizeof(LibraryBlock)));
  if (block == nullptr) return nullptr;
  block->prev = nullptr;
  block->next = data->libraryBlocks;
  if (block->next != nullptr) block->next->prev = block;
  data->libraryBlocks = block;
  return block + 1;
}

void releaseLibraryBlock(StateData* data, void* ptr) {
  LibraryBlock* block = static_cast<LibraryBlock*>(ptr) - 1;
  if (block->prev != nullptr)
    block->prev->next = block->next;
  else
    data->libraryBlocks = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
  std::free(block);
}

void* resizeLibraryBlock(StateData* data, void* ptr, size_t nsize) {
  LibraryBlock* block = static_cast<LibraryBlock*>(ptr) - 1;
  LibraryBlock* prev = block->prev;
  LibraryBlock* next = block->next;
  auto* moved = static_cast<LibraryBlock*>(std::realloc(block, nsize + sizeof(LibraryBlock)));
  if (moved == nullptr) return nullptr;  // the old block stays, linked
  if (prev != nullptr)
    prev->next = moved;
  else
    data->libraryBlocks = moved;
  if (next != nullptr) next->prev = moved;
  return moved + 1;
}

void* takeBlock(StateData* data, size_t size) {
  if (data->home != nullptr) {
    if (data->building || BlockArena::isSmall(size)) {
      if (void* block = data->regionArena.take(size)) return block;
      if (data->building) data->outside = true;
    }
    return takeLibraryBlock(data, size);
  }
  return BlockArena::isSmall(size) ? data->arena.take(size) : std::malloc(size);
}

void releaseBlock(StateData* data, void* ptr, size_t size) {
  if (data->home != nullptr) {
    if (!data->regionArena.holds(ptr))
      releaseLibraryBlock(data, ptr);
    else if (!data->closing)
      data->regionArena.give(ptr, size);
    return;
  }
  if (BlockArena::isSmall(size))
    data->arena.give(ptr, size);
  else
    std::free(ptr);
}

// Whether the block is the C library's rather than an arena's.
bool fromLibrary(const StateData* data, const void* ptr, size_t size) {
  return data->home != nullptr ? !data->regionArena.holds(ptr) : !BlockArena::isSmall(size);
}

void* resizeBlock(StateData* data, void* ptr, size_t osize, size_t nsize) {
  const bool library = fromLibrary(data, ptr, osize);
  if (!library && BlockArena::isSmall(osize) && BlockArena::isSmall(nsize) &&
      BlockArena::sameClass(osize, nsize))
    return ptr;
  const bool staysLibrary = !BlockArena::isSmall(nsize) && !data->building;
  if (library && staysLibrary)
    return data->home != nullptr ? resizeLibraryBlock(data, ptr, nsize) : std::realloc(ptr, nsize);
  void* block = takeBlock(data, nsize);
  if (block != nullptr) {
    std::memcpy(block, ptr, osize < nsize ? osize : nsize);
    releaseBlock(data, ptr, osize);
  }
  return block;
}

void releaseRegion(Region* region) {
  std::lock_guard<std::mutex> lock(regions().mutex);
  region->inUse = false;
}

// A free region for a state filled by `prepare`, now in use: one holding the
// image of such a state (`fromImage`), else one without an image, a new one,
// or one whose image is dropped. Null when none is free and no more may be made.
Region* takeRegion(Prepare prepare, bool& fromImage) {
  Regions& pool = regions();
  std::lock_guard<std::mutex> lock(pool.mutex);
  Region* blank = nullptr;
  Region* other = nullptr;
  for (const auto& region : pool.all) {
    if (region->inUse) continue;
    if (region->hasImage && region->prepare == prepare) {
      region->inUse = true;
      fromImage = true;
      return region.get();
    }
    if (!region->hasImage && blank == nullptr) blank = region.get();
    if (region->hasImage && other == nullptr) other = region.get();
  }
  Region* chosen = blank;
  if (chosen == nullptr && pool.all.size() < kMostRegions) {
    void* base = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base != MAP_FAILED) {
#if defined(__SANITIZE_ADDRESS__)
      // What the states here point to is reachable, not leaked.
      __lsan_register_root_region(base, kRegionBytes);
#endif
      try {
        auto region = std::make_unique<Region>();
        region->base = static_cast<char*>(base);
        pool.all.push_back(std::move(region));
        chosen = pool.all.back().get();
      } catch (const std::bad_alloc&) {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_unregister_root_region(base, kRegionBytes);
#endif
        ::munmap(base, kRegionBytes);
      }
    }
  }
  if (chosen == nullptr) chosen = other;
  if (chosen == nullptr) return nullptr;
  chosen->inUse = true;
  chosen->hasImage = false;
  fromImage = false;
  return chosen;
}

// A new state in the region, every block of it from there while it is filled.
lua_State* newstateIn(Region& region) {
  auto data = std::make_unique<StateData>();
  data->limit = static_cast<size_t>(settings::kLuaMemoryLimit);
  data->home = &region;
  data->regionArena = RegionArena(region.base, kRegionBytes);
  data->building = true;
  lua_State* L = lua_newstate(allocate, data.get());
  if (L == nullptr) {
    releaseRegion(&region);
    throw std::runtime_error("cannot create a Lua state (out of memory)");
  }
  lua_atpanic(L, panic);
  data.release();
  return L;
}

// Keeps the filled state as the region's image, unless part of it lies outside.
void keepImage(Region& region, lua_State* L, Prepare prepare) {
  StateData* data = findStateData(L);
  data->building = false;
  if (data->outside) return;
  const size_t bytes = data->regionArena.extent();
  if (region.imageCapacity < bytes) {
    region.image.reset(new (std::nothrow) char[bytes]);
    region.imageCapacity = region.image ? bytes : 0;
    if (!region.image) return;
  }
  std::memcpy(region.image.get(), region.base, bytes);
  try {
    region.imageData = *data;
  } catch (const std::bad_alloc&) {
    return;
  }
  region.imageBytes = bytes;
  region.state = L;
  std::lock_guard<std::mutex> lock(regions().mutex);
  region.prepare = prepare;
  region.hasImage = true;
}

// The state of the region's image, made again.
lua_State* restoreImage(Region& region) {
  std::unique_ptr<StateData> data;
  try {
    data = std::make_unique<StateData>();
    static_cast<StateFields&>(*data) = region.imageData;
  } catch (const std::bad_alloc&) {
    releaseRegion(&region);
    throw std::runtime_error("cannot create a Lua state (out of memory)");
  }
  std::memcpy(region.base, region.image.get(), region.imageBytes);
  for (const StateFields::Function& function : data->functions)
    if (function.block != nullptr) static_cast<FunctionBlock*>(function.block)->owner = data.get();
  lua_setallocf(region.state, allocate, data.get());
  data.release();
  return region.state;
}

}  // namespace

void* allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* data = static_cast<StateData*>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) releaseBlock(data, ptr, osize);
    data->used -= osize;
    return nullptr;
  }
  if (data->enforce && data->limit != 0 && nsize > osize &&
      data->used - osize + nsize > data->limit)
    return nullptr;
  void* block = ptr == nullptr ? takeBlock(data, nsize) : resizeBlock(data, ptr, osize, nsize);
  if (block != nullptr) data->used = data->used - osize + nsize;
  return block;
}

int panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
               message != nullptr ? message : "?");
  return 0;
}

StateData* findStateData(lua_State* L) {
  void* ud = nullptr;
  lua_Alloc f = lua_getallocf(L, &ud);
  return f == allocate ? static_cast<StateData*>(ud) : nullptr;
}

void endStateData(StateData* data) {
  Region* home = data->home;
  delete data;
  if (home != nullptr) releaseRegion(home);
}

void dropState(StateData* data) {
  while (LibraryBlock* block = data->libraryBlocks) {
    data->libraryBlocks = block->next;
    std::free(block);
  }
  endStateData(data);
}

}  // namespace detail

LuaState newpreparedstate(Prepare prepare) {
  bool fromImage = false;
  detail::Region* region = detail::takeRegion(prepare, fromImage);
  if (region != nullptr && fromImage) return detail::restoreImage(*region);
  LuaState L = region != nullptr ? detail::newstateIn(*region) : newstate();
  try {
    pausecollector(L);
    openlibs(L);
    if (prepare != nullptr) prepare(L);
    fullcollect(L);
  } catch (...) {
    close(L);
    throw;
  }
  if (region != nullptr) detail::keepImage(*region, L, prepare);
  return L;
}

}  // namespace zv::lua

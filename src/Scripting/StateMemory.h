// The memory of the binding's Lua states and the data it keeps with each:
// the allocator every state is made with, and regions that let a state be
// made again by copying the bytes of one made the same way before.
// Internal to the binding (LuaModded.cpp, StateMemory.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "Scripting/BlockArena.h"
#include "Scripting/LuaModded.h"

namespace zv::lua::detail {

constexpr const char* kFunctionMetatableName = "zorvane.native_function";

using Handle = std::shared_ptr<RawFunction>;

struct Region;
struct LibraryBlock;

// Per-state data, kept as the allocator's user data. Everything but the block
// arena is copied with a state's image.
struct StateFields {
  size_t used = 0;
  size_t limit = 0;
  bool enforce = false;  // the limit applies only while Lua code runs
  // The collector as the script and the runner left it (see LuaModded.cpp).
  bool collectorStopped = false;
  int nativeDepth = 0;       // callbacks running in this state
  bool hookProbeRan = false;  // set by the probe hook of hooksAllowed
  const void* runContext = nullptr;
  // Whether the script gave a userdata a metatable (so maybe a finalizer of
  // its own), and the shared userdata metatables as the libraries and the
  // binding made them (see closeRunsNoScript).
  bool closeRunsScriptWork = false;
  // Whether the script may hold a file it opened (io.open and the like).
  bool filesOpened = false;
  struct KnownMetatable {
    const char* name;
    const void* table = nullptr;
    lua_CFunction gc = nullptr;
  };
  KnownMetatable knownMetatables[3] = {{"FILE*"}, {"_LOADLIB"}, {kFunctionMetatableName}};
  // The native functions pushed, by the index their userdata block holds;
  // `block` is null once released. Close releases what is left.
  struct Function {
    void* block;
    Handle handle;
  };
  std::vector<Function> functions;
  // A state kept in a region: the region, and its blocks there. `building`
  // while it is filled (every block then comes from the region if it can),
  // `outside` once a block of the filling did not, `closing` while lua_close
  // frees it all (the region's blocks are then left as they are).
  Region* home = nullptr;
  RegionArena regionArena;
  // Its blocks from the C library, linked through a header (LibraryBlock).
  LibraryBlock* libraryBlocks = nullptr;
  bool building = false;
  bool outside = false;
  bool closing = false;
};

struct StateData : StateFields {
  BlockArena arena;  // the small blocks of an ordinary state
};

// The userdata of a native function: its state and its slot there.
struct FunctionBlock {
  const StateData* owner;
  size_t index;
};

// Lua's allocator for every state the binding makes; `ud` is its StateData.
void* allocate(void* ud, void* ptr, size_t osize, size_t nsize);

// Lua's panic function for every state the binding makes: reports, and lets
// Lua end the process.
int panic(lua_State* L);

// The state's data, or null for a state this binding did not make.
StateData* findStateData(lua_State* L);

// After lua_close: the state's data goes, and its region (if any) is free for
// the next state.
void endStateData(StateData* data);

// Ends a state kept in a region without lua_close, for a state whose close
// would only give memory back: its blocks from the C library are freed, its
// data goes and its region is free for the next state.
void dropState(StateData* data);

}  // namespace zv::lua::detail

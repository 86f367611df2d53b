// Lua states with the standard libraries open and nothing else in them, made
// ahead of need on a worker thread: making one costs about as much as a short
// hook run, and four hooks run per page on the request worker. A state made
// ahead has never run anything, so a hook that gets one gets a fresh state as
// surely as if it had made it itself.
#pragma once

#include "Scripting/LuaModded.h"

namespace zv::freshstates {

// States kept ready.
inline constexpr size_t kReadyStates = 8;

// A state with the standard libraries open: one made ahead when one is ready,
// else made now. Either way a replacement is then made in the background. The
// caller owns the state and closes it (lua::close). Throws std::runtime_error
// when no state can be made. Any thread.
lua::LuaState take();

}  // namespace zv::freshstates

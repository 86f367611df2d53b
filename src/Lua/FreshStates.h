// Lua states with the standard libraries open, made ahead of need on a worker
// thread (most as copies of an image, see lua::newpreparedstate), so that
// neither making nor closing one is on the request worker, which runs four
// hooks per page. A state made ahead has never run
// anything, so a hook that gets one gets a fresh state as surely as if it had
// made it itself. A recipe may fill a state further before it is handed out
// (the functions and handler of one hook kind), also ahead of need; and a
// state done with is closed behind, off the caller's thread when that is safe.
#pragma once

#include "Scripting/LuaModded.h"

namespace zv::freshstates {

// States kept ready per recipe.
inline constexpr size_t kReadyStates = 8;

// Fills a state whose libraries are open; runs on the worker thread or on the
// taker's. It may throw (the state is then closed and not handed out). It must
// leave nothing that depends on the run that will get the state.
using Recipe = lua::Prepare;

// A state with the standard libraries open, filled by `recipe` (none: nothing
// else in it), just after a full collection: one made ahead when one is
// ready, else made now. Either way a
// replacement is then made in the background. The caller owns the state and
// closes it (lua::close). Throws std::runtime_error when no state can be made,
// and what the recipe throws when it fails now. Any thread.
lua::LuaState take(Recipe recipe = nullptr);

// Closes a state the caller is done with. When closing runs nothing of its
// script's (lua::closeRunsNoScript), the state goes to a worker thread to be
// closed there: its run context is cleared first, and the process's output
// streams are flushed, so a file the script wrote and left open holds its data
// now as it would after a close here. Otherwise, or when many states already
// wait, it is closed now. The caller must not touch the state afterwards.
void giveBack(lua::LuaState L);

// Waits until every state given back so far is closed (for tests and exit).
void waitForClosing();

}  // namespace zv::freshstates

// The script runner: one user script run for one hook call, in a new Lua
// state with the standard libraries, the script functions of the hook's kind,
// the hook's variables as global strings and a message handler that keeps
// Lua's traceback. Whatever the outcome, the state is closed on the calling
// thread before the run returns, so every __gc the script left runs inside
// the run, with its request context still valid.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "GrV/UtilTypes.h"
#include "Lua/Hooks.h"
#include "Scripting/LuaModded.h"

namespace zv {

// The values a chunk returned, in order: strings and numbers as their text,
// every other value absent.
using LuaResults = std::vector<std::optional<Text>>;
// Success with the results, or failure with (message, traceback).
using LuaOutcome = std::variant<LuaResults, ScriptFailure>;
// Global string variables, set in list order (a later name overwrites). The
// values are views, so a page text reaches Lua without a copy of its own: what
// they view must outlive the run_lua_code call.
using ScriptVariables = std::vector<std::pair<Text, std::string_view>>;

// Runs `scriptFile` (relative to the working directory) under `kind` (one of
// "automate", "intercept", "printer", "process", "whenever"). Load and run
// errors are failure outcomes, with console lines. Throws when the script file
// cannot be read, when the kind is unknown or when no Lua state can be made;
// the state is closed before. Runs on the calling thread; `ref` must outlive
// the call (the script functions use it). The script's compiled chunk comes
// from ref.parts->scriptChunks when there is one (see ChunkCache.h);
// without it the text is parsed on every run.
// `handedOver`, when given, is a text that variables view and that the caller
// needs no more: it is freed as soon as Lua has its own copies, so that a
// value of many MB is not held twice while the script runs.
LuaOutcome run_lua_code(const Text& kind, const Text& scriptFile, const RefType& ref,
                        const ScriptVariables& variables, Text* handedOver = nullptr);

// Registers the functions of the kind, bound to `ref`, in their fixed order:
// the common ones, then those of the kind (not zorvane_debug_print, which the
// runner registers after the variables). Throws std::invalid_argument for an
// unknown kind. `ref` must outlive the state.
void registerScriptFunctions(lua::LuaState L, const RefType& ref, const Text& kind);

// Stores zorvane_debug_print, bound to `ref`, as its global.
void registerDebugPrint(lua::LuaState L, const RefType& ref);

}  // namespace zv

// The hook runners: the globals each hook script gets, and the check of what
// it returned.
#include "Lua/Hooks.h"

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Lua/Runner.h"

namespace zv {

namespace {

// The four page hooks differ only in script, kind and error text.
struct PageHook {
  const char* scriptFile;
  const char* kind;
  // Ends in "= " because the printed list of results is appended to it.
  const char* callError;
};

constexpr PageHook kProcessHook{"scripts/process-page.lua", "process",
                                "Lua process call error, return values = "};
constexpr PageHook kPrinterHook{"scripts/printer.lua", "printer",
                                "Lua printer call error, return values = "};
// The kind here is "whenever", unlike the script's file name; run_lua_code gets the kind and the
// file separately, so neither can be derived from the other.
constexpr PageHook kChatHook{"scripts/chat.lua", "whenever",
                             "Lua chat call error, return values = "};
constexpr PageHook kAutomateHook{"scripts/automate.lua", "automate",
                                 "Lua automate call error, return values = "};

// Runs one script and sorts its answer: a ScriptFailure from the run is passed on as it is, a
// single present result becomes the page text, and anything else becomes a ScriptFailure that
// shows what came back.
PageHookOutcome runPageHook(const PageHook& hook, const RefType& ref, const Uri& requested,
                            const Uri& retrieved, const Text& text, const HookParams& params) {
  // The variables view these texts and the page text itself (no copy of the
  // page); the printed parameters go to the run, which frees them once Lua
  // has its copy.
  const Text path = retrieved.path();
  // Kept in a named local, like the other parts of the two addresses, because the variables only
  // view it: a temporary would be gone before the script runs.
  const Text query = retrieved.query();
  Text printedParams = params.printed();
  const Text requestPath = requested.path();
  const Text requestQuery = requested.query();
  // "path" and "query" come from the address the page was finally retrieved from, "requestpath"
  // and "requestquery" from the one asked for; after a redirect the two pairs can differ.
  const ScriptVariables variables = {{"path", path},
                                     {"query", query},
                                     {"params", printedParams},
                                     {"requestpath", requestPath},
                                     {"requestquery", requestQuery},
                                     {"text", text}};
  // The printed parameters are passed twice, as a view in the variables and as a pointer to the
  // string itself, so printedParams must not be read after this call.
  LuaOutcome outcome = run_lua_code(hook.kind, hook.scriptFile, ref, variables, &printedParams);
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  auto& results = std::get<LuaResults>(outcome);
  // No results, two results or a single empty one all fall through to the failure below. Results
  // are moved from only on success, so the error text can still print them.
  if (results.size() == 1 && results[0]) return std::move(*results[0]);
  return ScriptFailure{hook.callError + showValue(results), ""};
}

}  // namespace

// The query pairs of both addresses are held here, but the given parameters are only pointed to:
// the caller's Params must outlive this object and stay unchanged.
HookParams::HookParams(const Uri& requested, const Uri& retrieved, const Params& params)
    : first_(uriQueryParams(requested)), second_(uriQueryParams(retrieved)),
      given_(params ? &*params : nullptr) {}

// The order is fixed: requested query, retrieved query, given parameters. An absent list is a null
// pointer, which keeps it distinct from a list that is present but empty.
Text HookParams::printed() const {
  const std::initializer_list<const FormPairs*> lists = {first_ ? &*first_ : nullptr,
                                                         second_ ? &*second_ : nullptr, given_};
  return printedAtSize([&lists](PrintSink& out) { printPairLists(out, lists); }, pairBytes(lists));
}

PageHookOutcome callProcessScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                  const Text& text, const HookParams& params) {
  return runPageHook(kProcessHook, ref, requested, retrieved, text, params);
}

PageHookOutcome callPrinterScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                  const Text& text, const HookParams& params) {
  return runPageHook(kPrinterHook, ref, requested, retrieved, text, params);
}

PageHookOutcome callChatScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                               const Text& text, const HookParams& params) {
  return runPageHook(kChatHook, ref, requested, retrieved, text, params);
}

PageHookOutcome callAutomateScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                   const Text& text, const HookParams& params) {
  return runPageHook(kAutomateHook, ref, requested, retrieved, text, params);
}

// Runs before any page exists, so the script gets no "path", "query" or "text", but does get the
// request type. It must return two values, the page text and its address.
InterceptOutcome callInterceptScript(const RefType& ref, const Uri& requested,
                                     const FormPairs& params, const Text& requestType) {
  const Text requestPath = requested.path();
  const Text requestQuery = requested.query();
  // The HookParams object lives only for this statement; that is enough, since printed() returns a
  // text of its own.
  Text printedParams = HookParams(params).printed();
  const ScriptVariables variables = {{"requestpath", requestPath},
                                     {"requestquery", requestQuery},
                                     {"params", printedParams},
                                     {"request_type", requestType}};
  LuaOutcome outcome =
      run_lua_code("intercept", "scripts/intercept.lua", ref, variables, &printedParams);
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  auto& results = std::get<LuaResults>(outcome);
  if (results.size() == 2 && results[0] && results[1]) {
    // An address that is no URI reference is no usable answer.
    std::optional<Uri> uri;
    // A parse failure is swallowed and leaves uri empty, so it ends in the same failure as a wrong
    // number of results. The page text is moved out only once the address has parsed, so that
    // message still shows both values.
    try {
      uri = uriFromString(*results[1]);
    } catch (const std::exception&) {
    }
    if (uri) return InterceptPage{std::move(*results[0]), std::move(*uri)};
  }
  return ScriptFailure{"Lua intercept call error, return values = " + showValue(results), ""};
}

}  // namespace zv

// The five hook runners: the only entry points of the Lua layer for the rest of
// the program. Each runs one fixed script under scripts/ in a fresh Lua state,
// hands it the page or request as global strings and checks what it returned.
#pragma once

#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>

#include "GrV/UtilTypes.h"

namespace zv {

// A failed script run: the error message and Lua's traceback (empty when the
// script did not load or returned the wrong values).
struct ScriptFailure {
  Text message;
  Text traceback;
  bool operator==(const ScriptFailure&) const = default;
};

// What the intercept hook answers in place of a fetch: the page and its address.
struct InterceptPage {
  Text text;
  Uri uri;
};

// Success holds the hook's string (process, printer, chat, automate).
using PageHookOutcome = std::variant<Text, ScriptFailure>;
// Success holds the page text and its parsed address (intercept).
using InterceptOutcome = std::variant<InterceptPage, ScriptFailure>;

// A page hook's parameter list: up to three lists, printed one after the
// other as one list into the script's `params`, so that a large form is
// printed once, straight from where it is, and never joined into a list first.
// The lists it is made from must outlive it; it is meant to live for one call.
class HookParams {
 public:
  HookParams() = default;
  HookParams(const FormPairs& pairs) : given_(&pairs) {}  // NOLINT: implicit, a whole list
  HookParams(std::initializer_list<std::pair<Text, Text>> pairs) : first_(FormPairs(pairs)) {}
  // The requested URI's query pairs, then the retrieved URI's, then the parameters.
  HookParams(const Uri& requested, const Uri& retrieved, const Params& params);
  HookParams(const HookParams&) = delete;
  HookParams& operator=(const HookParams&) = delete;

  // The printed list (of all the pairs, in order), allocated once at its size.
  Text printed() const;

 private:
  std::optional<FormPairs> first_;
  std::optional<FormPairs> second_;
  const FormPairs* given_ = nullptr;
};

// The page hooks. Each runs its script with the globals path, query (of
// `retrieved`), params (printed form of `params`), requestpath, requestquery (of
// `requested`) and text; the script must return exactly one string (a number
// counts as its text). Runs on the calling thread and blocks while the script
// runs (a script may fetch pages through `ref`). Script failures and wrong
// return values are outcomes; an unreadable script file throws.
//   callProcessScript:   "scripts/process-page.lua", kind "process"
//   callPrinterScript:   "scripts/printer.lua",      kind "printer"
//   callChatScript:      "scripts/chat.lua",         kind "whenever"
//   callAutomateScript:  "scripts/automate.lua",     kind "automate"
PageHookOutcome callProcessScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                  const Text& text, const HookParams& params);
PageHookOutcome callPrinterScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                  const Text& text, const HookParams& params);
PageHookOutcome callChatScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                               const Text& text, const HookParams& params);
PageHookOutcome callAutomateScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                   const Text& text, const HookParams& params);

// The intercept hook ("scripts/intercept.lua", kind "intercept"), with the globals
// requestpath, requestquery, params and request_type ("GET" or "POST"). The
// script must return the page text and its address; an address that is no URI
// reference is a failure outcome. Same threading and errors as the page hooks.
InterceptOutcome callInterceptScript(const RefType& ref, const Uri& requested,
                                     const FormPairs& params, const Text& requestType);

}  // namespace zv

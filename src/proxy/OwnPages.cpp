// The program's own pages. Each checks the pwd first (the log viewer needs
// none), so a page opened from another site cannot change or send anything.
#include "proxy/OwnPages.h"

#include <utility>
#include <variant>

#include "GrV/Info.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"
#include "LogParser/LogParser.h"
#include "Logging/Logging.h"
#include "Lua/Hooks.h"
#include "State/Model.h"
#include "State/ServerSettings.h"
#include "proxy/PageProcessing.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

namespace {

// A plain answer that does not go through handlereq, used for short messages, refusals and the log
// viewer.
HttpResponse textPage(Text body, const PipelineRequest& request) {
  return makeResponse(std::move(body), request.uri, {});
}

}  // namespace

bool pwdCheck(const RefType& ref, const PipelineRequest& request) {
  std::optional<Text> pwd = firstPair(request.allparams(), "pwd");
  // A missing pwd gives false without asking getPwd for the session's value. If the field is
  // repeated, the first one counts.
  return pwd && *pwd == getPwd(ref);
}

namespace {

// A browser sends the space of a log link ("which=Some Body-3") as "%20": ASCII
// percent escapes of the matched name are decoded, so names with spaces open
// their log. Anything else stays as the raw query has it.
Text decodeAsciiEscapes(const Text& raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Text out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off escape such as "ab%2" is copied
    // unchanged. The hex helper returns -1 for anything that is no hex digit, which also leaves
    // "%zz" alone.
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      int code = hex(raw[i + 1]) * 16 + hex(raw[i + 2]);
      // "%20" gives 2 * 16 + 0 = 32, a space. "%00" and codes from 0x80 up, such as "%C3", stay
      // escaped.
      if (code > 0 && code < 0x80) {
        out += static_cast<char>(code);
        // Together with the loop's own step this skips the whole escape. The output is not scanned
        // again, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

}  // namespace

std::optional<Text> logNameOfQuery(const Uri& uri) {
  Text query = uri.query();
  // Drops the leading "?" of the query.
  if (!query.empty()) query.erase(0, 1);
  // The group stops at a dot but not at "&": "which=a&x=1" yields "a&x=1". Exactly one match is
  // required, so no match, or two as in "which=a.which=b", yields no name.
  auto matches = matchGroups("which=([^.]+)", query);
  if (matches.size() != 1 || matches[0].empty()) return std::nullopt;
  return decodeAsciiEscapes(matches[0][0]);
}

HttpResponse loadSettingsPage(const RefType& ref, const PipelineRequest& request) {
  if (!pwdCheck(ref, request)) return textPage(kInvalidPwdText, request);
  std::optional<Text> restored = loadServerSettings(ref, ref.stateVar);
  if (!restored) return textPage("Error: No zorvane settings stored on server.", request);
  return textPage("Settings loaded: " + *restored + ".", request);
}

HttpResponse logsPage(const RefType&, const PipelineRequest& request) {
  return textPage(customLogs(logNameOfQuery(request.uri)), request);
}

HttpResponse settingsPage(const RefType& ref, const PipelineRequest& request) {
  if (!pwdCheck(ref, request)) return textPage(kInvalidPwdText, request);
  if (std::optional<Text> action = firstPair(request.allparams(), "action")) {
    // Raised before anything is changed. A request with no action at all is no error and just
    // shows the page.
    if (*action != "set state") throw UserError("custom-settings: unknown action " + showValue(*action));
    std::optional<Text> stateset = firstPair(request.allparams(), "stateset");
    std::optional<Text> name = firstPair(request.allparams(), "name");
    std::optional<Text> value = firstPair(request.allparams(), "value");
    // All three fields must be present, otherwise the state is left as it is and the page is shown
    // without a message.
    if (stateset && name && value) {
      // An empty value removes the entry instead of storing an empty text, so this form cannot set
      // a name to "".
      if (value->empty()) {
        unsetState(*ref.stateVar, *stateset, *name);
      } else {
        setState(*ref.stateVar, *stateset, *name, *value);
      }
    }
  }
  // The program has no game page to show here, so handlereq gets a placeholder body, with the
  // requested address also standing as the final one and no headers.
  return handlereq(ref, request.uri, request.uri, {}, request.params, "Empty page.");
}

HttpResponse storeSettingsPage(const RefType& ref, const PipelineRequest& request) {
  if (!pwdCheck(ref, request)) return textPage(kInvalidPwdText, request);
  const Text stored = storeServerSettings(ref, ref.stateVar);
  return textPage("Stored " + std::to_string(codePointLength(stored)) + " bytes.", request);
}

HttpResponse automationScriptPage(const RefType& ref, const PipelineRequest& request) {
  if (!pwdCheck(ref, request)) return textPage(kInvalidPwdText, request);
  // Checked after the pwd and before the script is called, so a disabled automation runs nothing.
  if (automationOff(ref)) return textPage(kAutomationDisabledText, request);

  const Text uriText = uriForLog(request.uri);
  const Text printedAll = printedPairsForLog(request.allparams());
  log_debug_msg(ref, "run-intercept: " + uriText + " [" + printedAll + "]");
  // The method is derived from the form: a request that carries parameters counts as "POST", any
  // other as "GET".
  InterceptOutcome outcome =
      callInterceptScript(ref, request.uri, request.allparams(), request.params ? "POST" : "GET");
  log_debug_msg(ref, "ran-intercept: " + uriText + " [" + printedAll + "]");

  Text pageText;
  Uri finalUri;
  // A script failure is shown both on the console and in the page. It does not end the request:
  // the error page takes the address "/error" and goes through handlereq like a page the script
  // made.
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) {
    Text message = failureText("intercept.lua error: ", *failure);
    printLines(message);
    pageText = addErrorMessage(message, "{ Zorvane automation script. }");
    finalUri = uriFromString("/error");
  } else {
    InterceptPage& page = std::get<InterceptPage>(outcome);
    pageText = std::move(page.text);
    finalUri = std::move(page.uri);
  }
  log_debug_msg(ref, "handling: " + uriForLog(finalUri) + "  <- " + uriText + " [" + printedAll + "]");
  // The script may name another address than the requested one, so both are passed on. The header
  // list is empty because no game answer stands behind this page.
  return handlereq(ref, request.uri, finalUri, {}, request.params, pageText);
}

}  // namespace zv

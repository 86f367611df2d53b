// The request pipeline, phase by phase: prologue (data-file check, page
// context, API status and state), dispatch (own pages, login, afterlife, each
// behind the state gate), the ordinary page (hooks or direct fetch), and the
// response phase of PageProcessing.cpp.
#include "proxy/Pipeline.h"

#include <iostream>
#include <utility>
#include <variant>

#include "GrV/Network.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"
#include "HardcodedGameStuff/Schedule.h"
#include "Logging/Logging.h"
#include "Lua/Hooks.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "proxy/PageProcessing.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

namespace {

const char* const kStateGateLine =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or "
    "choice noncombat, and don't log in while in valhalla!";

// The check runs beside the request: its look at the stamp files with the
// jobs that follow the page, and only a refresh that is due goes to the slow
// jobs (the schedule lock makes one that finds another running return at once).
void startDataFileCheck(const RefType& ref) {
  WorkerPool* slow = ref.parts ? ref.parts->slowJobs : nullptr;
  runBeside(ref.parts ? ref.parts->pageJobs : nullptr, [slow] {
    try {
      if (!dataFilesDue(utcNow())) return;
      runBeside(slow, [] {
        try {
          checkDataFiles();
        } catch (const std::exception& e) {
          std::cerr << "data-file check: " << describeException(e) << std::endl;
        } catch (...) {
          std::cerr << "data-file check: unknown failure" << std::endl;
        }
      });
    } catch (const std::exception& e) {
      std::cerr << "data-file check: " << describeException(e) << std::endl;
    }
  }, /*atEnd=*/true);
}

// Page context with the state loaded, or without state when loading failed.
// A login post names its character from the form, not from the game: its
// state (and the character's database) is loaded only once the game has
// accepted the login.
RefType makeLoadedContext(const ConnectionContext& context, const Uri& uri, bool loginPost) {
  RefType ref = makePageContext(context);
  try {
    ref.getApiStatusText(ref);
    if (loginPost) return ref;
    std::optional<GameState> state = logtimeInterval(
        ref, "loadstate: " + uriForLog(uri), [&] { return loadCharacterState(ref); });
    ref.stateVar->set(std::move(state));
  } catch (const std::exception& e) {
    printLine("loadstate exception: " + describeException(e));
  } catch (...) {
    printLine("loadstate exception: unknown failure");
  }
  return ref;
}

// The dispatch row for the path, or null when no row matches.
const SpecialPageHandler* dispatchRow(const DispatchTable& table, const PipelineRequest& request) {
  const Text& path = request.path;
  if (path == "/afterlife.php") return &table.afterlife;
  if (path == "/custom-load-settings") return &table.loadSettings;
  if (path == "/custom-logs") return &table.logs;
  if (path == "/custom-settings") return &table.settings;
  if (path == "/custom-store-settings") return &table.storeSettings;
  if (path == "/zorvane-automation-script") return &table.automationScript;
  if (path == "/login.php" && request.params) return &table.login;
  return nullptr;
}

// Automation on: the intercept hook answers the request, the automate hook
// works on its answer.
PageResult interceptAndAutomate(const RefType& ref, const PipelineRequest& request) {
  const Text uriText = uriForLog(request.uri);
  const Text printedAll = printedPairsForLog(request.allparams());
  const Text requestType = request.params ? "POST" : "GET";
  log_debug_msg(ref, "run-intercept: " + uriText + " [" + printedAll + "]");
  InterceptOutcome intercepted = logtimeInterval(ref, "intercepting: " + uriText, [&] {
    return callInterceptScript(ref, request.uri, request.allparams(), requestType);
  });
  log_debug_msg(ref, "ran-intercept: " + uriText + " [" + printedAll + "]");

  PageResult page;
  if (auto* failure = std::get_if<ScriptFailure>(&intercepted)) {
    Text message = failureText("intercept.lua error: ", *failure);
    printLines(message);
    page.body = addErrorMessage(message, "{No page loaded.}");
    page.uri = uriFromString("/error");
    return page;
  }
  InterceptPage& answer = std::get<InterceptPage>(intercepted);
  log_debug_msg(ref, "run-automate: " + uriText + " [" + printedAll + "]");
  PageHookOutcome automated = logtimeInterval(ref, "automating: " + uriText, [&] {
    return callAutomateScript(ref, request.uri, answer.uri, answer.text, request.allparams());
  });
  log_debug_msg(ref, "ran-automate: " + uriText + " [" + printedAll + "]");
  if (auto* failure = std::get_if<ScriptFailure>(&automated)) {
    Text message = failureText("automate.lua error: ", *failure);
    printLines(message);
    page.body = addErrorMessage(message, answer.text);
  } else {
    page.body = std::move(std::get<Text>(automated));
  }
  page.uri = std::move(answer.uri);
  return page;
}

}  // namespace

PipelineRequest::PipelineRequest(const Uri& uri, const Params& params)
    : uri(uri), params(params), path(uri.path()) {
  std::optional<FormPairs> query = uriQueryParams(uri);
  if (!query && params) return;
  joined_ = query ? std::move(*query) : FormPairs();
  if (params) joined_->insert(joined_->end(), params->begin(), params->end());
}

HttpResponse ordinaryPage(const DispatchTable& table, const RefType& ref,
                          const PipelineRequest& request, bool quiet) {
  const Uri& uri = request.uri;
  const Text uriText = uriForLog(uri);
  if (!quiet) log_debug_msg(ref, "page not specifically handled: " + uriText);

  if (!request.stateAvailable) {
    if (!quiet) printLine("can't currently read state");
    PageResult page = getpage(ref, uri, request.params);
    const Text finalPath = page.uri.path();
    if (finalPath == "/fight.php" || finalPath == "/choice.php") {
      return makeResponse(addErrorMessage("Error: zorvane can't read state!", page.body), uri, {});
    }
    return handlereq(ref, uri, page.uri, page.headers, request.params, page.body);
  }

  if (request.path == "/logout.php" && table.storeServerSettings) {
    Text stored = table.storeServerSettings(ref);
    printLine("stored settings on server (" + std::to_string(codePointLength(stored)) +
              " bytes.)");
  }

  PageResult page;
  if (automationOff(ref)) {
    page = logtimeInterval(ref, "run getpage for: " + uriText,
                           [&] { return getpage(ref, uri, request.params); });
  } else {
    page = interceptAndAutomate(ref, request);
  }
  log_debug_msg(ref, "handling: " + uriForLog(page.uri) + "  <- " + uriText + " [" +
                         printedPairsForLog(request.allparams()) + "]");
  return logtimeInterval(ref, "run handle request for: " + uriText, [&] {
    return handlereq(ref, uri, page.uri, page.headers, request.params, page.body);
  });
}

HttpResponse proxyHandler(const DispatchTable& table, const Uri& uri, const Params& params,
                          const ConnectionContext& context) {
  // A game that does not answer costs this request one answer limit in all.
  PageWaits waits;
  // Prologue.
  RefType bootstrap = makeLogOnlyContext(context.logChannel);
  bootstrap.parts = context.parts;
  const Text uriText = uriForLog(uri);
  log_debug_msg(bootstrap, "proxy handler: " + uriText + " [" + printedParamsForLog(params) + "]");
  startDataFileCheck(bootstrap);
  const bool loginPost = uri.path() == "/login.php" && params.has_value();
  RefType ref = logtimeInterval(bootstrap, "make ref for: " + uriText,
                                [&] { return makeLoadedContext(context, uri, loginPost); });

  PipelineRequest request(uri, params);
  request.stateAvailable = canReadState(ref);
  log_debug_msg(ref, Text("proxy handler: state{") + (request.stateAvailable ? "True" : "False") +
                         "}, allparams [" + printedPairsForLog(request.allparams()) + "]");

  // Dispatch.
  return logtimeInterval(ref, "run handler for: " + uriText, [&]() -> HttpResponse {
    const SpecialPageHandler* row = dispatchRow(table, request);
    if (row == nullptr || !*row) return ordinaryPage(table, ref, request, false);
    if (!request.stateAvailable && request.path != "/login.php" &&
        request.path != "/afterlife.php") {
      printLine(kStateGateLine);
      return ordinaryPage(table, ref, request, true);
    }
    return (*row)(ref, request);
  });
}

RequestHandler makeProxyHandler(DispatchTable table) {
  auto shared = std::make_shared<const DispatchTable>(std::move(table));
  return [shared](const Uri& uri, const Params& params, const ConnectionContext& context) {
    return proxyHandler(*shared, uri, params, context);
  };
}

}  // namespace zv

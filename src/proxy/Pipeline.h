// The request pipeline: the handler the request worker runs for every browser
// request that is not a chat poll. Its phases, in order: prologue (data-file
// check, page context, API status and state load), dispatch (the program's own
// pages, login and the afterlife, each behind the state gate), the ordinary
// page (intercept and automate hooks, or the direct fetch) and the response
// (PageProcessing.h).
#pragma once

#include <functional>
#include <optional>

#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"
#include "ZorvaneServer/Connections.h"

namespace zv {

// What a special-page handler gets besides the page context. It refers to the
// request's parameters, which outlive it: a form of many MB is not copied.
struct PipelineRequest {
  PipelineRequest(const Uri& uri, const Params& params);
  PipelineRequest(const PipelineRequest&) = delete;
  PipelineRequest& operator=(const PipelineRequest&) = delete;

  // The URI's query pairs followed by the parameters: the parameters
  // themselves when the URI has no query.
  const FormPairs& allparams() const { return joined_ ? *joined_ : *params; }

  Uri uri;               // the request URI
  const Params& params;  // the form pairs of the body, absent without a body
  Text path;             // the path of the request URI
  bool stateAvailable = false;

 private:
  std::optional<FormPairs> joined_;  // unless they are the parameters alone
};

// A handler of one dispatch row; runs on the request worker with the page
// context whose state has been loaded (or could not be).
using SpecialPageHandler = std::function<HttpResponse(const RefType&, const PipelineRequest&)>;

// The dispatch rows, in order. An empty row is not served by the program: the
// path is then answered as an ordinary page (and no state-gate line is printed).
struct DispatchTable {
  SpecialPageHandler afterlife;          // "/afterlife.php"
  SpecialPageHandler loadSettings;       // "/custom-load-settings"
  SpecialPageHandler logs;               // "/custom-logs"
  SpecialPageHandler settings;           // "/custom-settings"
  SpecialPageHandler storeSettings;      // "/custom-store-settings"
  SpecialPageHandler automationScript;   // "/zorvane-automation-script"
  SpecialPageHandler login;              // "/login.php" with parameters
  // Before "/logout.php" is fetched (state available): stores the settings on
  // the game server and gives the document text it stored. Empty: nothing stored.
  std::function<Text(const RefType&)> storeServerSettings;
};

// The table the program runs with (Dispatch.cpp: the single place where the
// login, own-page and settings handlers are plugged in).
DispatchTable programDispatchTable();
// The chat handler the program runs with (Dispatch.cpp).
RequestHandler programChatHandler();

// The page-request handler over a dispatch table.
RequestHandler makeProxyHandler(DispatchTable table);

// The pipeline for one request. Failures no phase catches are raised (the
// request worker answers them with the 500 reply).
HttpResponse proxyHandler(const DispatchTable& table, const Uri& uri, const Params& params,
                          const ConnectionContext& context);

// The ordinary page (no dispatch row served it). `stateAvailable` as found in
// the prologue; with `quiet` (the state gate) the two debug and console lines
// of the stateless path are left out.
HttpResponse ordinaryPage(const DispatchTable& table, const RefType& ref,
                          const PipelineRequest& request, bool quiet);

}  // namespace zv

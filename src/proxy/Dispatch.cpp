// The handlers the program runs with. This is the one place where the
// program's own pages, the login and afterlife handling, the settings store
// before logout and the chat handler are plugged into the pipeline; a row left
// empty is answered as an ordinary game page.
#include <utility>

#include "GrV/Util.h"
#include "proxy/PageProcessing.h"
#include "proxy/Pipeline.h"
#include "proxy/Responses.h"

namespace zv {

DispatchTable programDispatchTable() {
  DispatchTable table;
  // table.afterlife, table.loadSettings, table.logs, table.settings,
  // table.storeSettings, table.automationScript, table.login and
  // table.storeServerSettings are filled in by the login and own-page handlers.
  return table;
}

// Until the chat hook is plugged in: the game's answer passed through bare.
RequestHandler programChatHandler() {
  return [](const Uri& uri, const Params& params, const ConnectionContext& context) {
    RefType ref = makePageContext(context);
    PageResult page = fetchUpstream(ref, uri, params)();
    return makeRawResponse(std::move(page.body), uri, {});
  };
}

}  // namespace zv

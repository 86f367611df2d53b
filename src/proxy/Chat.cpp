// The chat path. Its context shares the session's caches but none of the page
// context's timing or status slot: a chat poll runs beside page requests, and
// a status it asks for must not replace the one a page load is waiting on.
#include "proxy/Chat.h"

#include <utility>
#include <variant>

#include "GrV/Api.h"
#include "GrV/Util.h"
#include "Lua/Hooks.h"
#include "proxy/PageProcessing.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

RefType makeChatContext(const ConnectionContext& context) {
  RefType ref;
  ref.processPage = [](const RefType& self, const Uri& uri, const Params& params) {
    PageResult page = self.retrievePage(self, uri, params);
    return ProcessResult{true, std::move(page.body), std::move(page.uri)};
  };
  ref.retrievePage = [](const RefType& self, const Uri& uri, const Params& params) {
    return fetchUpstream(self, uri, params)();
  };
  ref.retrievePageQueued = fetchUpstream;
  ref.getApiStatusText = [](const RefType& self) { return getApiStatus(self); };
  ref.getApiStatusAction = [](const RefType& self) -> StatusAction {
    return [self] { return getApiStatus(self); };
  };
  ref.refreshApiStatus = [](const RefType& self) { getApiStatus(self); };
  ref.connectionData = context.connection;
  ref.stateVar = std::make_shared<Cell<std::optional<GameState>>>();
  ref.sessionData = context.session;
  ref.logChannel = context.logChannel;
  return ref;
}

HttpResponse chatHandler(const Uri& uri, const Params& params, const ConnectionContext& context) {
  RefType ref = makeChatContext(context);
  ProcessResult fetched = ref.processPage(ref, uri, params);
  Text body = std::move(fetched.text);
  if (uri.path() == "/newchatmessages.php") {
    PageHookOutcome outcome =
        callChatScript(ref, uri, fetched.uri, body, HookParams(uri, fetched.uri, params));
    if (auto* text = std::get_if<Text>(&outcome)) {
      body = std::move(*text);
    } else {
      const ScriptFailure& failure = std::get<ScriptFailure>(outcome);
      printLines(failureText("chat error: ", failure));
    }
  }
  return makeRawResponse(std::move(body), uri, {});
}

}  // namespace zv

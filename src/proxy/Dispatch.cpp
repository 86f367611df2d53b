// The handlers the program runs with. This is the one place where the
// program's own pages, the login and afterlife handling, the settings store
// before logout and the chat handler are plugged into the pipeline; a row left
// empty is answered as an ordinary game page.
#include "State/ServerSettings.h"
#include "proxy/Chat.h"
#include "proxy/Login.h"
#include "proxy/OwnPages.h"
#include "proxy/Pipeline.h"

namespace zv {

DispatchTable programDispatchTable() {
  DispatchTable table;
  table.afterlife = afterlifeHandler;
  table.loadSettings = loadSettingsPage;
  table.logs = logsPage;
  table.settings = settingsPage;
  table.storeSettings = storeSettingsPage;
  table.automationScript = automationScriptPage;
  table.login = loginHandler;
  table.storeServerSettings = [](const RefType& ref) { return storeServerSettings(ref, ref.stateVar); };
  return table;
}

// The chat path with its chat hook (proxy/Chat.h).
RequestHandler programChatHandler() { return chatHandler; }

}  // namespace zv

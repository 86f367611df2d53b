// The handlers the program runs with. This is the one place where the
// program's own pages, the login and afterlife handling, the settings store
// before logout and the chat handler are plugged into the pipeline; a row left
// empty is answered as an ordinary game page.
#include <utility>

#include "GrV/Util.h"
#include "proxy/Chat.h"
#include "proxy/OwnPages.h"
#include "proxy/PageProcessing.h"
#include "proxy/Pipeline.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

DispatchTable programDispatchTable() {
  DispatchTable table;
  // Rows 1 to 7 and the settings store before "/logout.php" (proxy/OwnPages.h).
  installProgramPages(table);
  return table;
}

// The chat path with its chat hook (proxy/Chat.h).
RequestHandler programChatHandler() { return chatHandler; }

}  // namespace zv

// Zorvane: a local HTTP proxy between the player's browser and the game's
// servers. The program reads no arguments; ZORVANE_PORT, ZORVANE_DIRECTORY and
// ZORVANE_SERVER are its whole configuration. It runs until SIGINT or SIGTERM
// ends it (exit status 0), or until the server cannot start (exit status 1).
#include <sys/stat.h>

#include <exception>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"
#include "Settings.h"
#include "ZorvaneServer/Connections.h"
#include "ZorvaneServer/Server.h"
#include "proxy/Pipeline.h"

// The allocator's options, read by jemalloc when it starts: a block of 1 MB
// or more (a large form or page, and the texts made from it) comes from its
// arena for large blocks, which gives the memory back to the system as soon as
// the block is freed, so what one large request took does not stay with the
// process. The small blocks of ordinary pages are kept for reuse as before.
extern "C" {
const char* malloc_conf = "oversize_threshold:1048576";
}

namespace {

bool fileExists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

void reportScripts() {
  if (fileExists("scripts/process-page.lua")) {
    zv::printLine("Starting...");
  } else {
    zv::printLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    zv::printLine("         Did you unzip the files correctly?");
  }
}

// ZORVANE_PORT as one whole number, taken modulo 65536; 18481 when unset.
int listeningPort() {
  std::optional<zv::Text> value = zv::lookupEnvVar("ZORVANE_PORT");
  if (!value) return zv::settings::kDefaultPort;
  std::optional<zv::BigInt> number = zv::readMaybe<zv::BigInt>(*value);
  if (!number) throw zv::UserError("ZORVANE_PORT is no port number: " + zv::showValue(*value));
  return static_cast<int>(number->modulo(65536));
}

}  // namespace

int main() {
  return zv::withStartupEnv([] {
    zv::initLocaleFromEnvironment();
    reportScripts();
    int status = 0;
    try {
      (void)zv::environmentGameServer();  // a wrong value fails here, not in the browser
      zv::runproxyserver(zv::makeProxyHandler(zv::programDispatchTable()),
                         zv::programChatHandler(), listeningPort);
    } catch (const std::exception& e) {
      zv::printLine("mainError: " + zv::describeException(e));
      status = 1;
    } catch (...) {
      zv::printLine("mainError: unknown failure");
      status = 1;
    }
    zv::printLine("Done! (main finished)");
    return status;
  });
}

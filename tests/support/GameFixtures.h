// Game pages for tests: a character pane, a character sheet (both day-line
// layouts), the JSON API (status, inventory, items), the login and maintenance
// pages and a whois answer, each holding exactly the markup the readers look
// for. Install them on a FakeGameServer, or on a CannedGame, which answers a
// page context's callbacks in-process from the same handlers (no sockets).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "GrV/UtilTypes.h"
#include "support/FakeGameServer.h"

namespace zv::test {

// 12345 -> "12,345".
Text commaNumber(long long n);

struct CharpaneFixture {
  Text name = "Zorvak";
  bool boldName = false;         // name inside <b>...</b> in the link
  long long turnsplayed = 12345;
  long long turnsthisrun = 345;
  long long rollover = 4321;
  Text pwdhash = "0123456789abcdef0123456789abcdef";
};
// The pane; numbers written with thousands commas.
Text charpanePage(const CharpaneFixture& pane = {});

enum class DayLines { TotalAndThisRun, Single };
struct CharsheetFixture {
  std::optional<long long> ascensions = 3;  // absent: no ascensions line
  DayLines days = DayLines::TotalAndThisRun;
  long long daysTotal = 50;
  long long daysThisRun = 3;                // the single line shows this one
};
Text charsheetPage(const CharsheetFixture& sheet = {});

// Lines of the sheet on their own, for building odd sheets.
Text sheetAscensionsLine(long long n);
Text sheetDaysTotalLine(long long n);
Text sheetDaysThisRunLine(long long n);
Text sheetDaysSingleLine(long long n);

struct ApiStatusFixture {
  Text name = "Zorvak";
  nlohmann::ordered_json ascensions = 2;     // number or string
  nlohmann::ordered_json rollover = 4321;
  // Inventory members in order; as a JSON object unless `inventoryRaw` is set.
  std::vector<std::pair<Text, nlohmann::ordered_json>> inventory = {{"1", 3}, {"25", "12"}};
  std::optional<Text> inventoryRaw;          // JSON text put in place of the object
};
Text apiStatusJson(const ApiStatusFixture& api = {});

Text loginPage();
Text maintPage();
// The chat answer to "/whois <name>"; with an id it holds the player link.
Text whoisAnswer(const Text& name, std::optional<long long> id);

// Everything a logged-in game answers.
struct GameFixture {
  CharpaneFixture pane;
  CharsheetFixture sheet;
  ApiStatusFixture api;
  std::optional<Text> apiStatusOverride;     // raw answer to the status query
  std::map<long long, Text> items;           // item id -> JSON answer
  std::map<Text, long long> players;         // whois name -> id
};

// Where handlers go: (path, handler).
using HandlerSink = std::function<void(const Text&, FakeHandler)>;

// /charpane.php, /charsheet.php, /api.php (what=status,inventory; what=item
// with id; anything else is a JSON error object), /login.php, /maint.php,
// /submitnewchat.php (a "/whois <name>" graf).
void installGameFixture(const HandlerSink& sink, const GameFixture& game = {});
void installGameFixture(FakeGameServer& server, const GameFixture& game = {});

// The given paths redirect to /login.php (a logged-out session), or to
// /maint.php (maintenance); /login.php and /maint.php answer their pages.
void installLoggedOut(const HandlerSink& sink, const std::vector<Text>& paths);
void installMaintenance(const HandlerSink& sink, const std::vector<Text>& paths);

// An in-process game: page contexts whose callbacks dispatch to handlers by
// path, following redirects (3xx with Location, resolved against the server
// URI). Records every request. Thread-safe.
class CannedGame : public std::enable_shared_from_this<CannedGame> {
 public:
  static std::shared_ptr<CannedGame> create(Text serverUrl = "http://game.example/");

  void handle(const Text& path, FakeHandler handler);
  void serve(const Text& path, FakeAnswer answer);
  HandlerSink sink();

  // When set, processPage fails with this message (the final URI as fetched).
  void failProcessing(std::optional<Text> message);

  struct Call {
    Text callback;   // "processPage", "retrievePage" or "retrievePageQueued"
    Text uri;        // as passed to the callback
    Params params;
  };
  std::vector<Call> calls() const;
  // Requests the handlers answered (redirects followed count each).
  std::vector<FakeRequest> requests() const;
  std::size_t requestCount(const Text& path) const;
  void clear();

  // A page context: retrievePage installs a new status slot, then fetches;
  // retrievePageQueued fetches when its wait action runs; the status callbacks
  // follow the slot protocol with getApiStatus. `state` starts absent.
  RefType context();

  Uri serverUri() const { return server_; }

 private:
  explicit CannedGame(Uri server) : server_(std::move(server)) {}
  PageResult fetch(const Uri& uri, const Params& params);

  Uri server_;
  mutable std::mutex mutex_;
  std::map<Text, FakeHandler> handlers_;
  std::optional<Text> processingFailure_;
  std::vector<Call> calls_;
  std::vector<FakeRequest> requests_;
};

}  // namespace zv::test

// Game pages for tests and the in-process canned game.
#include "support/GameFixtures.h"

#include "GrV/Api.h"
#include "GrV/HttpLowlevel.h"
#include "GrV/Util.h"

namespace zv::test {

using Json = nlohmann::ordered_json;

// Digits are grouped on the absolute value and the sign is put back at the end; otherwise "-"
// would count as a digit and -123 would come out as "-,123".
Text commaNumber(long long n) {
  Text digits = std::to_string(n < 0 ? -n : n);
  Text out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when a multiple of three digits is left, but never before the
    // first. For 12345, i = 2 leaves three digits, giving "12,345"; for 123 only i = 0 would
    // match, so no comma is written.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

Text charpanePage(const CharpaneFixture& pane) {
  // The two forms differ only in the <b> around the name. The name goes in without HTML escaping,
  // so markup characters in it become part of the page.
  Text nameLink = pane.boldName
                      ? "<a class=nounder target=mainpane href=\"charsheet.php\"><b>" + pane.name +
                            "</b></a>"
                      : "<a class=nounder target=mainpane href=\"charsheet.php\">" + pane.name +
                            "</a>";
  // The script variables carry commas while the table cell does not: with turnsthisrun 1345 the
  // page holds both "1,345" and "1345". A reader tested on this page has to cope with the commas.
  return "<html><head>\n<script language=Javascript>\n"
         "var turnsplayed = " + commaNumber(pane.turnsplayed) + ";\n"
         "var turnsthisrun = " + commaNumber(pane.turnsthisrun) + ";\n"
         "var rollover = " + commaNumber(pane.rollover) + ";\n"
         "var pwdhash = \"" + pane.pwdhash + "\";\n"
         "</script></head><body><center>\n"
         // The avatar link points at the sheet too; it holds no name.
         "<a target=mainpane href=\"charsheet.php\"><img src=\"otherimages/avatar.gif\"></a><br>\n" +
         nameLink + "<br>Level 7<br>\n"
         "<table><tr><td>Adventures:</td><td><b>" + std::to_string(pane.turnsthisrun) +
         "</b></td></tr></table>\n</center></body></html>\n";
}

// Unlike the day rows, the label here sits inside a link, so the text "Ascensions:" is followed by
// "</a>" before its cell ends.
Text sheetAscensionsLine(long long n) {
  return "<tr><td align=right><a href=\"ascensionhistory.php?who=1234\">Ascensions:</a></td><td><b>" +
         commaNumber(n) + "</b></td></tr>\n";
}
Text sheetDaysTotalLine(long long n) {
  return "<tr><td align=right>Days Played (total):</td><td><b>" + commaNumber(n) + "</b></td></tr>\n";
}
Text sheetDaysThisRunLine(long long n) {
  return "<tr><td align=right>Days Played (this run):</td><td><b>" + commaNumber(n) +
         "</b></td></tr>\n";
}
Text sheetDaysSingleLine(long long n) {
  return "<tr><td align=right>Days Played:</td><td><b>" + commaNumber(n) + "</b></td></tr>\n";
}

// Without an ascensions value the whole row is left out, rather than shown as zero or blank.
Text charsheetPage(const CharsheetFixture& sheet) {
  Text rows = "<tr><td align=right>Level:</td><td><b>7</b></td></tr>\n";
  if (sheet.ascensions) rows += sheetAscensionsLine(*sheet.ascensions);
  // With the default 50 and 3, this layout writes a total row with 50 and then a this-run row with
  // 3. The single layout writes one row with 3 and ignores daysTotal.
  if (sheet.days == DayLines::TotalAndThisRun) {
    rows += sheetDaysTotalLine(sheet.daysTotal) + sheetDaysThisRunLine(sheet.daysThisRun);
  } else {
    rows += sheetDaysSingleLine(sheet.daysThisRun);
  }
  return "<html><body><center><table>\n" + rows + "</table></center></body></html>\n";
}

// The defaults give an inventory of {"1":3,"25":"12"}: counts keep their JSON type, number or
// string, and members keep the order of the vector.
Text apiStatusJson(const ApiStatusFixture& api) {
  Json status = Json::object();
  status["playerid"] = "1234";
  status["name"] = api.name;
  status["ascensions"] = api.ascensions;
  status["rollover"] = api.rollover;
  status["turnsplayed"] = "12345";
  Text inventory;
  // The raw text is not parsed, so a test can put an array, or even malformed JSON, in the
  // inventory's place.
  if (api.inventoryRaw) {
    inventory = *api.inventoryRaw;
  } else {
    Json object = Json::object();
    // A repeated id does not make a second member: the later count overwrites the earlier one.
    for (const auto& [id, count] : api.inventory) object[id] = count;
    inventory = object.dump();
  }
  // The answer is joined as text, not built as one Json value, because a raw inventory has to pass
  // through unchanged.
  return "{\"status\":" + status.dump() + ",\"inventory\":" + inventory + "}";
}

Text loginPage() {
  return "<html><head><title>Grimvale</title></head><body>\n"
         "<form action=login.php method=post><input type=text name=loginname>"
         "<input type=password name=password></form></body></html>\n";
}

Text maintPage() {
  return "<html><body><b>Grimvale is down for nightly maintenance.</b></body></html>\n";
}

// A known player's id appears twice, in the link's who parameter and after "#". The unknown answer
// has neither, only the name.
Text whoisAnswer(const Text& name, std::optional<long long> id) {
  if (!id) return "<font color=green>Unknown player: " + name + "</font><br>\n";
  return "<font color=green><a target=mainpane href=\"showplayer.php?who=" + std::to_string(*id) +
         "\"><b>" + name + "</b></a> (#" + std::to_string(*id) +
         "), the Level 7 Adventurer</font><br>\n";
}

namespace {

// The first pair of that name wins. An absent name gives nullopt, which callers can tell from a
// name present with an empty value.
std::optional<Text> pairValue(const FormPairs& pairs, const Text& name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return std::nullopt;
}

FakeAnswer jsonAnswer(Text body) {
  return FakeAnswer::page(std::move(body)).withHeader("Content-Type", "application/json");
}

}  // namespace

// The pages are rendered once, here, and the handlers hold copies of all they need. So `game` may
// be a temporary, as the default argument is, and changing it later does not alter the answers.
void installGameFixture(const HandlerSink& sink, const GameFixture& game) {
  sink("/charpane.php", [pane = charpanePage(game.pane)](const FakeRequest&) {
    return FakeAnswer::page(pane);
  });
  sink("/charsheet.php", [sheet = charsheetPage(game.sheet)](const FakeRequest&) {
    return FakeAnswer::page(sheet);
  });
  // An override replaces the complete status answer, so the fields of game.api then have no
  // effect.
  Text status = game.apiStatusOverride ? *game.apiStatusOverride : apiStatusJson(game.api);
  sink("/api.php", [status, items = game.items](const FakeRequest& request) {
    FormPairs query = request.queryPairs();
    std::optional<Text> what = pairValue(query, "what");
    // The decoded value must match exactly; "inventory,status" or a missing `what` falls through
    // to the unknown query error.
    if (what == "status,inventory") return jsonAnswer(status);
    if (what == "item") {
      std::optional<Text> id = pairValue(query, "id");
      if (id) {
        // An id that is missing, not a number or not in the item map ends in the same "no such
        // item" answer.
        std::optional<long long> n = readMaybe<long long>(*id);
        if (n && items.count(*n)) return jsonAnswer(items.at(*n));
      }
      return jsonAnswer("{\"error\":\"no such item\"}");
    }
    return jsonAnswer("{\"error\":\"unknown query\"}");
  });
  sink("/login.php", [](const FakeRequest&) { return FakeAnswer::page(loginPage()); });
  sink("/maint.php", [](const FakeRequest&) { return FakeAnswer::page(maintPage()); });
  sink("/submitnewchat.php", [pwd = game.pane.pwdhash, players = game.players](const FakeRequest& request) {
    FormPairs query = request.queryPairs();
    // A request without pwd is refused too, since an empty optional never equals the expected
    // text.
    if (pairValue(query, "pwd") != pwd) return FakeAnswer::page("<font color=red>Invalid pwd.</font>");
    Text graf = pairValue(query, "graf").value_or("");
    const Text prefix = "/whois ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "/whois Zorvak" passes and leaves "Zorvak" as the name.
    if (graf.rfind(prefix, 0) != 0) return FakeAnswer::page("<font color=green>ok</font>");
    Text name = graf.substr(prefix.size());
    // The lookup is by exact spelling, case included; a name not in the map gets the unknown
    // player answer.
    auto it = players.find(name);
    return FakeAnswer::page(whoisAnswer(name, it == players.end() ? std::nullopt
                                                                  : std::optional<long long>(it->second)));
  });
}

// Capturing the server by reference is enough: the sink is used only during this call and the
// installed handlers do not keep it.
void installGameFixture(FakeGameServer& server, const GameFixture& game) {
  installGameFixture([&server](const Text& path, FakeHandler handler) {
    server.handle(path, std::move(handler));
  }, game);
}

namespace {
void installRedirects(const HandlerSink& sink, const std::vector<Text>& paths,
                             const Text& target) {
  for (const Text& path : paths) {
    sink(path, [target](const FakeRequest&) { return FakeAnswer::redirect(target); });
  }
  sink("/login.php", [](const FakeRequest&) { return FakeAnswer::page(loginPage()); });
  sink("/maint.php", [](const FakeRequest&) { return FakeAnswer::page(maintPage()); });
}
}  // namespace

void installLoggedOut(const HandlerSink& sink, const std::vector<Text>& paths) {
  installRedirects(sink, paths, "/login.php");
}

void installMaintenance(const HandlerSink& sink, const std::vector<Text>& paths) {
  installRedirects(sink, paths, "/maint.php");
}

// ------------------------------------------------------------ CannedGame --

std::shared_ptr<CannedGame> CannedGame::create(Text serverUrl) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because sink() and context() obtain pointers to it from itself.
  return std::shared_ptr<CannedGame>(new CannedGame(Uri::parse(serverUrl)));
}

void CannedGame::handle(const Text& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void CannedGame::serve(const Text& path, FakeAnswer answer) {
  handle(path, [answer = std::move(answer)](const FakeRequest&) { return answer; });
}

// The sink holds only a weak pointer, so keeping one does not keep the game alive. Once the game
// is gone, handlers passed to the sink are dropped silently.
HandlerSink CannedGame::sink() {
  std::weak_ptr<CannedGame> weak = weak_from_this();
  return [weak](const Text& path, FakeHandler handler) {
    if (auto self = weak.lock()) self->handle(path, std::move(handler));
  };
}

// Passing nullopt switches the failure off again. It affects processPage only; the retrieve
// callbacks do not look at it.
void CannedGame::failProcessing(std::optional<Text> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  processingFailure_ = std::move(message);
}

std::vector<CannedGame::Call> CannedGame::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeRequest> CannedGame::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The comparison leaves out the query, so /api.php counts together whatever its parameters are.
std::size_t CannedGame::requestCount(const Text& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

// Only the records are emptied; handlers and a set processing failure stay in force.
void CannedGame::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  requests_.clear();
}

// Params present, even if empty, make a POST; absent ones make a GET. At most ten requests are
// sent for one call, and if the tenth also answers with a redirect the call throws.
PageResult CannedGame::fetch(const Uri& uri, const Params& params) {
  Uri current = server_.resolve(uri);
  Params pairs = params;
  for (int hop = 0; hop < 10; ++hop) {
    FakeRequest request;
    request.method = pairs ? "POST" : "GET";
    request.target = current.pathAndQuery();
    request.path = current.path();
    request.query = current.query();
    request.headers = {{"Host", current.host()}};
    if (pairs) {
      request.body = formEncode(*pairs);
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    // The raw text has only the request line and the body; look in `headers` for the headers. The
    // connection number and index keep their default of 0, as there is no connection.
    request.raw = request.method + " " + request.target + " HTTP/1.1\r\n\r\n" + request.body;
    request.arrived = std::chrono::steady_clock::now();
    FakeHandler handler;
    {
      // The lock covers recording and lookup only. The handler is copied out and run unlocked,
      // since the mutex is not recursive and a handler that called handle() or requests() would
      // otherwise deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      auto it = handlers_.find(request.path);
      if (it != handlers_.end()) handler = it->second;
    }
    FakeAnswer answer = handler ? handler(request) : FakeAnswer::notFound();
    std::optional<Text> location = findHeader(answer.headers, "Location");
    if (answer.status >= 300 && answer.status < 400 && location) {
      current = current.resolve(Uri::parse(*location));
      // After a redirect the next request is a GET without a body, whichever 3xx status was
      // answered.
      pairs.reset();
      continue;
    }
    // The result carries the URI of the last hop but no status, so callers see a 404 as just
    // another page.
    return PageResult{std::move(answer.body), current, std::move(answer.headers)};
  }
  throw std::runtime_error("canned game: too many redirects");
}

// The page callbacks hold a shared pointer to the game, so a context keeps it alive. Each call
// builds a separate state cell, session data and log channel, while handlers and records are
// shared by all contexts of the game.
RefType CannedGame::context() {
  std::shared_ptr<CannedGame> self = shared_from_this();
  RefType ref;
  // The call is logged before its fetch, with the URI as passed in, so it shows up in calls() even
  // when the fetch throws.
  auto record = [self](const char* callback, const Uri& uri, const Params& params) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(Call{callback, uri.str(), params});
  };
  ref.processPage = [self, record](const RefType&, const Uri& uri, const Params& params) {
    record("processPage", uri, params);
    // The page is fetched even when a failure is set: the request is still recorded, and the
    // failure reports the URI reached after redirects.
    PageResult page = self->fetch(uri, params);
    std::optional<Text> failure;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      failure = self->processingFailure_;
    }
    if (failure) return ProcessResult{false, *failure, page.uri};
    return ProcessResult{true, std::move(page.body), page.uri};
  };
  ref.retrievePage = [self, record](const RefType& r, const Uri& uri, const Params& params) {
    record("retrievePage", uri, params);
    // The slot is replaced before the fetch, so status callbacks that read the cache from here on
    // find the new page's slot and not the previous one.
    r.sessionData.apiStatusCache->set(std::make_shared<StatusSlot>());
    return self->fetch(uri, params);
  };
  ref.retrievePageQueued = [self, record](const RefType&, const Uri& uri, const Params& params) {
    record("retrievePageQueued", uri, params);
    // The call is recorded now but the request only when the action runs, so calls() can be ahead
    // of requests(). The action holds copies of uri and params, because the references may be gone
    // by then.
    return WaitAction([self, uri, params] { return self->fetch(uri, params); });
  };
  ref.getApiStatusText = [](const RefType& r) {
    StatusSlotPtr slot = r.sessionData.apiStatusCache->get();
    return demandStatus(*slot, [&r] { return getApiStatus(r); });
  };
  ref.getApiStatusAction = [](const RefType& r) {
    // The slot is chosen when the action is made, not when it runs, so a retrievePage in between
    // does not change which slot it fills. The context is copied because the action may outlive
    // the reference.
    StatusSlotPtr slot = r.sessionData.apiStatusCache->get();
    return StatusAction([slot, r] { return demandStatus(*slot, [&r] { return getApiStatus(r); }); });
  };
  // This goes through the context's own getApiStatusText, so a test that replaces that callback
  // changes the refresh as well.
  ref.refreshApiStatus = [](const RefType& r) { r.getApiStatusText(r); };
  ref.connectionData.cookie = "PHPSESSID=abc123";
  ref.connectionData.userAgent = "zorvane-test";
  ref.connectionData.serverUri = server_;
  ref.connectionData.characterName = "Zorvak";
  ref.connectionData.registerSession = [](const Text&, const Uri&, const Text&, long long) {};
  ref.stateVar = std::make_shared<Cell<std::optional<GameState>>>();
  // Both callbacks discard the database actions they are given, so a context made here runs none
  // of them.
  ref.sessionData = makeSessionData([](const RefType&, DbAction) {}, [](const RefType&, DbAction) {});
  ref.logChannel = std::make_shared<Channel<LogAction>>();
  return ref;
}

}  // namespace zv::test

// The request pipeline in-process: the dispatch rows behind the state gate,
// the settings store before logout, pages without state (the fight box), and
// what the printer hook sees after a failed intercept. The game is the fake
// server; the hooks are scripts in a scratch working directory.
#include "proxy/Pipeline.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "GrV/Network.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "proxy/PageProcessing.h"
#include "ZorvaneServer/Responses.h"
#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::FakeAnswer;
using test::ScopedEnv;
using test::ScratchDir;

// Printed when a request that needs state finds none. Tests look for it to learn whether the gate
// was closed, and check that it is absent where state exists or the page is exempt.
const char* const kGateLine = "Error: Can't read state! Don't log in for the first time in a day";

// Every request made through handle gets a new ConnectionContext, but the fake game, the dispatch
// table, the log channel and the files in the scratch directory last for the whole test. The
// working directory and the captured console belong to the process, so two of these tests cannot
// run side by side in one process.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    // Copied before the chdir below, so that a relative ZORVANE_SOURCE_DIR is still resolved from
    // the old directory.
    fs::copy(fs::path(ZORVANE_SOURCE_DIR) / "Resources" / "scripts", dir_.path() / "scripts",
             fs::copy_options::recursive);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // A fresh data-file stamp: the per-request check finds nothing to do.
    const Text stamp = showValue(std::make_pair(zorvaneUserAgent(), utcNow()));
    test::writeFile(dir_.path() / "cache" / "data" / "last_update", stamp);
    // The lambda holds its own shared pointer to the channel. The thread has to be joined in
    // TearDown, because destroying a std::thread that is still joinable ends the process.
    writer_ = std::thread([channel = logChannel_] { runLogWriter(channel); });
    test::installGameFixture(game_);
    game_.serve("/main.php", FakeAnswer::page("<html>main</html>"));
  }
  void TearDown() override {
    std::this_thread::sleep_for(100ms);  // threads the requests started
    // The empty action is the signal for the log writer to finish. It goes in after the wait, so
    // that late entries are queued ahead of it, and before the join, which would otherwise block.
    logChannel_->put(LogAction{});
    writer_.join();
    ASSERT_EQ(::chdir(oldCwd_), 0);
  }

  // Replaces the copied hook of that name, or adds one, for this test's scratch directory only.
  // Call it before the request that should run the hook.
  void script(const std::string& name, const std::string& lua) {
    test::writeFile(dir_.path() / "scripts" / name, lua);
  }

  // A logged-in session whose state loads from the files.
  void seedState(StateMap character = {}) {
    StateMap session{{"character", "Zorvak"}, {"pwd", "0123456789abcdef0123456789abcdef"},
                     {"ascension number", "3"}, {"day", "2"}};
    // The session file is found through the MD5 of the cookie's session value, so "abc123" here
    // and in PHPSESSID=abc123 must stay the same. The character file is then found by name. No
    // files are written for the other sets, and the state still loads.
    writeStateFile(sessionFileName(md5Hex("abc123")), session);
    writeStateFile(characterFileName("Zorvak"), character);
    cookie_ = "PHPSESSID=abc123";
  }

  // Uses whatever cookie_ holds at that moment: until seedState has run there is no cookie and
  // therefore no state. The two database callbacks do nothing, so no test needs a database.
  ConnectionContext context() {
    ConnectionContext context;
    context.connection.cookie = cookie_;
    context.connection.userAgent = "test";
    context.connection.serverUri = game_.baseUri();
    context.connection.connection = channel_;
    context.connection.characterName = Text("Zorvak");
    context.session = makeSessionData([](const RefType&, DbAction) {}, [](const RefType&, DbAction) {});
    context.logChannel = logChannel_;
    return context;
  }

  // Leaving params out makes the request a GET; passing a list, even an empty one, makes it a
  // POST.
  HttpResponse handle(const Text& target, const Params& params = std::nullopt) {
    return proxyHandler(table_, Uri::parse(target), params, context());
  }

  // Runs the request with the console captured.
  std::pair<HttpResponse, std::string> handleCapturing(const Text& target,
                                                       const Params& params = std::nullopt) {
    // Google Test allows one stdout capture at a time, so a table row called from inside the
    // request must not start another.
    testing::internal::CaptureStdout();
    HttpResponse response = handle(target, params);
    return {response, testing::internal::GetCapturedStdout()};
  }

  char oldCwd_[4096] = {};
  // The order of these members matters: home_ is built from dir_ and channel_ from game_, and
  // members are initialized in the order they are declared.
  ScratchDir dir_;
  ScopedEnv home_{"ZORVANE_DIRECTORY", (dir_.path() / "home").string()};
  test::FakeGameServer game_;
  ConnChan channel_ = connchan(game_.baseUrl());
  LogChannel logChannel_ = std::make_shared<Channel<LogAction>>();
  std::thread writer_;
  std::optional<Text> cookie_;
  // Tests fill in single rows with lambdas that often capture locals by reference; that works
  // because handle runs the row before the test function ends.
  DispatchTable table_;
};

// allparams is the URI's query pairs followed by the parameters; without a
// query it is the request's parameters themselves, not a copy of them.
TEST(PipelineRequestPairs, QueryPairsThenTheParameters) {
  struct Case {
    const char* uri;
    Params params;
    FormPairs allparams;
    bool theParameters;
  };
  const std::vector<Case> cases = {
      {"/main.php", FormPairs{{"text", "a"}}, {{"text", "a"}}, true},
      {"/main.php?x=1", FormPairs{{"text", "a"}}, {{"x", "1"}, {"text", "a"}}, false},
      {"/main.php?x=1", std::nullopt, {{"x", "1"}}, false},
      {"/main.php", std::nullopt, {}, false},
      {"/main.php", FormPairs{}, {}, true},
  };
  for (const Case& c : cases) {
    const PipelineRequest request(uriFromString(c.uri), c.params);
    EXPECT_EQ(request.allparams(), c.allparams) << c.uri;
    // Compares addresses, not contents, to tell the original list from an equal copy. The first
    // operand keeps an absent list from being dereferenced and makes the result false for it. An
    // empty but present list still has to be the caller's own object.
    EXPECT_EQ(c.params && &request.allparams() == &*c.params, c.theParameters) << c.uri;
    EXPECT_EQ(request.path, "/main.php");
  }
}

TEST_F(PipelineTest, OwnPageWithoutStateIsFetchedFromTheGameBehindTheGate) {
  int served = 0;
  // Should never run here; the counter proves that a closed gate skips the row instead of calling
  // it with an empty state.
  table_.settings = [&](const RefType&, const PipelineRequest&) {
    ++served;
    return makeResponse("settings", Uri(), {});
  };
  // The fake game answers the proxy's own path too, so the body shows where the page came from.
  // The printer hook still runs on it, although there is no state.
  game_.serve("/custom-settings", FakeAnswer::page("the game's answer"));
  script("printer.lua", "return 'printed:' .. text\n");
  auto [response, console] = handleCapturing("/custom-settings");
  EXPECT_EQ(served, 0);
  EXPECT_THAT(console, HasSubstr(kGateLine));
  EXPECT_THAT(console, Not(HasSubstr("can't currently read state")));
  EXPECT_EQ(response.body, "printed:the game's answer");
  EXPECT_EQ(game_.requestsFor("/custom-settings").size(), 1u);
}

TEST_F(PipelineTest, OwnPageWithStateRunsItsHandler) {
  seedState();
  table_.settings = [](const RefType& ref, const PipelineRequest& request) {
    EXPECT_TRUE(request.stateAvailable);
    // The state is already loaded into stateVar when the row is called, so a handler may read it
    // without loading anything itself.
    EXPECT_EQ(getState(*ref.stateVar, "session", "character"), "Zorvak");
    return makeResponse("settings page", request.uri, {});
  };
  auto [response, console] = handleCapturing("/custom-settings?x=1");
  EXPECT_EQ(response.body, "settings page");
  EXPECT_THAT(console, Not(HasSubstr(kGateLine)));
  // An own page is answered entirely by its row; the game must not see the request at all.
  EXPECT_TRUE(game_.requestsFor("/custom-settings").empty());
}

TEST_F(PipelineTest, LoginPostIsHandledEvenWithoutStateAndLoginGetIsAPage) {
  int logins = 0;
  table_.login = [&](const RefType&, const PipelineRequest& request) {
    ++logins;
    EXPECT_FALSE(request.stateAvailable);
    return makeResponse("logged in", request.uri, {});
  };
  // The parameters make this a login POST, which goes to the login row although no state can exist
  // before a login. The GET further down must leave the counter at 1 and must not print the gate
  // line either.
  EXPECT_EQ(handleCapturing("/login.php", FormPairs{{"loginname", "Zorvak"}}).first.body, "logged in");
  EXPECT_EQ(logins, 1);
  auto [page, console] = handleCapturing("/login.php");
  EXPECT_EQ(logins, 1);
  EXPECT_THAT(page.body, HasSubstr("login"));
  EXPECT_THAT(console, Not(HasSubstr(kGateLine)));
}

TEST_F(PipelineTest, LogoutStoresSettingsFirstAndOnlyWithState) {
  game_.serve("/logout.php", FakeAnswer::page("bye"));
  // Starts at a value other than the expected 0, so the check below cannot pass by accident if the
  // store never ran.
  size_t logoutsSeenByStore = 99;
  int stores = 0;
  table_.storeServerSettings = [&](const RefType&) {
    ++stores;
    // Counts the logout requests at the moment of storing. Zero means the game has not been told
    // to log out yet, so the session can still be used to save the settings.
    logoutsSeenByStore = game_.requestsFor("/logout.php").size();
    return Text("{\"zorvane state\":1}");
  };
  // Has to come before seedState, which sets the cookie for every later request of this test.
  auto [stateless, quiet] = handleCapturing("/logout.php");
  EXPECT_EQ(stores, 0);
  EXPECT_THAT(quiet, Not(HasSubstr("stored settings")));

  seedState();
  // Forgets the stateless logout above; otherwise the store would count one request and the order
  // check would fail.
  game_.clearRequests();
  auto [response, console] = handleCapturing("/logout.php");
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(logoutsSeenByStore, 0u);
  // The size is that of the stored text: 15 characters for the quoted name, two braces, a colon
  // and the digit 1 make 19.
  EXPECT_THAT(console, HasSubstr("stored settings on server (19 bytes.)"));
  EXPECT_THAT(response.body, HasSubstr("bye"));
}

TEST_F(PipelineTest, FightWithoutStateGetsTheRedBoxAndNoPrinter) {
  // The box depends on where the page was finally served from: /adventure.php is asked for, but
  // the answer comes from /fight.php.
  game_.serve("/adventure.php", FakeAnswer::redirect("/fight.php"));
  game_.serve("/fight.php", FakeAnswer::page("<html>a fight</html>"));
  script("printer.lua", "return 'printed:' .. text\n");
  HttpResponse fight = handleCapturing("/adventure.php").first;
  EXPECT_THAT(fight.body, StartsWith("<pre style=\"color: red\">Error: zorvane can't read state!</pre>"));
  EXPECT_THAT(fight.body, HasSubstr("a fight"));
  EXPECT_THAT(fight.body, Not(HasSubstr("printed:")));
  // One Content-Type: the red-box reply is built without the page's headers.
  EXPECT_EQ(fight.headers.size(), 2u);

  // The counterpart: without state an ordinary page gets no box, goes through the printer and
  // keeps its own header beside the two defaults.
  HttpResponse main = handleCapturing("/main.php").first;
  EXPECT_THAT(main.body, StartsWith("printed:"));
  EXPECT_EQ(main.headers.size(), 3u);
}

TEST_F(PipelineTest, PrinterSeesTheErrorPathAfterAFailedIntercept) {
  seedState();
  script("intercept.lua", "error('no page for you')\n");
  // Returns what the hook was given, so the body shows that a failed intercept hands on the path
  // /error and the error text in place of the page. The game is never asked for /main.php.
  script("printer.lua", "return path .. '|' .. text\n");
  auto [response, console] = handleCapturing("/main.php");
  EXPECT_THAT(response.body, StartsWith("/error|<pre style=\"color: red\">intercept.lua error: "));
  EXPECT_THAT(response.body, HasSubstr("</pre>{No page loaded.}"));
  EXPECT_THAT(console, HasSubstr("intercept.lua error: "));
  EXPECT_TRUE(game_.requestsFor("/main.php").empty());
}

TEST_F(PipelineTest, ProcessHookFailureComesBackWrappedInPre) {
  seedState({{"run automation scripts", "no"}});
  script("process-page.lua", "error('process broke')\n");
  auto [response, console] = handleCapturing("/main.php");
  EXPECT_THAT(console, HasSubstr("Error processing page: "));
  // Two layers of pre: the inner red one holds the hook's error, the outer one comes from
  // reporting the failed processing as a page. The game's text follows the error, so the player
  // still sees the page.
  EXPECT_THAT(response.body, StartsWith("<pre><pre style=\"color: red\">process-page.lua error: "));
  EXPECT_THAT(response.body, HasSubstr("<html>main</html></pre>"));
}

// With automation off the game's answer is fetched directly: the hooks see the
// path it was finally served from, and the browser gets it as a 200 reply at
// the address it asked for, whatever the game's status.
TEST_F(PipelineTest, GamesAnswerReachesHooksAndBrowserAsA200) {
  seedState({{"run automation scripts", "no"}});
  game_.serve("/adventure.php", FakeAnswer::redirect("/fight.php"));
  game_.serve("/fight.php", FakeAnswer::page("a fight"));
  game_.serve("/gone.php", FakeAnswer::page("not here", 404));
  // The two hooks run one after the other and each adds its view. For /adventure.php, "a fight"
  // becomes "/fight.php|a fight" here, and the printer puts "/adventure.php>/fight.php|" in front
  // of that.
  script("process-page.lua", "return path .. '|' .. text\n");
  script("printer.lua", "return requestpath .. '>' .. path .. '|' .. text\n");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/adventure.php", "/adventure.php>/fight.php|/fight.php|a fight"},
      {"/gone.php", "/gone.php>/gone.php|/gone.php|not here"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    HttpResponse response = handleCapturing(target).first;
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.size(), 3u);  // the page's Content-Type and the two defaults
  }
}

// Every request gets a fresh state cell, loaded again from the files.
TEST_F(PipelineTest, EachRequestLoadsTheStateAfresh) {
  seedState({{"k", "1"}});
  // Keeps the shared pointers, not bare addresses: the first cell stays alive, so the second
  // cannot be allocated at the same address and the final inequality means something.
  std::vector<std::pair<std::optional<Text>, std::shared_ptr<StateCell>>> seen;
  table_.settings = [&](const RefType& ref, const PipelineRequest& request) {
    seen.emplace_back(getState(*ref.stateVar, "character", "k"), ref.stateVar);
    return makeResponse("", request.uri, {});
  };
  handleCapturing("/custom-settings");
  // Changes the file between the two requests; a state kept from the first one would still show
  // "1".
  writeStateFile(characterFileName("Zorvak"), {{"k", "2"}});
  handleCapturing("/custom-settings");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "1");
  EXPECT_EQ(seen[1].first, "2");
  EXPECT_NE(seen[0].second, seen[1].second);
}

// A save is left out only when the same request has already saved exactly
// these sets for the same session and character and the files still hold them
// (or a later save of the request will look at the files).
// Every other save writes the files and queues the database rows, also the
// first save of a request whose files are current (the rows may be missing).
TEST_F(PipelineTest, SaveWritesOnlyWhatChanged) {
  seedState({{"k", "1"}});
  int queued = 0;
  auto requestContext = [&] {
    ConnectionContext c = context();
    // Replaces the callback that does nothing with a counter. One queued call stands for one save
    // that was really written.
    c.session.withStateDatabase = [&queued](const RefType&, DbAction) { ++queued; };
    return makePageContext(c);
  };
  // The five sets are given in the order request, session, character, ascension, day. The session
  // set is read back from its file so that it equals what seedState stored.
  const GameState loaded{{}, readStateFile(sessionFileName(md5Hex("abc123"))), {{"k", "1"}}, {}, {}};
  RefType earlier = requestContext();
  earlier.stateVar->set(loaded);
  saveChangedState(earlier);  // all four files hold `loaded` from here on

  // A new request has no record of earlier saves, so the first step must write although the files
  // already match.
  RefType ref = requestContext();
  ref.stateVar->set(loaded);
  // The copy shares the state cell with ref and differs only in the spelling of the name, which is
  // enough to count as another character for the database rows.
  RefType otherSpelling = ref;
  otherSpelling.connectionData.characterName = Text("zorvak");
  const fs::path stateDir = dir_.path() / "home" / "state";
  struct Step {
    const char* name;
    std::function<void()> change;
    const RefType* context;
    bool written;
    // Tells saveChangedState that the same request will save again, which lets it skip looking at
    // the files this time.
    bool laterSaveFollows = false;
  };
  auto edit = [&](auto f) {
    // Makes a step that copies the state, changes the copy and puts it back into the cell. The
    // function f is captured by value because the parameter of edit is gone by the time the step
    // runs.
    return [&ref, f] {
      GameState state = *ref.stateVar->get();
      f(state);
      ref.stateVar->set(state);
    };
  };
  // The steps build on one another and cannot be reordered. With ascension number 3, "new day"
  // moves the day set to day-Zorvak-3-3.state, the file that later steps remove. The request set
  // is never stored, so changing only that writes nothing.
  const std::vector<Step> steps = {
      {"first save of a new request", [] {}, &ref, true},
      {"unchanged", [] {}, &ref, false},
      {"only the request set", edit([](GameState& s) { s.request["r"] = "1"; }), &ref, false},
      {"changed value", edit([](GameState& s) { s.character["k"] = "2"; }), &ref, true},
      {"removed key", edit([](GameState& s) { s.character.erase("k"); }), &ref, true},
      {"new day", edit([](GameState& s) { s.session["day"] = "3"; }), &ref, true},
      {"day file removed", [&] { fs::remove(stateDir / "day-Zorvak-3-3.state"); }, &ref, true},
      {"file changed behind", [&] { writeStateFile("char-Zorvak.state", {{"x", "y"}}); }, &ref, true},
      {"unchanged again", [] {}, &ref, false},
      {"file removed before a save that a later one follows",
       [&] { fs::remove(stateDir / "day-Zorvak-3-3.state"); }, &ref, false, true},
      {"the later save puts it back", [] {}, &ref, true},
      {"other character database", [] {}, &otherSpelling, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The counter runs on over all steps, so only the difference made by this step is checked.
    const int before = queued;
    saveChangedState(*step.context, step.laterSaveFollows);
    EXPECT_EQ(queued - before, step.written ? 1 : 0);
  }
  EXPECT_TRUE(fs::exists(stateDir / "day-Zorvak-3-3.state"));
  // "removed key" left the character set empty, and the save after "file changed behind" replaced
  // the foreign pair x, y with that empty set.
  EXPECT_EQ(readStateFile("char-Zorvak.state"), StateMap{});
}

}  // namespace
}  // namespace zv

// A real browser through the running program: headless Chromium gets the
// game's session cookie from the fake game server (a redirect that sets it),
// follows the redirect to the program's port, and the DOM it builds from the
// answer is read back. Skipped when Chromium is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Logging/PageLoad.h"
#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kChromium = "/usr/bin/chromium";
const char* const kCookieValue = "abc123def";

const char* const kPrinter =
    "return text .. '<div id=\"printer-mark\">printed by the hook</div>'\n";
const char* const kAutomate =
    "if requestpath == '/fight.php' then error('automate broke for the test') end\n"
    "return text\n";

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed at " << kChromium;
    installGameFixture(game_);
    game_.serve("/main.php", FakeAnswer::page("<html><body><p id=\"game\">main of the game</p></body></html>"));
    game_.serve("/fight.php", FakeAnswer::page("<html><body><p id=\"game\">a fight</p></body></html>"));
    // The cookie is set for 127.0.0.1, so the browser sends it to the program's port too.
    game_.handle("/setcookie", [this](const FakeRequest& request) {
      Text to = "/main.php";
      for (const auto& [name, value] : request.queryPairs()) {
        if (name == "to") to = value;
      }
      return FakeAnswer::redirect("http://127.0.0.1:" + std::to_string(proxy_->port()) + to)
          .withCookie("PHPSESSID=" + Text(kCookieValue) + "; path=/");
    });
    seedLoggedInSession(bundle_, game_.baseUri(), kCookieValue);
    bundle_.writeScript("printer.lua", kPrinter);
    bundle_.writeScript("automate.lua", kAutomate);
    proxy_ = std::make_unique<ProxyProcess>(
        bundle_, std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle_.home().string()},
                                                    {"ZORVANE_SERVER", game_.baseUrl()}});
  }

  // The DOM Chromium builds for the page `to` of the program, reached through
  // the cookie-setting redirect. Every host but the loopback address is
  // unresolvable for the browser, so nothing leaves this machine.
  std::string dumpDom(const std::string& to) {
    ScratchDir profile("zv-chromium");
    const fs::path out = profile.path() / "dom.html";
    const fs::path err = profile.path() / "stderr.txt";
    std::string command = "timeout 60 ";
    command += kChromium;
    command += " --headless --disable-gpu --disable-background-networking --disable-component-update"
               " --disable-sync --no-first-run --no-default-browser-check --disable-extensions"
               " --disable-default-apps --disable-domain-reliability --metrics-recording-only"
               " '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'";
    if (::geteuid() == 0) command += " --no-sandbox";
    command += " --user-data-dir=" + (profile.path() / "profile").string();
    command += " --dump-dom 'http://127.0.0.1:" + std::to_string(game_.port()) + "/setcookie?to=" +
               to + "'";
    command += " > " + out.string() + " 2> " + err.string();
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command << "\n" << readFile(err);
    return readFile(out);
  }

  // Members go in reverse order: the game server's threads (whose cookie
  // handler reads proxy_) end before the program is stopped.
  StagedBundle bundle_;
  std::unique_ptr<ProxyProcess> proxy_;
  FakeGameServer game_;
};

TEST_F(BrowserTest, ThePrinterHooksMarkIsInTheDom) {
  const std::string dom = dumpDom("/main.php");
  EXPECT_THAT(dom, HasSubstr("<p id=\"game\">main of the game</p>"));
  EXPECT_THAT(dom, HasSubstr("<div id=\"printer-mark\">printed by the hook</div>"));
  EXPECT_THAT(dom, Not(HasSubstr("color: red")));
  // The browser came with the game's cookie, and the page was served with state.
  auto fetched = game_.requestsFor("/main.php");
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.back().header("Cookie"), "PHPSESSID=" + std::string(kCookieValue));
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("loadstate exception")));
}

TEST_F(BrowserTest, AFailingHooksRedBoxIsInTheDom) {
  const std::string dom = dumpDom("/fight.php");
  EXPECT_THAT(dom, HasSubstr("<pre style=\"color: red\">automate.lua error: "));
  EXPECT_THAT(dom, HasSubstr("automate broke for the test"));
  EXPECT_THAT(dom, HasSubstr("<p id=\"game\">a fight</p>"));
  EXPECT_THAT(dom, HasSubstr("<div id=\"printer-mark\">printed by the hook</div>"));
}

// A detailed-log line of one page load at the place `placeName`.
std::string logLine(long long turns, const Text& requested, const Text& placeName) {
  LogItem item;
  item.time = ZonedTime{1299320430, 0, 0, "UTC"};
  item.statusBefore = nlohmann::ordered_json{
      {"status", {{"turnsthisrun", turns}, {"lastadv", {{"name", placeName}, {"link", "shore.php"}}}}}}
                          .dump();
  item.sessionId = "0123456789abcdef0123456789abcdef";
  item.requestedUrl = Uri::parse(requested);
  item.retrievedUrl = item.requestedUrl;
  item.pageText = "page";
  return detailedLogLine(item) + "\n";
}

// The log viewer runs on the game's origin: markup in a log file's name or in
// a place name the game reported must reach the DOM as text, not as elements.
TEST_F(BrowserTest, TheLogViewerShowsMarkupFromTheLogsAsText) {
  const fs::path logs = bundle_.home() / "logs" / "detailed";
  fs::create_directories(logs);
  writeFile(logs / "<img id=injected src=x>-1-detailed.txt", "");
  writeFile(logs / "Zorvak-2-detailed.txt",
            logLine(0, "/shore.php", "<img id=injected2 src=x>") + logLine(1, "/main.php", "Main"));

  const std::string list = dumpDom("/custom-logs");
  EXPECT_THAT(list, HasSubstr("&lt;img id=injected src=x&gt;"));
  EXPECT_THAT(list, Not(HasSubstr("<img")));
  const std::string summary = dumpDom("/custom-logs%3Fwhich%3DZorvak-2");
  EXPECT_THAT(summary, HasSubstr("[1] &lt;img id=injected2 src=x&gt;"));
  EXPECT_THAT(summary, Not(HasSubstr("<img")));
}

}  // namespace
}  // namespace zv::test

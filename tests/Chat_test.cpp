// The chat path end to end: only new chat messages go through the chat hook,
// the reply is the bare body, a failing hook costs nothing but a console line,
// and the chat hook's status demands never share the page requests' status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The same session id as the one start() seeds into the bundle. The cookie test compares the
// header that reaches the game server with this whole string.
const char* const kCookie = "PHPSESSID=abc123def";

// Each test calls start() itself, because the hook script differs per test. proxy_ is declared
// last and so destroyed first, while the game server and the bundle it uses still exist.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installGameFixture(game_);
    game_.serve("/newchatmessages.php", FakeAnswer::page("new lines"));
    game_.serve("/submitnewchat.php", FakeAnswer::page("posted"));
    game_.serve("/favicon.ico", FakeAnswer::page("icon bytes"));
  }
  // The session and the script are written before the process starts. get() dereferences proxy_,
  // so it may be called only after this.
  void start(const std::string& chatScript) {
    seedLoggedInSession(bundle_, game_.baseUri(), "abc123def");
    bundle_.writeScript("chat.lua", chatScript);
    proxy_ = std::make_unique<ProxyProcess>(
        bundle_, std::map<std::string, std::string>{{"ZORVANE_DIRECTORY", bundle_.home().string()},
                                                    {"ZORVANE_SERVER", game_.baseUrl()}});
  }
  Bytes get(const std::string& target) { return roundTrip(proxy_->port(), browserGet(target, kCookie)); }

  StagedBundle bundle_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ChatTest, OnlyNewMessagesGoThroughTheChatHookAndTheReplyIsBare) {
  // The hook echoes its inputs, so the expected text shows that path comes without the query and
  // requestquery keeps its question mark.
  start("return 'hooked[' .. text .. '|' .. path .. '|' .. requestquery .. ']'\n");
  EXPECT_EQ(get("/newchatmessages.php?lasttime=7"),
            "HTTP/1.1 200 \r\n\r\nhooked[new lines|/newchatmessages.php|?lasttime=7]");
  // Had the hook run here, the body would begin with "hooked[".
  EXPECT_EQ(roundTrip(proxy_->port(), browserPost("/submitnewchat.php", "graf=hello", kCookie)),
            "HTTP/1.1 200 \r\n\r\nposted");
  EXPECT_EQ(get("/favicon.ico"), "HTTP/1.1 200 \r\n\r\nicon bytes");
  auto posts = game_.requestsFor("/submitnewchat.php");
  // Stops the test before posts[0] is read from an empty list.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, "graf=hello");
  EXPECT_EQ(posts[0].header("Cookie"), kCookie);
}

TEST_F(ChatTest, AFailingChatHookLeavesTheMessagesUnchanged) {
  start("error('chat hook broke')\n");
  EXPECT_EQ(get("/newchatmessages.php"), "HTTP/1.1 200 \r\n\r\nnew lines");
  // The console line comes from another process and may arrive after the reply, so the test waits
  // for it before reading the console.
  EXPECT_TRUE(proxy_->waitForConsole("chat error: "));
  EXPECT_THAT(proxy_->console(), HasSubstr("chat hook broke"));
}

TEST_F(ChatTest, EveryStatusDemandOfTheChatHookFetchesAfresh) {
  start("local a = get_status_info()\nlocal b = get_status_info()\nreturn 'two statuses'\n");
  // Counted after start(), so only the hook's own fetches make the difference: two calls must add
  // two, where a shared status would add fewer.
  const size_t before = game_.requestsFor("/api.php").size();
  EXPECT_EQ(get("/newchatmessages.php"), "HTTP/1.1 200 \r\n\r\ntwo statuses");
  EXPECT_EQ(game_.requestsFor("/api.php").size(), before + 2);
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("chat error")));
}

TEST_F(ChatTest, AnUpstreamFailureIsTheFailureReply) {
  // Takes the place of the page that SetUp served for this path.
  game_.serve("/newchatmessages.php", FakeAnswer::drop());
  start("return text\n");
  RawReply reply = splitReply(get("/newchatmessages.php"));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 ");
  EXPECT_THAT(reply.body, ::testing::StartsWith("Error:\n\n"));
}

}  // namespace
}  // namespace zv::test

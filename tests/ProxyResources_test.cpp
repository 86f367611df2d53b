// The program against hostile or careless browsers, end to end: header values
// that would split into extra lines toward the game, login posts for names the
// game never confirmed, and a player's session kept alive under a small
// descriptor limit while another client opens new cookies and idle
// connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "GrV/Util.h"
#include "support/FakeGameServer.h"
#include "support/GameFixtures.h"
#include "support/ProxyHarness.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kCookieValue = "resources0session";
const Text kPage = "<html><body>the game's main page</body></html>";

// A connection to the program that sends nothing; closed with the object.
class IdleConnection {
 public:
  explicit IdleConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Lowers this process's descriptor limit while the program is started, so
// that the program inherits it; the test itself gets its own limit back.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LowDescriptorLimit() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class ProxyResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installGameFixture(game_);
    game_.serve("/main.php", FakeAnswer::page(kPage));
    seedLoggedInSession(bundle_, game_.baseUri(), kCookieValue);
  }

  std::map<std::string, std::string> environment() const {
    return {{"ZORVANE_DIRECTORY", bundle_.home().string()}, {"ZORVANE_SERVER", game_.baseUrl()}};
  }
  void start() { proxy_ = std::make_unique<ProxyProcess>(bundle_, environment()); }

  Bytes loggedInGet(const std::string& target = "/main.php") {
    return roundTrip(proxy_->port(), browserGet(target, std::string("PHPSESSID=") + kCookieValue), 30s);
  }

  StagedBundle bundle_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
};

// A CR or NUL inside a header value is refused without a reply, and none of
// the smuggled text reaches the game; the next clean request is served.
TEST_F(ProxyResourcesTest, HeaderValuesWithLineBreaksNeverReachTheGame) {
  start();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"CR in the user agent",
       "GET /main.php HTTP/1.1\r\nUser-Agent: Mozilla\rX-Injected: yes\rCookie: PHPSESSID=attackerfixed\r\n\r\n"},
      {"CR in the cookie", "GET /main.php HTTP/1.1\r\nCookie: PHPSESSID=a\rX-Injected: yes\r\n\r\n"},
      {"NUL in the cookie", Bytes("GET /main.php HTTP/1.1\r\nCookie: PHPSESSID=a\0X-Injected: yes\r\n\r\n", 63)},
      {"CR in a continuation line",
       "GET /main.php HTTP/1.1\r\nUser-Agent: Mozilla\r\n more\rX-Injected: yes\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(roundTrip(proxy_->port(), request, 10s), "");
  }
  EXPECT_THAT(loggedInGet(), StartsWith("HTTP/1.1 200 "));
  for (const FakeRequest& received : game_.requests()) {
    EXPECT_THAT(received.raw, Not(HasSubstr("X-Injected"))) << received.target;
    EXPECT_THAT(received.raw, Not(HasSubstr("attackerfixed"))) << received.target;
  }
  EXPECT_EQ(occurrences(proxy_->console(), "recverror ErrorParse \"receiveHTTP head line holding a carriage return or NUL\""),
            cases.size());
}

// Login posts that the program refuses itself (a password in clear) name
// characters the game never confirmed: they open no database and no file.
TEST_F(ProxyResourcesTest, RefusedLoginsOpenNoCharacterDatabase) {
  start();
  ASSERT_THAT(loggedInGet(), StartsWith("HTTP/1.1 200 "));
  for (int i = 0; i < 20; ++i) {
    Bytes reply = roundTrip(proxy_->port(),
                            browserPost("/login.php", "loginname=Stranger" + std::to_string(i) + "&password=secret",
                                        std::string("PHPSESSID=") + kCookieValue));
    EXPECT_THAT(reply, HasSubstr("Non-secure login rejected.")) << i;
  }
  ASSERT_THAT(loggedInGet(), StartsWith("HTTP/1.1 200 "));
  for (const auto& entry : fs::directory_iterator(bundle_.home() / "state")) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("Stranger")));
  }
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("opening state db: character-Stranger")));
}

// Under a 256-descriptor limit the player's session is served while another
// client opens a stream of new cookies and holds idle connections; when that
// client takes every descriptor, the program says so once, waits, and serves
// the player again as soon as descriptors come back.
TEST_F(ProxyResourcesTest, LoggedInSessionIsServedUnderALowDescriptorLimit) {
  {
    LowDescriptorLimit limit(256);
    ASSERT_TRUE(limit.active());
    start();
  }
  ASSERT_THAT(loggedInGet(), StartsWith("HTTP/1.1 200 "));

  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(proxy_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 160; ++i) {
    Bytes reply = roundTrip(proxy_->port(), browserGet("/main.php", "PHPSESSID=stranger" + std::to_string(i)), 30s);
    ASSERT_THAT(reply, StartsWith("HTTP/")) << "cookie " << i << "\n" << proxy_->console();
    if (i % 20 == 19) {
      ASSERT_THAT(loggedInGet(), HasSubstr(kPage)) << "after " << i + 1 << " cookies\n" << proxy_->console();
    }
  }
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("accept error")));

  // Every descriptor taken: accepting fails, and says so once per run.
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<IdleConnection>(proxy_->port()));
  ASSERT_TRUE(proxy_->waitForConsole("accept error: ", 10s)) << proxy_->console();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(occurrences(proxy_->console(), "accept error: "), 2u);
  idle.clear();
  EXPECT_THAT(loggedInGet(), HasSubstr(kPage)) << proxy_->console();
  EXPECT_THAT(proxy_->console(), HasSubstr("accepting again after "));
  EXPECT_FALSE(proxy_->waitForExit(10ms).has_value()) << proxy_->errors();
}

}  // namespace
}  // namespace zv::test

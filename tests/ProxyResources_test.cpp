// The program against hostile or careless browsers, end to end: header values
// that would split into extra lines toward the game, login posts for names the
// game never confirmed, a player's session kept alive under a small
// descriptor limit while another client opens new cookies and idle
// connections, connections beyond the limit waiting in the listen queue,
// pages keeping their state while connections use up the descriptors,
// request bodies held within their budget, and the memory one large accepted
// form costs while it is processed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "GrV/Util.h"
#include "Settings.h"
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
  int localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// What /proc tells of a process: entries of one of its folders, or a field of
// its status in kB.
size_t entriesOf(pid_t pid, const char* folder) {
  size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}
long statusKilobytes(pid_t pid, const std::string& field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// True once the program has accepted the connection from `clientPort` to its
// `port`: until then the connection waits in the listen queue, and its socket
// on the program's side has no inode yet.
bool accepted(int port, int clientPort) {
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::snprintf(remote, sizeof remote, ":%04X", clientPort);
  std::istringstream table(readFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (localAddress.size() > 5 && localAddress.substr(localAddress.size() - 5) == local &&
        remoteAddress.size() > 5 && remoteAddress.substr(remoteAddress.size() - 5) == remote) {
      return inode != "0";
    }
  }
  return false;
}

// The automate hook counts the pages in the ascension's state and puts the
// count into the page: a page served without its state has no count, and one
// whose state was not saved repeats the last.
const char* const kCountingAutomate =
    "local pages = (tonumber(get_state('ascension', 'pages')) or 0) + 1\n"
    "set_state('ascension', 'pages', pages)\n"
    "return text .. '<!--page ' .. pages .. '-->'\n";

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
  void start(std::optional<unsigned long> openFileLimit = std::nullopt) {
    proxy_ = std::make_unique<ProxyProcess>(bundle_, environment(), 0, true, openFileLimit);
  }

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
// client would take the descriptors that pages need, the program says so once
// and waits, and serves the player again as soon as descriptors come back.
TEST_F(ProxyResourcesTest, LoggedInSessionIsServedUnderALowDescriptorLimit) {
  start(256);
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
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("file descriptors free")));

  // More idle connections than there are descriptors: the program stops
  // accepting at its reserve instead of running out, and says so once.
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<IdleConnection>(proxy_->port()));
  ASSERT_TRUE(proxy_->waitForConsole("file descriptors free; new ones wait", 10s)) << proxy_->console();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(occurrences(proxy_->console(), "file descriptors free"), 1u);
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("accept error")));
  idle.clear();
  EXPECT_THAT(loggedInGet(), HasSubstr(kPage)) << proxy_->console();
  EXPECT_FALSE(proxy_->waitForExit(10ms).has_value()) << proxy_->errors();
}

// Connections that take every descriptor but the reserve never take those a
// page needs: with the program at its reserve, each page it accepts still
// loads and saves its state (the count goes on) and is logged.
TEST_F(ProxyResourcesTest, PagesKeepTheirStateWhileConnectionsUseUpTheDescriptors) {
  bundle_.writeScript("automate.lua", kCountingAutomate);
  start(128);
  ASSERT_THAT(loggedInGet(), HasSubstr("<!--page 1-->")) << proxy_->console();

  // Idle connections one at a time, each taken by the program before the
  // next, until it stops taking them; the one it did not take goes again, so
  // none waits in the queue ahead of the player's pages.
  std::vector<std::unique_ptr<IdleConnection>> idle;
  const auto stopped = [&] { return proxy_->console().find("file descriptors free") != std::string::npos; };
  const auto fillUntil = std::chrono::steady_clock::now() + 30s;
  while (!stopped()) {
    ASSERT_LT(idle.size(), 128u) << "the program took every connection\n" << proxy_->console();
    ASSERT_LT(std::chrono::steady_clock::now(), fillUntil) << "the program stopped taking connections unsaid";
    idle.push_back(std::make_unique<IdleConnection>(proxy_->port()));
    ASSERT_TRUE(idle.back()->connected());
    const int client = idle.back()->localPort();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!accepted(proxy_->port(), client) && !stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    if (!accepted(proxy_->port(), client)) idle.pop_back();
  }
  ASSERT_GT(idle.size(), 20u);
  // The player's next page waits for a connection to end.
  auto waiting = std::async(std::launch::async, [this] { return loggedInGet(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  idle.erase(idle.begin());
  EXPECT_THAT(waiting.get(), HasSubstr("<!--page 2-->")) << proxy_->console();
  // Each page gives its descriptors back after its reply, unseen by the
  // connection that ended: the next is still taken at once.
  for (int page = 3; page <= 6; ++page) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_THAT(loggedInGet(), HasSubstr("<!--page " + std::to_string(page) + "-->")) << proxy_->console();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "page " << page;
  }
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("can't currently read state")));
  EXPECT_THAT(proxy_->console(), Not(HasSubstr("accept error")));
  idle.clear();
  // The last page's record is written after its reply.
  const auto logged = [&] {
    size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(bundle_.home() / "logs" / "detailed")) {
      lines += readLines(entry.path()).size();
    }
    return lines;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (logged() < 6u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logged(), 6u);
}

// Idle connections beyond the limit wait in the listen queue: the program
// holds a thread for no more of them than its limit and says once that it is
// at it; once they go, the player's page is served.
TEST_F(ProxyResourcesTest, ConnectionsBeyondTheLimitWaitInTheListenQueue) {
  start();
  ASSERT_THAT(loggedInGet(), HasSubstr(kPage));
  const size_t threadsBefore = entriesOf(proxy_->pid(), "task");
  const size_t limit = settings::kBrowserMaxConnections;
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (size_t i = 0; i < limit + 100; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(proxy_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ASSERT_TRUE(proxy_->waitForConsole("browser connections: " + std::to_string(limit) + " served at once", 10s))
      << proxy_->console();
  EXPECT_LE(entriesOf(proxy_->pid(), "task"), threadsBefore + limit);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(entriesOf(proxy_->pid(), "task"), threadsBefore + limit);
  EXPECT_EQ(occurrences(proxy_->console(), "served at once"), 1u);
  idle.clear();
  EXPECT_THAT(loggedInGet(), HasSubstr(kPage)) << proxy_->console();
}

// Request bodies in the program at once stay within their budget: bodies
// sent all but their last byte fill it, the next is refused unread with the
// connection closed and a console line, and the program holds about what the
// bodies brought; once they are gone, a form is served again.
TEST_F(ProxyResourcesTest, RequestBodiesStayWithinTheirBudget) {
  start();
  ASSERT_THAT(loggedInGet(), HasSubstr(kPage));
  const size_t size = settings::kBrowserMaxBodyBytes;
  const size_t fit = settings::kBrowserBodyBudgetBytes / size;
  const long before = statusKilobytes(proxy_->pid(), "VmRSS");
  const Bytes request = "POST /main.php HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
                        "text=" + Bytes(size - 6, 'a');  // one byte short
  std::vector<int> senders;
  for (size_t i = 0; i <= fit; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(proxy_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    senders.push_back(fd);
    for (size_t at = 0; at < request.size();) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;  // the refused one is closed under the sender
      at += static_cast<size_t>(n);
    }
  }
  ASSERT_TRUE(proxy_->waitForConsole("recverror ErrorParse \"receiveHTTP request bodies would hold more than " +
                                         std::to_string(settings::kBrowserBodyBudgetBytes) + " bytes at once",
                                     10s))
      << proxy_->console();
  EXPECT_EQ(occurrences(proxy_->console(), "bytes at once"), 1u);
  const long held = statusKilobytes(proxy_->pid(), "VmRSS") - before;
  EXPECT_LE(held * 1024.0, 2.0 * static_cast<double>(settings::kBrowserBodyBudgetBytes)) << held / 1024 << " MB held";
  for (int fd : senders) ::close(fd);
  Bytes reply = roundTrip(proxy_->port(), browserPost("/main.php", "text=" + Bytes(size - 5, 'a'),
                                                      std::string("PHPSESSID=") + kCookieValue));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 ")) << proxy_->console();
}

// The bytes of a file and, for a database, of its write-ahead log.
std::uintmax_t bytesOnDisk(const fs::path& file) {
  std::error_code error;
  std::uintmax_t total = 0;
  for (const fs::path& part : {file, fs::path(file.string() + "-wal")}) {
    const std::uintmax_t size = fs::file_size(part, error);
    if (!error) total += size;
  }
  return total;
}

// One accepted form of the largest size, processed whole (the game gets it,
// the browser its page, the page load its detailed-log line and its row),
// raises the program's peak memory by about three times its size with the
// form fetched directly (automation off). With automation on, the default
// intercept script's own work adds one more: while loadstring compiles the
// source parse_table_string made, its Lua state holds that source,
// loadstring's buffer and the constant it makes.
TEST_F(ProxyResourcesTest, ALargeFormCostsAFewTimesItsSizeWhileProcessed) {
  struct Case {
    const char* name;
    std::map<Text, Text> character;
    double multiple;  // of the form's size, at most
  };
  const std::vector<Case> cases = {
      {"automation off", {{"run automation scripts", "no"}}, 3.5},
      {"automation on", {}, 4.5},
  };
  const size_t size = settings::kBrowserMaxBodyBytes;
  const Bytes form = "text=" + Bytes(size - 5, 'a');
  const Bytes cookie = std::string("PHPSESSID=") + kCookieValue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedBundle bundle;
    seedLoggedInSession(bundle, game_.baseUri(), kCookieValue, c.character);
    ProxyProcess proxy(bundle, {{"ZORVANE_DIRECTORY", bundle.home().string()}, {"ZORVANE_SERVER", game_.baseUrl()}});
    ASSERT_THAT(roundTrip(proxy.port(), browserPost("/main.php", "warm=up", cookie), 30s), HasSubstr(kPage));
    game_.clearRequests();

    // The peak from here on: the high-water mark is set back to what the
    // program holds now.
    { std::ofstream("/proc/" + std::to_string(proxy.pid()) + "/clear_refs") << "5"; }
    const long before = statusKilobytes(proxy.pid(), "VmRSS");
    EXPECT_THAT(roundTrip(proxy.port(), browserPost("/main.php", form, cookie), 60s), HasSubstr(kPage))
        << proxy.console();
    // The page load's line and row are written after the reply.
    const fs::path detailed = bundle.home() / "logs" / "detailed" / "Zorvak-3-detailed.txt";
    const fs::path database = bundle.home() / "logs" / "raw" / "Zorvak-3.ascension-log.sqlite3";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((bytesOnDisk(detailed) < size || bytesOnDisk(database) < size) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(bytesOnDisk(detailed), size) << "the page load's line was not written";
    ASSERT_GE(bytesOnDisk(database), size) << "the page load's row was not written";
    std::this_thread::sleep_for(200ms);
    const double peak = 1024.0 * static_cast<double>(statusKilobytes(proxy.pid(), "VmHWM") - before);

    const std::vector<FakeRequest> posted = game_.requestsFor("/main.php");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].body == form) << "the game got " << posted[0].body.size() << " bytes";
    EXPECT_LE(peak, c.multiple * static_cast<double>(size))
        << "peak " << peak / (1 << 20) << " MB, " << peak / static_cast<double>(size) << " times the form";
  }
}

}  // namespace
}  // namespace zv::test

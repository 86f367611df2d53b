// The end-to-end harness: scratch bundles, the program as a child process and
// a raw socket client.
#include "support/ProxyHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "ZorvaneServer/Connections.h"

// Gives end-to-end tests a private copy of the program's bundle, runs its binary as a child
// process and talks to it over loopback sockets. A StagedBundle must outlive the ProxyProcess
// started from it, since the binary, the scripts and the console files lie in its scratch
// directory. Session seeding writes state under the bundle's home, for a child given that path as
// ZORVANE_DIRECTORY. Requests built by browserGet or browserPost go through roundTrip, and
// splitReply takes the answer apart. The ProxyProcess methods learn of the child's end through
// reap, which keeps the exit status for later calls.
extern char** environ;

namespace zv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id and a random number keep test processes that run side by side out of each other's
// directories.
ScratchDir::ScratchDir(const std::string& prefix) {
  std::random_device seed;
  path_ = fs::temp_directory_path() /
          (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // returned. A variable that was unset leaves old_ empty and is unset again at the end; one set
  // to "" is restored as "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  // A final line feed adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

StagedBundle::StagedBundle() : dir_("zv-bundle") {
  const fs::path stage = ZORVANE_STAGE_DIR;
  fs::create_directories(root() / "bin");
  std::error_code linkError;
  // A hard link runs as the copy's own path, so the program finds this bundle's
  // Resources; copying is the fallback across file systems.
  fs::create_hard_link(stage / "bin" / "zorvane", binary(), linkError);
  if (linkError) fs::copy_file(stage / "bin" / "zorvane", binary());
  // The shipped scripts as the source tree has them: the staged bundle's are
  // the player's, which a rebuild leaves alone.
  fs::create_directories(resources() / "scripts");
  // Copied, not linked, so writeScript and removeScript change this bundle alone.
  fs::copy(fs::path(ZORVANE_SOURCE_DIR) / "Resources" / "scripts", resources() / "scripts",
           fs::copy_options::recursive);
  fs::create_directories(resources() / "cache" / "data");
  fs::create_directories(home());
  // A fresh stamp of this version: the start-up check finds nothing due.
  const Text stamp = showValue(std::make_pair(zorvaneUserAgent(), utcNow()));
  writeFile(resources() / "cache" / "data" / "last_update", stamp);
  writeFile(resources() / "cache" / "data" / "last_attempt", stamp);
}

void StagedBundle::writeScript(const std::string& name, const std::string& lua) const {
  writeFile(resources() / "scripts" / name, lua);
}

void StagedBundle::removeScript(const std::string& name) const {
  // A script that is already absent is no error.
  fs::remove(resources() / "scripts" / name);
}

GameState seedLoggedInSession(const StagedBundle& bundle, const Uri& server,
                              const Text& cookieValue, const std::map<Text, Text>& character) {
  // Stays in force until the function returns, so the state files and both databases are opened
  // while ZORVANE_DIRECTORY names this bundle's home.
  ScopedEnv home("ZORVANE_DIRECTORY", bundle.home().string());
  // This id ties the seeded pieces together: the session file's name, the sessions row and the
  // table name all derive from it, so the request must carry the same cookie value.
  const Text sessionId = md5Hex(cookieValue);
  StateMap session{{"character", "Zorvak"}, {"pwd", "0123456789abcdef0123456789abcdef"},
                   {"ascension number", "3"}, {"day", "2"}};
  writeStateFile(sessionFileName(sessionId), session);
  writeStateFile(characterFileName("Zorvak"), character);

  SessionsDatabase sessions;
  sessions.db = openDatabase("state", "sessions.sqlite3");
  sqlExec(sessions.db, kSessionsCreateSql, {});
  registerSession(sessions, sessionId, server, "Zorvak", 3);
  sqlite3_close(sessions.db);

  sqlite3* stateDb = openDatabase("state", "character-Zorvak.state.sqlite3");
  // Joined into the SQL as text, because SQLite binds values but not table names. The names and
  // values below are bound.
  const Text table = sessionTableName(sessionId);
  sqlExec(stateDb, "CREATE TABLE IF NOT EXISTS " + table +
                       "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));", {});
  for (const auto& [name, value] : session) {
    sqlExec(stateDb, "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);", {name, value});
  }
  sqlite3_close(stateDb);
  return GameState{{}, session, character, {}, {}};
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which one it took. The socket is closed
  // before returning so that the program can bind the port itself.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

int connectLoopback(int port) {
  // Close-on-exec keeps a child started meanwhile from inheriting the socket and holding the
  // connection open after it is closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, a reset, or the deadline.
Bytes readToClose(int fd, std::chrono::steady_clock::time_point deadline) {
  Bytes received;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the loop. What
    // was read so far is still returned, so a caller cannot tell a timeout from a close.
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

}  // namespace

Bytes roundTrip(int port, const Bytes& request, std::chrono::milliseconds timeout) {
  // The clock starts before connecting, so the reply gets only what is left of the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = connectLoopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  size_t sent = 0;
  while (sent < request.size()) {
    // One send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the program may drop a request it refuses
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  Bytes reply = readToClose(fd, deadline);
  ::close(fd);
  return reply;
}

Bytes browserGet(const std::string& target, const std::optional<std::string>& cookie,
                 const std::string& userAgent) {
  Bytes request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent + "\r\n";
  if (cookie) request += "Cookie: " + *cookie + "\r\n";
  return request + "\r\n";
}

Bytes browserPost(const std::string& target, const std::string& body,
                  const std::optional<std::string>& cookie) {
  Bytes request = "POST " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TestBrowser/1.0\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  if (cookie) request += "Cookie: " + *cookie + "\r\n";
  return request + "\r\n" + body;
}

RawReply splitReply(const Bytes& bytes) {
  RawReply reply;
  size_t end = bytes.find("\r\n\r\n");
  if (end == Bytes::npos) return reply;
  reply.complete = true;
  // Keeps the last header's own CRLF, so each search in the loop finds a line end. For "HTTP/1.1
  // 200 OK\r\nA: b\r\n\r\nhi", end is 21, head has 23 characters and the body starts at 25; pos
  // goes 0, 17, 23 and stops.
  std::string head = bytes.substr(0, end + 2);
  reply.body = bytes.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t lineEnd = head.find("\r\n", pos);
    std::string line = head.substr(pos, lineEnd - pos);
    pos = lineEnd + 2;
    if (first) {
      reply.statusLine = line;
      first = false;
    } else {
      reply.headerLines.push_back(line);
    }
  }
  return reply;
}

ProxyProcess::ProxyProcess(const StagedBundle& bundle, std::map<std::string, std::string> env,
                           int port, bool waitUntilServing, std::optional<unsigned long> openFileLimit) {
  port_ = port != 0 ? port : freeLoopbackPort();
  // A ZORVANE_PORT in env wins here, but port_ is what serving connects to, so a caller who sets
  // it and waits must pass the same number as port.
  if (!env.count("ZORVANE_PORT")) env["ZORVANE_PORT"] = std::to_string(port_);
  consoleFile_ = bundle.root() / ("console-" + std::to_string(port_) + ".txt");
  errorFile_ = bundle.root() / ("errors-" + std::to_string(port_) + ".txt");

  // Environment and arguments are built before the fork, so the child only makes system calls;
  // allocating there could deadlock if another thread held the heap lock at the fork.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "ZORVANE_", 8) != 0) variables.emplace_back(*entry);
  }
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  // Pointers are taken only once the list is complete, since a later push_back could move the
  // strings. execve needs the closing null.
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string binary = bundle.binary().string();
  char* argv[] = {binary.data(), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(consoleFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // The binary's path must be absolute, as a relative one would now be looked up from the root.
    // Exit statuses 125, 126 and 127 tell a failed limit, chdir or exec apart, and _exit skips the
    // exit handlers and stdio buffers copied from the test process.
    if (::chdir("/") != 0) ::_exit(126);
    if (openFileLimit) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // Only the soft limit changes; a value above the hard limit makes setrlimit fail and the
      // child end with 125.
      limit.rlim_cur = static_cast<rlim_t>(*openFileLimit);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (waitUntilServing && !serving()) {
    throw std::runtime_error("the program did not start serving; console:\n" + console() +
                             "\nerrors:\n" + errors());
  }
}

ProxyProcess::~ProxyProcess() {
  // Reaping first avoids signalling a pid that has already been collected and may belong to
  // another process. The wait after SIGTERM has no time limit.
  if (pid_ > 0 && !reap()) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ProxyProcess::console() const { return readFile(consoleFile_); }
std::string ProxyProcess::errors() const { return readFile(errorFile_); }

bool ProxyProcess::waitForConsole(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is read again each round, so text printed before the call or in several pieces
  // is found. The check after the loop catches output from the last sleep.
  while (std::chrono::steady_clock::now() < deadline) {
    if (console().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return console().find(text) != std::string::npos;
}

bool ProxyProcess::reap() const {
  if (exited_) return true;
  int status = 0;
  // WNOHANG gives 0 while the child runs. A child can be collected only once, so exited_ guards
  // against a second waitpid.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exited_ = true;
  // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 143.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> ProxyProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reaping comes before the deadline check, so even a zero timeout reports a child that has
  // ended.
  while (!reap()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exitStatus_;
}

// A request head the program cannot parse: while the data files load it is
// answered 503, afterwards it is dropped without a reply.
bool ProxyProcess::serving(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that ended early will never serve, so this gives up without using the rest of the
    // timeout.
    if (reap()) return false;
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      const char probe[] = "PROBE\r\n\r\n";
      ::send(fd, probe, sizeof probe - 1, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // The probe has its own five seconds, so the call can run past its timeout by about that
      // long.
      Bytes reply = readToClose(fd, std::chrono::steady_clock::now() + 5s);
      ::close(fd);
      // A 503 makes the reply non-empty and leads to another try after the sleep.
      if (reply.empty()) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace zv::test

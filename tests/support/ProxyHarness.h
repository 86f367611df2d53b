// Running the staged program for end-to-end tests and benchmarks: a scratch
// copy of the bundle (bin/zorvane beside Resources/ with the default scripts
// and a fresh data-file stamp, so start-up downloads nothing), the program
// started as a child process on a free loopback port with its console going
// to files, and a plain socket client that sends raw bytes and reads the reply
// until the program closes the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"

namespace zv::test {

// A directory removed with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "zv-proxy-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whole text of a file ("" when it is missing).
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// The lines of a file, without their line feeds.
std::vector<std::string> readLines(const std::filesystem::path& path);

// A copy of the staged bundle in a scratch directory. `home()` is meant for
// ZORVANE_DIRECTORY.
class StagedBundle {
 public:
  StagedBundle();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path binary() const { return root() / "bin" / "zorvane"; }
  std::filesystem::path resources() const { return root() / "Resources"; }
  std::filesystem::path home() const { return root() / "home"; }
  // Replaces (or adds) the hook script `name` ("printer.lua", ...).
  void writeScript(const std::string& name, const std::string& lua) const;
  void removeScript(const std::string& name) const;

 private:
  ScratchDir dir_;
};

// Seeds a logged-in browser session into the bundle's state directory: the
// session file (character "Zorvak", ascension 3, day 2, a pwd hash), the
// character file, the sessions row naming `server`, and the state database's
// session table, so that the state loads without a single page fetch. Gives
// the state a request then loads.
GameState seedLoggedInSession(const StagedBundle& bundle, const Uri& server,
                              const Text& cookieValue, const std::map<Text, Text>& character = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// The staged program running as a child process.
class ProxyProcess {
 public:
  // Starts the bundle's binary with exactly these ZORVANE_* variables (others
  // of the test's environment are removed); `port` 0 picks a free one. With
  // `waitUntilServing`, returns once the program answers (data files loaded).
  // With `openFileLimit`, the program runs under that limit on open files
  // (RLIMIT_NOFILE, set in the child before it starts the program).
  ProxyProcess(const StagedBundle& bundle, std::map<std::string, std::string> env,
               int port = 0, bool waitUntilServing = true,
               std::optional<unsigned long> openFileLimit = std::nullopt);
  ~ProxyProcess();  // SIGTERM to the child, then waits for it
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the program printed on standard output / error so far.
  std::string console() const;
  std::string errors() const;
  // Waits until the console holds `text`; false on timeout.
  bool waitForConsole(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the program has ended; its exit status, absent on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool serving(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path consoleFile_;
  std::filesystem::path errorFile_;
  // Reaps the child when it has ended; true once it has.
  bool reap() const;

  pid_t pid_ = -1;
  int port_ = 0;
  mutable bool exited_ = false;
  mutable std::optional<int> exitStatus_;
};

// Sends the bytes to 127.0.0.1:port and reads until the peer closes the
// connection (or the timeout passes). Gives everything read.
Bytes roundTrip(int port, const Bytes& request,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A browser's GET of `target`, with a Cookie header when given.
Bytes browserGet(const std::string& target, const std::optional<std::string>& cookie = {},
                 const std::string& userAgent = "TestBrowser/1.0");
// A browser's form POST of `body` to `target`.
Bytes browserPost(const std::string& target, const std::string& body,
                  const std::optional<std::string>& cookie = {});

// A reply split at its head: the status line, the header lines as written and
// the body (everything after the empty line).
struct RawReply {
  bool complete = false;   // a head ending in an empty line was found
  std::string statusLine;
  std::vector<std::string> headerLines;
  std::string body;
};
RawReply splitReply(const Bytes& bytes);

}  // namespace zv::test

// Fixtures of the scripting tests: a temporary working directory holding
// scripts/ and cache/data/ (and the state directory), contexts for hook runs,
// and the lines a run queued for the script log.
#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GrV/UtilTypes.h"
#include "Logging/Logging.h"
#include "State/Model.h"

namespace zv::test {

// Makes a fresh directory the working directory for the test's life: scripts/,
// cache/data/, the text logs and ZORVANE_DIRECTORY (base/) live in it.
class ScriptSandbox {
 public:
  ScriptSandbox() {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    char pattern[] = "/tmp/zv-lua-XXXXXX";
    root_ = mkdtemp(pattern);
    previous_ = std::filesystem::current_path();
    std::filesystem::create_directories(root_ / "scripts");
    std::filesystem::create_directories(root_ / "cache/data");
    std::filesystem::current_path(root_);
    setenv("ZORVANE_DIRECTORY", (root_ / "base/").c_str(), 1);
    setLogDirectory(root_.string() + "/");
  }
  ~ScriptSandbox() {
    setLogDirectory("");
    unsetenv("ZORVANE_DIRECTORY");
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScriptSandbox(const ScriptSandbox&) = delete;
  ScriptSandbox& operator=(const ScriptSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes a file relative to the working directory.
  void write(const std::string& relative, const std::string& content) const {
    std::ofstream out(root_ / relative, std::ios::binary);
    out << content;
  }
  void writeScript(const std::string& name, const std::string& content) const {
    write("scripts/" + name, content);
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// A context with a log channel, an empty state cell and fresh session data;
// its page callbacks fail (tests that fetch use CannedGame's contexts).
inline RefType scriptContext() {
  RefType ref = makeLogOnlyContext(std::make_shared<Channel<LogAction>>());
  ref.stateVar = std::make_shared<StateCell>();
  ref.sessionData = makeSessionData([](const RefType&, DbAction) {},
                                    [](const RefType&, DbAction) {});
  return ref;
}

// Runs every queued log action; gives the script-log lines written so far
// (without their time column) and clears the file.
inline std::vector<std::string> drainLuaLog(const RefType& ref, const ScriptSandbox& box) {
  while (auto action = ref.logChannel->tryTake())
    if (*action) (*action)();
  std::vector<std::string> lines;
  std::istringstream in(box.read(kLuaLogFile));
  for (std::string line; std::getline(in, line);) {
    auto end = line.find("] ");
    lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  std::filesystem::remove(box.root() / kLuaLogFile);
  return lines;
}

}  // namespace zv::test

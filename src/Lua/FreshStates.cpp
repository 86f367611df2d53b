// The ready states sit in a queue under a mutex; one worker thread tops the
// queue up after every take. A state is only ever used by one thread at a time:
// the worker while it opens the libraries, then the thread that took it.
#include "Lua/FreshStates.h"

#include <deque>
#include <mutex>

#include "GrV/Workers.h"

namespace zv::freshstates {

namespace {

std::mutex readyMutex;
std::deque<lua::LuaState> ready;
bool refilling = false;  // a top-up job is queued or running

lua::LuaState makeState() {
  lua::LuaState L = lua::newstate();
  lua::openlibs(L);
  return L;
}

void topUp() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(readyMutex);
      if (ready.size() >= kReadyStates) {
        refilling = false;
        return;
      }
    }
    lua::LuaState L = nullptr;
    try {
      L = makeState();
    } catch (...) {
      // Out of memory: the hooks make their states themselves meanwhile.
      std::lock_guard<std::mutex> lock(readyMutex);
      refilling = false;
      return;
    }
    std::lock_guard<std::mutex> lock(readyMutex);
    ready.push_back(L);
  }
}

void startTopUp() {
  static auto* worker = new WorkerPool("lua states", 1);  // lives as long as the process
  {
    std::lock_guard<std::mutex> lock(readyMutex);
    if (refilling) return;
    refilling = true;
  }
  worker->post(topUp);
}

}  // namespace

lua::LuaState take() {
  lua::LuaState L = nullptr;
  {
    std::lock_guard<std::mutex> lock(readyMutex);
    if (!ready.empty()) {
      L = ready.front();
      ready.pop_front();
    }
  }
  startTopUp();
  return L != nullptr ? L : makeState();
}

}  // namespace zv::freshstates

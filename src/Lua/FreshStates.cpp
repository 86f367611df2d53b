// The ready states sit in a queue under a mutex; one worker thread tops the
// queue up after every take. A state is only ever used by one thread at a time:
// the worker while it opens the libraries, then the thread that took it.
#include "Lua/FreshStates.h"

#include <deque>
#include <mutex>

#include "GrV/Workers.h"

namespace zv::freshstates {

namespace {

struct Ready {
  std::mutex mutex;
  std::deque<lua::LuaState> states;
  bool refilling = false;  // a top-up job is queued or running
};
// Lives as long as the process: the worker may still be filling it at exit.
Ready& ready() {
  static auto* r = new Ready();
  return *r;
}

lua::LuaState makeState() {
  lua::LuaState L = lua::newstate();
  lua::openlibs(L);
  return L;
}

void topUp() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(ready().mutex);
      if (ready().states.size() >= kReadyStates) {
        ready().refilling = false;
        return;
      }
    }
    lua::LuaState L = nullptr;
    try {
      L = makeState();
    } catch (...) {
      // Out of memory: the hooks make their states themselves meanwhile.
      std::lock_guard<std::mutex> lock(ready().mutex);
      ready().refilling = false;
      return;
    }
    std::lock_guard<std::mutex> lock(ready().mutex);
    ready().states.push_back(L);
  }
}

void startTopUp() {
  static auto* worker = new WorkerPool("lua states", 1);  // lives as long as the process
  {
    std::lock_guard<std::mutex> lock(ready().mutex);
    if (ready().refilling) return;
    ready().refilling = true;
  }
  worker->post(topUp);
}

}  // namespace

lua::LuaState take() {
  lua::LuaState L = nullptr;
  {
    std::lock_guard<std::mutex> lock(ready().mutex);
    if (!ready().states.empty()) {
      L = ready().states.front();
      ready().states.pop_front();
    }
  }
  startTopUp();
  return L != nullptr ? L : makeState();
}

}  // namespace zv::freshstates

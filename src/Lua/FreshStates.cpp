// The ready states sit in one queue per recipe under a mutex; one worker thread
// tops the queues up after every take. A state is only ever used by one thread
// at a time: the worker while it fills it, then the thread that took it.
#include "Lua/FreshStates.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "GrV/Workers.h"

namespace zv::freshstates {

namespace {

struct Queue {
  Recipe recipe;
  std::deque<lua::LuaState> states;
};

struct Ready {
  std::mutex mutex;
  std::vector<Queue> queues;  // one per recipe ever taken; a handful
  bool refilling = false;     // a top-up job is queued or running
};
// Lives as long as the process: the worker may still be filling it at exit.
Ready& ready() {
  static auto* r = new Ready();
  return *r;
}

// The recipe's queue; the mutex is held.
Queue& queueOf(Recipe recipe) {
  for (Queue& queue : ready().queues)
    if (queue.recipe == recipe) return queue;
  ready().queues.push_back(Queue{recipe, {}});
  return ready().queues.back();
}

lua::LuaState makeState(Recipe recipe) {
  lua::LuaState L = lua::newstate();
  try {
    lua::openlibs(L);
    if (recipe != nullptr) recipe(L);
  } catch (...) {
    lua::close(L);
    throw;
  }
  return L;
}

// The recipe of a queue short of states, if any, leaving out those that failed
// this round; the mutex is held.
bool findShortQueue(const std::vector<Recipe>& failed, Recipe& recipe) {
  for (const Queue& queue : ready().queues) {
    if (queue.states.size() < kReadyStates &&
        std::find(failed.begin(), failed.end(), queue.recipe) == failed.end()) {
      recipe = queue.recipe;
      return true;
    }
  }
  return false;
}

void topUp() {
  std::vector<Recipe> failed;
  for (;;) {
    Recipe recipe = nullptr;
    {
      std::lock_guard<std::mutex> lock(ready().mutex);
      if (!findShortQueue(failed, recipe)) {
        ready().refilling = false;
        return;
      }
    }
    lua::LuaState L = nullptr;
    try {
      L = makeState(recipe);
    } catch (...) {
      // Out of memory or a failing recipe: the hooks make those states
      // themselves meanwhile (and see the failure there).
      failed.push_back(recipe);
      continue;
    }
    std::lock_guard<std::mutex> lock(ready().mutex);
    queueOf(recipe).states.push_back(L);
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

// States handed to the closer and not yet closed.
struct Closing {
  std::mutex mutex;
  std::condition_variable idle;
  size_t pending = 0;
};
Closing& closing() {
  static auto* c = new Closing();  // lives as long as the process
  return *c;
}
// More than this waiting means the closer falls behind: close on the spot.
constexpr size_t kMaxClosing = 32;

}  // namespace

void giveBack(lua::LuaState L) {
  bool later = false;
  try {
    later = lua::closeRunsNoScript(L);
  } catch (...) {
  }
  if (later) {
    std::lock_guard<std::mutex> lock(closing().mutex);
    later = closing().pending < kMaxClosing;
    if (later) ++closing().pending;
  }
  if (!later) {
    lua::close(L);
    return;
  }
  lua::setRunContext(L, nullptr);
  std::fflush(nullptr);
  static auto* closer = new WorkerPool("lua closer", 1);  // lives as long as the process
  try {
    closer->post([L] {
      lua::close(L);
      std::lock_guard<std::mutex> lock(closing().mutex);
      if (--closing().pending == 0) closing().idle.notify_all();
    });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(closing().mutex);
      --closing().pending;
    }
    lua::close(L);
  }
}

void waitForClosing() {
  std::unique_lock<std::mutex> lock(closing().mutex);
  closing().idle.wait(lock, [] { return closing().pending == 0; });
}

lua::LuaState take(Recipe recipe) {
  lua::LuaState L = nullptr;
  {
    std::lock_guard<std::mutex> lock(ready().mutex);
    Queue& queue = queueOf(recipe);
    if (!queue.states.empty()) {
      L = queue.states.front();
      queue.states.pop_front();
    }
  }
  startTopUp();
  return L != nullptr ? L : makeState(recipe);
}

}  // namespace zv::freshstates

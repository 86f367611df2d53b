// One worker thread makes the ready states and closes the ones given back.
// Closing there is cheap: the memory a closed state frees is what the next
// state is made of, still in that core's cache. The ready states sit in one
// queue per recipe, and the given-back ones in one list, under one mutex. A
// state is only ever used by one thread at a time: the worker while it fills
// or closes it, the thread that took it in between.
//
// The worker is woken only when it sleeps for good, when a queue runs low or
// when many states wait to be closed; after work it looks again every
// gathering delay, so under load one wake-up serves several pages.
#include "Lua/FreshStates.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "GrV/Workers.h"

namespace zv::freshstates {

namespace {

struct Queue {
  Recipe recipe;
  std::deque<lua::LuaState> states;
};

struct Shared {
  std::mutex mutex;
  std::condition_variable wake;  // the worker's
  std::condition_variable idle;  // waitForClosing's
  std::vector<Queue> queues;     // one per recipe ever taken; a handful
  std::vector<lua::LuaState> givenBack;
  size_t inHand = 0;       // given back, taken by the worker, not yet closed
  bool running = false;    // the worker was started
  bool sleeping = false;   // it waits with no time limit
  bool taken = false;      // a take since the worker last looked at the queues
  bool lowQueue = false;   // a take left a queue nearly empty
};
// Lives as long as the process: the worker may still be filling it at exit.
Shared& shared() {
  static auto* s = new Shared();
  return *s;
}

// A take that leaves this few wakes the worker even while it gathers.
constexpr size_t kLowQueue = 2;
// Given-back states that wake the gathering worker; more than the most wait
// means it falls behind: the state is closed on the spot.
constexpr size_t kCloseBatch = 16;
constexpr size_t kMostWaiting = 64;
constexpr std::chrono::milliseconds kGatherDelay{2};

// The recipe's queue; the mutex is held.
Queue& queueOf(Recipe recipe) {
  for (Queue& queue : shared().queues)
    if (queue.recipe == recipe) return queue;
  shared().queues.push_back(Queue{recipe, {}});
  return shared().queues.back();
}

// Made with the collector held back, and handed out after a full collection:
// every state starts at the beginning of a collector cycle, however it was
// made.
lua::LuaState makeState(Recipe recipe) { return lua::newpreparedstate(recipe); }

// The recipe of a queue short of states, if any, leaving out those that failed
// since the worker last slept; the mutex is held.
bool findShortQueue(const std::vector<Recipe>& failed, Recipe& recipe) {
  for (const Queue& queue : shared().queues) {
    if (queue.states.size() < kReadyStates &&
        std::find(failed.begin(), failed.end(), queue.recipe) == failed.end()) {
      recipe = queue.recipe;
      return true;
    }
  }
  return false;
}

// Closes one given-back state and makes one for a short queue, by turns, so
// that each state is made of what the last close freed; until neither is
// left; then gathers, then sleeps.
void runWorker() {
  nameThread("lua states");
  Shared& s = shared();
  std::vector<Recipe> failed;  // out of memory or a failing recipe: the takers
                               // make those states themselves meanwhile
  bool worked = false;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.taken = false;
    s.lowQueue = false;
    lua::LuaState closing = nullptr;
    if (!s.givenBack.empty()) {
      closing = s.givenBack.back();
      s.givenBack.pop_back();
      s.inHand = 1;
    }
    Recipe recipe = nullptr;
    const bool make = findShortQueue(failed, recipe);
    if (closing != nullptr || make) {
      lock.unlock();
      if (closing != nullptr) lua::close(closing);
      lua::LuaState L = nullptr;
      if (make) {
        try {
          L = makeState(recipe);
        } catch (...) {
        }
      }
      lock.lock();
      if (closing != nullptr) {
        s.inHand = 0;
        if (s.givenBack.empty()) s.idle.notify_all();
      }
      if (L != nullptr)
        queueOf(recipe).states.push_back(L);
      else if (make)
        failed.push_back(recipe);
      worked = true;
      continue;
    }
    if (worked) {
      worked = false;
      s.wake.wait_for(lock, kGatherDelay, [&] {
        return s.lowQueue || s.givenBack.size() >= kCloseBatch;
      });
      continue;
    }
    failed.clear();
    s.sleeping = true;
    s.wake.wait(lock, [&] { return s.taken || !s.givenBack.empty(); });
    s.sleeping = false;
  }
}

// Starts the worker once; false when it cannot be started (the caller then
// does the work itself). The mutex is held.
bool workerRuns(Shared& s) {
  if (s.running) return true;
  try {
    std::thread(runWorker).detach();
  } catch (...) {
    return false;
  }
  s.running = true;
  return true;
}

// Queues the state for the worker; false when it must be closed here.
bool queueForClosing(lua::LuaState L) {
  Shared& s = shared();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.givenBack.size() >= kMostWaiting || !workerRuns(s)) return false;
    s.givenBack.push_back(L);
    wake = s.sleeping || s.givenBack.size() == kCloseBatch;
  }
  if (wake) s.wake.notify_one();
  return true;
}

}  // namespace

void giveBack(lua::LuaState L) {
  bool later = false;
  try {
    later = lua::closeRunsNoScript(L);
  } catch (...) {
  }
  if (later) {
    lua::setRunContext(L, nullptr);
    std::fflush(nullptr);
    if (queueForClosing(L)) return;
  }
  lua::close(L);
}

void waitForClosing() {
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Nothing queued, nothing in the worker's hands; a queued state is closed
  // within the gathering delay.
  s.idle.wait(lock, [&] { return s.givenBack.empty() && s.inHand == 0; });
}

lua::LuaState take(Recipe recipe) {
  Shared& s = shared();
  lua::LuaState L = nullptr;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    Queue& queue = queueOf(recipe);
    if (!queue.states.empty()) {
      L = queue.states.front();
      queue.states.pop_front();
    }
    if (workerRuns(s)) {
      s.taken = true;
      const bool low = queue.states.size() <= kLowQueue;
      wake = s.sleeping || (low && !s.lowQueue);
      s.lowQueue = s.lowQueue || low;
    }
  }
  if (wake) s.wake.notify_one();
  return L != nullptr ? L : makeState(recipe);
}

}  // namespace zv::freshstates

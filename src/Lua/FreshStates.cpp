// The ready states sit in one queue per recipe under a mutex; one worker thread
// tops the queues up after every take. A state is only ever used by one thread
// at a time: the worker while it fills it, then the thread that took it.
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

// The worker is woken when a queue is down to this many, and then fills every
// short queue: one wake-up makes several states, not one per take.
constexpr size_t kTopUpAt = kReadyStates / 2;

// Made with the collector held back, and handed out after a full collection:
// every state starts at the beginning of a collector cycle, however it was
// made.
lua::LuaState makeState(Recipe recipe) {
  lua::LuaState L = lua::newstate();
  try {
    lua::pausecollector(L);
    lua::openlibs(L);
    if (recipe != nullptr) recipe(L);
    lua::fullcollect(L);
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

// States handed to the closer and not yet closed. The closer gathers them: a
// state given back while it is about (it looks again every kGatherDelay) does
// not wake it; one given back while it sleeps for good, or one that fills a
// batch, does. Closing later holds only memory; the script's files are
// flushed before the state is given back.
struct Closing {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::vector<lua::LuaState> states;
  bool running = false;   // the closer thread was started
  bool sleeping = false;  // it waits with no time limit
  size_t inHand = 0;      // taken by the closer and not yet closed
};
Closing& closing() {
  static auto* c = new Closing();  // lives as long as the process
  return *c;
}
// More than this waiting means the closer falls behind: close on the spot.
constexpr size_t kMaxClosing = 32;
constexpr size_t kCloseBatch = 8;
constexpr std::chrono::milliseconds kGatherDelay{2};

void runCloser() {
  nameThread("lua closer");
  Closing& c = closing();
  std::vector<lua::LuaState> batch;
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    if (c.states.empty()) {
      // Nothing came during the last gathering: sleep until woken.
      c.sleeping = true;
      c.wake.wait(lock, [&] { return !c.states.empty(); });
      c.sleeping = false;
    }
    batch.swap(c.states);
    c.inHand = batch.size();
    lock.unlock();
    for (lua::LuaState L : batch) lua::close(L);
    batch.clear();
    lock.lock();
    c.inHand = 0;
    c.idle.notify_all();
    c.wake.wait_for(lock, kGatherDelay, [&] { return c.states.size() >= kCloseBatch; });
  }
}

// Queues the state for the closer; false when it must be closed here.
bool queueForClosing(lua::LuaState L) {
  Closing& c = closing();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.states.size() >= kMaxClosing) return false;
    if (!c.running) {
      try {
        std::thread(runCloser).detach();
      } catch (...) {
        return false;
      }
      c.running = true;
    }
    c.states.push_back(L);
    wake = c.sleeping || c.states.size() >= kCloseBatch;
  }
  if (wake) c.wake.notify_one();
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
  Closing& c = closing();
  std::unique_lock<std::mutex> lock(c.mutex);
  // Nothing queued, nothing in the closer's hands; a queued state is closed
  // within the gathering delay.
  c.idle.wait(lock, [&] { return c.states.empty() && c.inHand == 0; });
}

lua::LuaState take(Recipe recipe) {
  lua::LuaState L = nullptr;
  size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(ready().mutex);
    Queue& queue = queueOf(recipe);
    if (!queue.states.empty()) {
      L = queue.states.front();
      queue.states.pop_front();
    }
    left = queue.states.size();
  }
  if (left <= kTopUpAt) startTopUp();
  return L != nullptr ? L : makeState(recipe);
}

}  // namespace zv::freshstates

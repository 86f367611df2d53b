// Hand-over between threads: an unbounded first-in first-out channel and a
// mutable cell guarded by a mutex. Any number of writers, any number of readers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zv {

// Wake-ups held back while a page is being built. While a HeldWakes lives on
// a thread, what that thread hands over with `putHeld` (a channel) or `post`
// (a worker pool) is queued at once, but the taker is woken only when the
// thread is about to wait for the game anyway (flush) or the HeldWakes ends,
// once for all it queued for that taker; a taker woken `atEnd` (the log
// writer, which gains nothing from starting early) only then. The request
// worker holds them while it builds a page: waking the log writer, the
// database workers and the page's jobs then costs it nothing while the
// browser waits, and the log writer writes a page's lines at once. Only for
// hand-overs the holding thread never waits on, into channels and pools that
// outlive the HeldWakes. Not nested.
class HeldWakes {
 public:
  HeldWakes() { active() = this; }
  ~HeldWakes() {
    active() = nullptr;
    wakeAll(true);
  }
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;

  // Wakes `taker` now, or when the calling thread next flushes (unless
  // `atEnd`) or its HeldWakes ends.
  static void wake(std::condition_variable& taker, bool atEnd = false) {
    HeldWakes* held = active();
    if (!held) {
      taker.notify_one();
      return;
    }
    for (Held& known : held->held_) {
      if (known.taker == &taker) {
        known.atEnd = known.atEnd && atEnd;
        return;
      }
    }
    held->held_.push_back(Held{&taker, atEnd});
  }

  // Wakes what the calling thread holds back for takers that work while it
  // waits: for a thread about to block.
  static void flush() {
    if (HeldWakes* held = active()) held->wakeAll(false);
  }

 private:
  struct Held {
    std::condition_variable* taker;
    bool atEnd;
  };
  void wakeAll(bool ending) {
    std::erase_if(held_, [ending](const Held& held) {
      if (held.atEnd && !ending) return false;
      held.taker->notify_one();
      return true;
    });
  }
  static HeldWakes*& active() {
    thread_local HeldWakes* current = nullptr;
    return current;
  }
  std::vector<Held> held_;
};

// Unbounded FIFO. `put` never blocks; `take` blocks until an item is there.
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void put(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // put, but waking the taker as HeldWakes::wake says (at once without a
  // HeldWakes on this thread). For a single taker.
  void putHeld(T item, bool atEnd = false) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    HeldWakes::wake(ready_, atEnd);
  }

  T take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    return popFront();
  }

  // Takes an item when one is there, without waiting.
  std::optional<T> tryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return popFront();
  }

  // Whether `matches` holds for an item there now.
  template <typename P>
  bool any(P&& matches) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(items_.begin(), items_.end(), matches);
  }

  // Takes the first item when `matches` holds for it, without waiting.
  template <typename P>
  std::optional<T> tryTakeIf(P&& matches) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty() || !matches(static_cast<const T&>(items_.front()))) return std::nullopt;
    return popFront();
  }

  // Runs `f` on the first item, or on null when there is none, under the
  // channel's lock; gives what `f` gives.
  template <typename F>
  auto withFront(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(items_.empty() ? nullptr : &items_.front());
  }

  // Whether no item waits now (another thread may put one the next moment).
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
  }

  // Moves every item there is, in order, into `into` (which must be empty),
  // without waiting: one lock for a whole batch. `into` gives the channel its
  // storage in exchange.
  void takeAll(std::deque<T>& into) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.swap(into);
  }

  // takeAll once there is at least one item: blocks until then. What was put
  // while the taker was busy comes out as one batch (group commit).
  void waitAndTakeAll(std::deque<T>& into) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    items_.swap(into);
  }

 private:
  // Under the lock.
  T popFront() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

// A value read and replaced whole under a mutex.
template <typename T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value while holding the lock; gives what `f` gives.
  template <typename F>
  auto modify(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(value_);
  }
  // Runs `f` on the value, read only, while holding the lock; gives what `f` gives.
  template <typename F>
  auto read(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zv

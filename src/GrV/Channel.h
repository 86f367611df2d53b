// Hand-over between threads: an unbounded first-in first-out channel and a
// mutable cell guarded by a mutex. Any number of writers, any number of readers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zv {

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

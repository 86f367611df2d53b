// The pool's threads wait on one condition variable; `idle` counts those
// waiting, so a post starts a thread only when no waiting one is left to take
// the job.
#include "GrV/Workers.h"

#include "GrV/Channel.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace zv {

void nameThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

WorkerPool::WorkerPool(std::string name, size_t maxThreads)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(Job job, bool atEnd) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stopping) return;
  shared_->jobs.push_back(std::move(job));
  if (shared_->idle >= shared_->jobs.size()) {
    HeldWakes::wake(shared_->ready, atEnd);
    return;
  }
  if (threads_.size() >= maxThreads_) return;  // a busy thread takes it next
  try {
    threads_.emplace_back([shared = shared_] { runThread(shared); });
    ++shared_->running;
  } catch (const std::exception&) {
    // No new thread: the job waits for one of those already running.
    if (threads_.empty()) std::fprintf(stderr, "%s: cannot start a worker thread\n", shared_->name.c_str());
  }
}

void WorkerPool::stop(std::chrono::milliseconds grace) {
  std::vector<std::thread> threads;
  bool allEnded;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (shared_->stopping) return;  // stopped before
    shared_->stopping = true;
    shared_->ready.notify_all();
    allEnded = shared_->finished.wait_for(lock, grace, [this] { return shared_->running == 0; });
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (allEnded)
      thread.join();
    else
      thread.detach();  // still in its job, which it finishes on its own
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return threads_.size();
}

void WorkerPool::runThread(const std::shared_ptr<Shared>& shared) {
  nameThread(shared->name);
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->ready.wait(lock, [&] { return !shared->jobs.empty() || shared->stopping; });
    --shared->idle;
    if (shared->jobs.empty()) break;  // stopping, nothing left
    Job job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", shared->name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unknown failure\n", shared->name.c_str());
    }
    job = nullptr;  // what the job holds goes before the thread waits again
    lock.lock();
  }
  --shared->running;
  shared->finished.notify_all();
}

}  // namespace zv

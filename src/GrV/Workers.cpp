// The pool's threads wait on one condition variable; `idle` counts those
// waiting, so a post starts a thread only when no waiting one is left to take
// the job, and wakes one only when the lingering ones cannot take them all.
#include "GrV/Workers.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

namespace zv {

void nameThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

WorkerPool::WorkerPool(std::string name, size_t maxThreads, std::chrono::milliseconds linger)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  shared_->linger = linger;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->ready.notify_all();
}

void WorkerPool::post(Job job) {
  bool startThread = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    if (shared_->idle < shared_->jobs.size() && shared_->threads < shared_->maxThreads) {
      ++shared_->threads;
      startThread = true;
    }
    wake = shared_->jobs.size() > shared_->idle - shared_->sleeping;
  }
  if (startThread) {
    try {
      std::thread(runThread, shared_).detach();
    } catch (const std::exception&) {
      // No new thread: the job waits for one of those already running.
      std::lock_guard<std::mutex> lock(shared_->mutex);
      --shared_->threads;
      if (shared_->threads == 0) {
        std::fprintf(stderr, "%s: cannot start a worker thread\n", shared_->name.c_str());
      }
    }
  }
  if (wake) shared_->ready.notify_one();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->threads;
}

void WorkerPool::runThread(std::shared_ptr<Shared> shared) {
  nameThread(shared->name);
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    const auto workOrEnd = [&] { return !shared->jobs.empty() || shared->stopping; };
    ++shared->idle;
    if (shared->linger.count() > 0) shared->ready.wait_for(lock, shared->linger, workOrEnd);
    if (!workOrEnd()) {
      ++shared->sleeping;
      shared->ready.wait(lock, workOrEnd);
      --shared->sleeping;
    }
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
  --shared->threads;
}

}  // namespace zv

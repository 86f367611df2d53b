// Worker pools for the jobs that run beside a request (the data-file check,
// the status refresh, the page-load record, the compression of old logs), so
// that the request never waits for them.
//
// A pool hands jobs to its threads in the order they were posted. It starts a
// thread only when a job arrives and every thread it has is busy, up to its
// limit; beyond the limit jobs wait in the queue. A pool of one thread runs
// its jobs one after the other in posting order. Jobs may block (on the
// network, on a status slot); a job must not wait for a job posted after it to
// the same pool. The pool owns its threads: stop (or the destructor) lets them
// finish the jobs already queued and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv {

// Names the calling thread as tools show it (cut to 15 bytes).
void nameThread(const std::string& name);

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // `name` names the threads and prefixes what a job lets escape on standard
  // error.
  WorkerPool(std::string name, size_t maxThreads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues the job and returns at once; never blocks on running jobs. A
  // failure the job lets escape is printed and ends that job only. After stop
  // the job is dropped. A waiting thread is woken when the calling thread's
  // HeldWakes ends (GrV/Channel.h), at once without one.
  // With `atEnd`, a holding thread wakes the pool only when its HeldWakes
  // ends, not when it flushes.
  void post(Job job, bool atEnd = false);

  // Takes no more jobs, lets the threads finish those queued and waits for
  // them up to `grace`; threads still busy then are left to finish on their
  // own (detached). Any thread but the pool's own; idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::hours(24));

  // Threads started so far (for tests and benchmarks).
  size_t threadCount() const;

 private:
  // Shared with the threads, so that one left to finish its job after stop
  // touches nothing that is gone.
  struct Shared {
    std::string name;
    std::mutex mutex;
    std::condition_variable ready;     // a job was posted, or the pool stops
    std::condition_variable finished;  // a thread ended
    std::deque<Job> jobs;
    size_t idle = 0;     // threads waiting for a job
    size_t running = 0;  // threads not yet ended
    bool stopping = false;
  };
  static void runThread(const std::shared_ptr<Shared>& shared);

  size_t maxThreads_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;  // under shared_->mutex
};

}  // namespace zv

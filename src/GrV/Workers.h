// Long-lived worker threads for the jobs that run beside a request (the
// data-file check, the status refresh, the page-log record): starting a thread
// per job cost more than most of the jobs themselves.
//
// A pool hands jobs to its threads in the order they were posted. It starts a
// thread only when a job arrives and every thread it has is busy, up to its
// limit, and keeps its threads for the life of the process; beyond the limit
// jobs wait in the queue. A pool of one thread runs its jobs one after the
// other in posting order. Jobs may block (on the network, on a status slot);
// a job must not wait for a job posted after it to the same pool.
//
// A pool may let its threads linger: a thread out of work looks again after
// the linger time before it sleeps, and a job posted meanwhile does not wake
// it. Under steady load one wake-up then serves every job of the period, for
// jobs that may start that much later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zv {

// Names the calling thread as tools show it (cut to 15 bytes).
void nameThread(const std::string& name);

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // `name` prefixes what a job lets escape on standard error.
  WorkerPool(std::string name, size_t maxThreads,
             std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Returns at once: the threads finish the jobs already queued, then end.
  ~WorkerPool();

  // Queues the job and returns at once; never blocks on running jobs. A
  // failure the job lets escape is printed and ends that job only.
  void post(Job job);

  // Threads started so far (for tests and benchmarks).
  size_t threadCount() const;

 private:
  // Shared with the (detached) threads, so they may outlive the pool object.
  struct Shared {
    std::string name;
    size_t maxThreads;
    std::chrono::milliseconds linger;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    size_t threads = 0;
    size_t idle = 0;      // waiting for a job, lingering or asleep
    size_t sleeping = 0;  // of those, the ones a post must wake
    bool stopping = false;
  };
  static void runThread(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace zv

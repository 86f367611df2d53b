// The worker pool: jobs of a one-thread pool run one at a time in posting
// order; a wider pool starts threads only while all it has are busy and lets a
// blocked job hold up no other; threads are kept and reused; an escaping
// failure ends only its job; stopping runs the queued jobs first and gives up
// on one that outlasts its grace.
//
// Jobs hold what they signal through shared pointers: a job may still be on
// its way out of a signal call when the test goes on.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GrV/Workers.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// A one-shot signal a job can give and a test can wait for.
struct Signal {
  std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = promise->get_future().share();
  void give() const { promise->set_value(); }
  bool arrives(std::chrono::milliseconds within) const {
    return future.wait_for(within) == std::future_status::ready;
  }
};

TEST(WorkerPool, OneThreadRunsJobsOneAtATimeInPostingOrder) {
  WorkerPool pool("test", 1);
  struct Record {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
  };
  auto record = std::make_shared<Record>();
  Signal done;
  for (int i = 0; i < 50; ++i) {
    pool.post([record, done, i] {
      if (record->running.fetch_add(1) != 0) record->overlapped = true;
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);  // a slow one must not be overtaken
      {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->order.push_back(i);
      }
      record->running.fetch_sub(1);
      if (i == 49) done.give();
    });
  }
  ASSERT_TRUE(done.arrives(10s));
  EXPECT_FALSE(record->overlapped);
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->order, expected);
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPool, ABlockedJobHoldsUpNoOtherWhileThreadsAreLeft) {
  WorkerPool pool("test", 3);
  Signal release, firstStarted, secondStarted, third, fourth;
  pool.post([release, firstStarted] { firstStarted.give(); release.future.wait(); });
  ASSERT_TRUE(firstStarted.arrives(10s));
  pool.post([release, secondStarted] { secondStarted.give(); release.future.wait(); });
  ASSERT_TRUE(secondStarted.arrives(10s));
  pool.post([third] { third.give(); });
  EXPECT_TRUE(third.arrives(10s));
  EXPECT_EQ(pool.threadCount(), 3u);

  // At the limit a job waits for a thread instead of getting a new one.
  pool.post([release] { release.future.wait(); });  // takes the third thread
  pool.post([fourth] { fourth.give(); });
  EXPECT_FALSE(fourth.arrives(100ms));
  EXPECT_EQ(pool.threadCount(), 3u);
  release.give();
  EXPECT_TRUE(fourth.arrives(10s));
}

TEST(WorkerPool, IdleThreadsAreReusedAndFailuresEndOnlyTheirJob) {
  WorkerPool pool("test", 8);
  for (int round = 0; round < 20; ++round) {
    Signal done;
    pool.post([] { throw std::runtime_error("job failed"); });
    pool.post([] { throw 42; });
    pool.post([done] { done.give(); });
    ASSERT_TRUE(done.arrives(10s));
    // Let the threads get back to waiting, so the next round finds them idle.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(pool.threadCount(), 3u);
}

// Stopping runs every job queued before it, then ends the threads; a job
// posted afterwards is dropped.
TEST(WorkerPool, StopRunsTheQueuedJobsFirst) {
  Signal release;
  auto ran = std::make_shared<std::atomic<int>>(0);
  WorkerPool pool("test", 1);
  pool.post([release, ran] { release.future.wait(); ++*ran; });
  pool.post([ran] { ++*ran; });
  pool.post([ran] { ++*ran; });
  std::thread releaser([release] {
    std::this_thread::sleep_for(50ms);
    release.give();
  });
  pool.stop();
  releaser.join();
  EXPECT_EQ(ran->load(), 3);
  pool.post([ran] { ++*ran; });
  pool.stop();
  EXPECT_EQ(ran->load(), 3);
}

// A job that does not end within the grace is left to finish on its own.
TEST(WorkerPool, StopGivesUpOnAJobThatOutlastsTheGrace) {
  Signal release, done;
  auto pool = std::make_unique<WorkerPool>("test", 1);
  pool->post([release, done] {
    release.future.wait();
    done.give();
  });
  const auto start = std::chrono::steady_clock::now();
  pool->stop(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pool.reset();
  release.give();
  EXPECT_TRUE(done.arrives(10s));
}

}  // namespace
}  // namespace zv

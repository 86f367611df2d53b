// The worker pool: jobs of a one-thread pool run one at a time in posting
// order; a wider pool starts threads only while all it has are busy and lets a
// blocked job hold up no other; threads are kept and reused; an escaping
// failure ends only its job; queued jobs still run after the pool is gone.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GrV/Workers.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, OneThreadRunsJobsOneAtATimeInPostingOrder) {
  WorkerPool pool("test", 1);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    pool.post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);  // a slow one must not be overtaken
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
      if (i == 49) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPool, ABlockedJobHoldsUpNoOtherWhileThreadsAreLeft) {
  WorkerPool pool("test", 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstStarted, secondStarted, third;
  pool.post([&] { firstStarted.set_value(); released.wait(); });
  ASSERT_EQ(firstStarted.get_future().wait_for(10s), std::future_status::ready);
  pool.post([&] { secondStarted.set_value(); released.wait(); });
  ASSERT_EQ(secondStarted.get_future().wait_for(10s), std::future_status::ready);
  pool.post([&] { third.set_value(); });
  EXPECT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.threadCount(), 3u);

  // At the limit a job waits for a thread instead of getting a new one.
  std::promise<void> fourth;
  std::future<void> fourthDone = fourth.get_future();
  pool.post([&] { released.wait(); });  // takes the third thread
  pool.post([&] { fourth.set_value(); });
  EXPECT_EQ(fourthDone.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(pool.threadCount(), 3u);
  release.set_value();
  EXPECT_EQ(fourthDone.wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, IdleThreadsAreReusedAndFailuresEndOnlyTheirJob) {
  WorkerPool pool("test", 8);
  for (int round = 0; round < 20; ++round) {
    std::promise<void> done;
    pool.post([] { throw std::runtime_error("job failed"); });
    pool.post([] { throw 42; });
    pool.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // Let the threads get back to waiting, so the next round finds them idle.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(pool.threadCount(), 3u);
}

TEST(WorkerPool, QueuedJobsRunAfterThePoolIsGone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> last;
  {
    WorkerPool pool("test", 1);
    pool.post([&] { released.wait(); ++ran; });
    pool.post([&] { ++ran; });
    pool.post([&] { ++ran; last.set_value(); });
  }
  release.set_value();
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace zv

/*
 * Exercises Guarded, Runtime and TaskLane from the outside: lock poisoning after an exception, the
 * task and blocking pools, returned values and exceptions, idle thread retirement, draining on
 * shutdown and ordered lane jobs. Tasks meet at std::barrier objects, so a pool that ran them one
 * at a time would block instead of passing. Most waits on futures carry a time limit so that such
 * a block shows up as a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "core/guarded.h"
#include "core/runtime.h"

namespace tidora {
namespace {

// Leaving the scope normally keeps the lock clean. Leaving it through a throw while a guard is
// held poisons it, and the next lock() returns the internal poisoned-lock error.
TEST(Guarded, UnwindingThroughAGuardPoisonsTheLock) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(value.is_poisoned());
  try {
    auto guard = value.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, codes::kInternal);
  EXPECT_EQ(again.error().message, "poisoned lock: another task failed inside");
  EXPECT_TRUE(again.error().params.empty());
}

// All sixteen tasks must be inside the barrier at the same time, so the blocking pool has to run
// more threads than the two workers.
TEST(Runtime, SixteenBlockingTasksRunAtOnceOnTwoWorkers) {
  Runtime rt(Runtime::Options{.workers = 2});
  std::barrier sync(16);
  std::atomic<int> done{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 16; ++i) {
    futures.push_back(rt.spawn_blocking([&] {
      sync.arrive_and_wait();
      ++done;
    }));
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(done.load(), 16);
}

TEST(Runtime, TaskPoolRunsAsManyTasksAtOnceAsItHasWorkersAndNoMore) {
  constexpr int kWorkers = 3;
  Runtime rt(Runtime::Options{.workers = kWorkers});
  // As many tasks as workers meet: each needs a thread of its own.
  std::barrier meet(kWorkers);
  std::vector<std::future<void>> met;
  // With fewer than kWorkers threads the barrier would never open, and the 10-second wait would
  // fail.
  for (int i = 0; i < kWorkers; ++i) met.push_back(rt.spawn([&] { meet.arrive_and_wait(); }));
  for (auto& f : met) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // More tasks than workers wait their turn.
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < kWorkers * 4; ++i) {
    queued.push_back(rt.spawn([&] {
      const int now = ++running;
      // Raises most to the current running count. A failed compare_exchange reloads seen, and the
      // loop stops once now is no longer above it.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
    }));
  }
  for (auto& f : queued) f.get();
  EXPECT_LE(most.load(), kWorkers);
  // Requiring at least two shows that the tasks overlap. Reaching exactly kWorkers is not
  // required, since timing may not line up.
  EXPECT_GE(most.load(), 2);
}

TEST(Runtime, TasksReturnValuesAndKeepExceptions) {
  Runtime rt(Runtime::Options{.workers = 2});
  EXPECT_EQ(rt.block_on([] { return 41 + 1; }), 42);
  // A task run by block_on waits on a blocking task's future and still gets its value.
  auto nested = rt.block_on([&] { return rt.spawn_blocking([] { return 7; }).get(); });
  EXPECT_EQ(nested, 7);
  // The exception thrown in the task comes back out of get().
  auto failing = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, IdleBlockingThreadsRetireAndShutdownDrainsTheQueue) {
  Runtime rt(Runtime::Options{.workers = 1, .blocking_idle = std::chrono::milliseconds(20)});
  rt.spawn_blocking([] {}).get();
  // Polls for up to about two seconds (200 × 10 ms) until the blocking thread, idle past its 20 ms
  // limit, has retired.
  for (int i = 0; i < 200 && rt.blocking_thread_count() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++ran;
    });
  }
  // shutdown returns only after all eight queued tasks have run, which takes about 40 ms on the
  // single worker.
  rt.shutdown();
  EXPECT_EQ(ran.load(), 8);
}

// A lane whose first job never lets go: the others wait in the lane, in order, holding no
// thread, and the one task worker stays free for unrelated work.
TEST(TaskLane, WaitingJobsHoldNoThreadAndRunInOrderOnceTheTurnPasses) {
  // The same checks run for a lane on each pool, each with a fresh runtime.
  for (const auto pool : {TaskLane::Pool::Tasks, TaskLane::Pool::Blocking}) {
    Runtime rt(Runtime::Options{.workers = 2});
    // The lane is built with 1 as its last argument, and the test then expects one job running and
    // three waiting.
    TaskLane lane(rt, pool, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_started;
    std::mutex order_mutex;
    std::vector<int> order;
    // The job captures released as its own shared_future copy and waits on it.
    lane.post([&, released] {
      first_started.set_value();
      released.wait();
      std::lock_guard lock(order_mutex);
      order.push_back(0);
    });
    // Waiting until the first job has started makes sure the later posts queue behind it.
    first_started.get_future().wait();
    std::promise<void> all_done;
    for (int i = 1; i <= 3; ++i) {
      lane.post([&, i] {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
        if (i == 3) all_done.set_value();
      });
    }
    EXPECT_EQ(lane.running(), 1u);
    EXPECT_EQ(lane.waiting(), 3u);
    // The waiting jobs took no worker: a task runs at once beside the stuck one.
    auto other = rt.spawn([] { return 5; });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), 5);

    release.set_value();
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    rt.shutdown();  // the lane's last turn has ended before the lane goes
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  }
}

TEST(TaskLane, AJobThatThrowsStillPassesItsTurn) {
  Runtime rt(Runtime::Options{.workers = 1});
  TaskLane lane(rt, TaskLane::Pool::Tasks, 1);
  // If the throwing job kept its turn, the second job would never run and the 30-second wait would
  // fail.
  lane.post([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  lane.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  rt.shutdown();
}

}  // namespace
}  // namespace tidora

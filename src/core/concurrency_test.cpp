#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>

#include "core/guarded.h"
#include "core/runtime.h"

namespace tidora {
namespace {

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

TEST(Runtime, TasksReturnValuesAndKeepExceptions) {
  Runtime rt(Runtime::Options{.workers = 2});
  EXPECT_EQ(rt.block_on([] { return 41 + 1; }), 42);
  auto nested = rt.block_on([&] { return rt.spawn_blocking([] { return 7; }).get(); });
  EXPECT_EQ(nested, 7);
  auto failing = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, IdleBlockingThreadsRetireAndShutdownDrainsTheQueue) {
  Runtime rt(Runtime::Options{.workers = 1, .blocking_idle = std::chrono::milliseconds(20)});
  rt.spawn_blocking([] {}).get();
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
  rt.shutdown();
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace tidora

/*
 * Exercises take_operation against a registry that has a clock the test controls and a counting
 * random source. It covers the single hand-over to the matching owner, refusals by time, snapshot
 * and broken lock, and exactly one winner among racing threads. The fixture stores operations
 * directly with store_operation, so each test chooses the owner, snapshot list and creation time.
 */
#include "engine/operation/operation_take.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tidora {
namespace {

constexpr std::uint64_t T = 1'700'000'000'000;

struct Fixture {
  // Shared with the registry's clock lambda, so writing *f.now moves the registry's time. T is
  // only a fixed starting point.
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(T);
  std::shared_ptr<std::uint64_t> counter = std::make_shared<std::uint64_t>(0);
  Guarded<SnapshotRegistry> registry{
      std::in_place, [now = now] { return *now; },
      [counter = counter](std::span<unsigned char> out) {
        std::memset(out.data(), 0, out.size());
        const std::uint64_t n = ++*counter;
        std::memcpy(out.data(), &n, sizeof n);
        return true;
      }};
  // The plan's content does not matter here, only which pointer comes back.
  std::shared_ptr<int> storage = std::make_shared<int>(0);
  // An aliasing pointer that is never dereferenced. Only its address is compared against what
  // take_operation returns.
  std::shared_ptr<const OperationPlan> plan{storage, reinterpret_cast<const OperationPlan*>(storage.get())};

  std::string cache_snapshot() {
    CacheItem item;
    item.id = "npmCache";
    // The registry keeps one snapshot per kind, so each call replaces the earlier cache snapshot
    // and drops the operations planned from it.
    auto reg = (*registry.lock())->register_snapshot(SnapshotKind::Cache, std::vector<CacheItem>{item});
    EXPECT_TRUE(reg);
    return reg->snapshot_id;
  }

  void store(std::string id, std::vector<std::string> snapshots, std::uint64_t created = T,
             std::string owner = "main") {
    PreparedOperation op;
    op.owner = std::move(owner);
    op.snapshot_ids = std::move(snapshots);
    op.plan = plan;
    op.created_at_ms = created;
    // Expiry is computed without saturation here, since T plus the lifetime fits easily in 64
    // bits.
    op.expires_at_ms = created + kSnapshotLifetimeMs;
    (*registry.lock())->store_operation(std::move(id), std::move(op));
  }

  bool stored(const std::string& id) { return (*registry.lock())->operations().contains(id); }
};

TEST(TakeOperation, HandsOverThePlanOnceAndOnlyToItsOwner) {
  Fixture f;
  f.store("op", {f.cache_snapshot()});

  auto other = take_operation(f.registry, "op", "settings");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), user_error_new(codes::kOperationOwnerMismatch, "操作所有者不匹配"));
  // Owners compare byte for byte.
  EXPECT_FALSE(take_operation(f.registry, "op", "Main"));
  EXPECT_FALSE(take_operation(f.registry, "op", "main "));
  EXPECT_TRUE(f.stored("op"));

  // Only the exact owner succeeds. The returned pointer is the stored one, and the entry is gone
  // afterwards.
  auto taken = take_operation(f.registry, "op", "main");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->get(), f.plan.get());
  EXPECT_FALSE(f.stored("op"));

  auto again = take_operation(f.registry, "op", "main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), user_error_new(codes::kOperationUsedOrExpired, "操作已使用或已失效"));
}

TEST(TakeOperation, RefusalsByTimeAndSnapshots) {
  struct Case {
    const char* name;
    std::uint64_t now;
    std::uint64_t created;
    bool bogus_snapshot;
    bool no_snapshots;
    ErrorCode code;
    bool stays_stored;
  };
  // Worked values follow. For expiry, created at T the operation expires at T plus the lifetime,
  // which equals now, and now at or past expiry counts as expired. For the clock case, T−1 is
  // before creation, so the operation is kept. An unknown 64-character id, or an empty list, makes
  // the snapshots stale and drops the operation.
  const Case cases[] = {
      {"expiry equal to now", T + kSnapshotLifetimeMs, T, false, false, codes::kOperationUsedOrExpired,
       false},
      {"clock went backwards", T - 1, T, false, false, codes::kOperationTimeInvalid, true},
      {"unknown snapshot", T, T, true, false, codes::kOperationSnapshotStale, false},
      {"no snapshots", T, T, false, true, codes::kOperationSnapshotStale, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A snapshot made "later" so that it outlives the operation in the expiry case.
    *f.now = T + 1;
    // The snapshot is registered at T+1, so it expires one millisecond after the operation and the
    // expiry case turns on the operation alone.
    std::vector<std::string> snapshots{f.cache_snapshot()};
    if (c.bogus_snapshot) snapshots.push_back(std::string(64, 'a'));
    if (c.no_snapshots) snapshots.clear();
    f.store("op", snapshots, c.created);
    *f.now = c.now;
    auto taken = take_operation(f.registry, "op", "main");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, c.code);
    // None of these refusals carries parameters.
    EXPECT_TRUE(taken.error().params.empty());
    EXPECT_EQ(f.stored("op"), c.stays_stored);
  }
}

// remove_snapshot drops every operation that lists the replaced snapshot id. The take then finds
// nothing and reports used-or-expired, not snapshot-stale.
TEST(TakeOperation, ACacheRescanConsumesTheEarlierOperation) {
  Fixture f;
  f.store("op", {f.cache_snapshot()});
  f.cache_snapshot();  // replaces the cache snapshot the operation was planned from
  auto taken = take_operation(f.registry, "op", "main");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, codes::kOperationUsedOrExpired);
}

TEST(TakeOperation, ABrokenLockIsItsOwnError) {
  Fixture f;
  f.store("op", {f.cache_snapshot()});
  // After poison, lock() yields a falsy guard, which take_operation reports as a broken lock
  // before looking at any operation.
  f.registry.poison();
  auto taken = take_operation(f.registry, "op", "main");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), user_error_new(codes::kOperationLockBroken, "操作锁已失效"));
}

// This is repeated over 20 rounds. Threads spin on `go` so they start together. Since checks and
// removal share one lock hold, exactly one of the 8 threads gets the plan and the other 7 are told
// it is used.
TEST(TakeOperation, RacingTakersGetThePlanExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    f.store("op", {f.cache_snapshot()});
    constexpr int kThreads = 8;
    std::atomic<int> winners = 0;
    std::atomic<int> refused_as_used = 0;
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto taken = take_operation(f.registry, "op", "main");
        if (taken && taken->get() == f.plan.get()) ++winners;
        if (!taken && taken.error().code == codes::kOperationUsedOrExpired) ++refused_as_used;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(refused_as_used.load(), kThreads - 1);
  }
}

}  // namespace
}  // namespace tidora

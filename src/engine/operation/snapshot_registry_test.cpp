/*
 * Drives the snapshot registry through a Harness that pins the clock and scripts the random
 * source, so ids, selection keys and expiries can be predicted to the byte and the millisecond.
 * Tests register snapshots and store, add or take operations, then read the maps and the two order
 * queues back through the registry's accessors to check replacement, purging, limits and key
 * uniqueness. A few tests call the clock and random helpers (epoch_ms_from, now_ms, pooled_random,
 * random_id) directly. One test uses new_snapshot_registry with the real clock and entropy, so it
 * checks only the format of what comes back.
 */
#include "engine/operation/snapshot_registry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <regex>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace tidora {
namespace {

// Used as an operation expiry that no purge in these tests reaches, and as the ceiling for the
// saturation checks.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Fixed starting time in milliseconds; expected expiries are written as T plus an offset.
constexpr std::uint64_t T = 1'700'000'000'000;

// A manual clock and a scripted random source: each scripted byte fills a whole draw, a
// scripted failure fails it; once the script runs out every draw is distinct.
struct Harness {
  // The state is held in shared pointers so that the lambdas copied into each registry keep
  // reading it: writing *h.now moves that registry's clock, and pushing onto *h.script steers its
  // next draws.
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(T);
  // Entries are consumed one per draw: a byte value fills the whole draw, kFail makes it fail.
  std::shared_ptr<std::deque<int>> script = std::make_shared<std::deque<int>>();
  // Numbers the unscripted draws so that each one differs from every other.
  std::shared_ptr<std::uint64_t> counter = std::make_shared<std::uint64_t>(0);
  // Scripted bytes are 0 to 255, so -1 cannot be mistaken for a byte.
  static constexpr int kFail = -1;

  SnapshotRegistry make() const {
    return SnapshotRegistry([now = now] { return *now; },
                            [script = script, counter = counter](std::span<unsigned char> out) {
                              if (!script->empty()) {
                                const int next = script->front();
                                script->pop_front();
                                // Returning false is the source's failure signal; the registry
                                // turns it into kRandomIdFailed, as the failing-source test
                                // checks.
                                if (next == kFail) return false;
                                std::memset(out.data(), next, out.size());
                                return true;
                              }
                              // Unscripted draw: 0xee filler with an incrementing counter,
                              // starting at 1, copied over its first eight bytes, so no two
                              // unscripted draws are equal and none matches a scripted draw of one
                              // repeated byte.
                              std::memset(out.data(), 0xee, out.size());
                              const std::uint64_t n = ++*counter;
                              std::memcpy(out.data(), &n, sizeof n);
                              return true;
                            });
  }
};

// The id expected from a draw of 32 identical bytes: each byte becomes two lowercase hex digits,
// high nibble first, giving 64 characters, the same length that is_hex_id requires.
std::string repeated_hex(int byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

CacheItem cache_item(std::string id, std::uint64_t size = 1) {
  CacheItem item;
  item.id = std::move(id);
  item.size_bytes = size;
  return item;
}

std::vector<CacheItem> cache_items(std::initializer_list<const char*> ids) {
  std::vector<CacheItem> out;
  for (const char* id : ids) out.push_back(cache_item(id));
  return out;
}

// Expiry defaults to kMax so a purge removes the operation only because of its snapshots, never
// through its own expiry.
PreparedOperation operation_on(std::vector<std::string> snapshot_ids, std::uint64_t expires = kMax) {
  PreparedOperation op;
  op.owner = "main";
  op.snapshot_ids = std::move(snapshot_ids);
  op.expires_at_ms = expires;
  return op;
}

// 64 lowercase hex digits, the text form of a 32-byte draw.
bool is_hex_id(const std::string& text) {
  static const std::regex pattern("^[0-9a-f]{64}$");
  return std::regex_match(text, pattern);
}

// Expiry is exclusive: at T + 599999 the snapshot is live with expiry T + 600000, and at exactly T
// + 600000 it is already stale.
TEST(SnapshotRegistry, ExpiresExactlySixHundredSecondsAfterRegistration) {
  Harness h;
  auto registry = h.make();
  auto reg = registry.register_snapshot(SnapshotKind::Cache, cache_items({"a"}));
  ASSERT_TRUE(reg);

  *h.now = T + 599999;
  auto expiry = registry.current_snapshot_expiry(SnapshotKind::Cache);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(*expiry, T + 600000);

  *h.now = T + 600000;
  auto stale = registry.current_snapshot_expiry(SnapshotKind::Cache);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, codes::kSnapshotStale);
  EXPECT_EQ(stale.error().message, "快照不存在或已失效");

  // A purge at that instant drops the snapshot and what was planned from it.
  registry.store_operation("op", operation_on({reg->snapshot_id}));
  // The operation carries expiry kMax, so only its dead snapshot can remove it; both queues empty
  // along with the maps.
  registry.purge_expired_entries();
  EXPECT_TRUE(registry.snapshots().empty());
  EXPECT_TRUE(registry.operations().empty());
  EXPECT_TRUE(registry.snapshot_order().empty());
  EXPECT_TRUE(registry.operation_order().empty());
}

// Operations use the same boundary: the one expiring at T is dropped when the clock reads T, and
// the one expiring at T + 1 survives.
TEST(SnapshotRegistry, ExpiredOperationsArePurgedOnTheirOwn) {
  Harness h;
  auto registry = h.make();
  registry.store_operation("old", operation_on({"x"}, T));
  registry.store_operation("new", operation_on({"x"}, T + 1));
  registry.purge_expired_entries();
  EXPECT_FALSE(registry.operations().contains("old"));
  EXPECT_TRUE(registry.operations().contains("new"));
  EXPECT_EQ(registry.operation_order(), std::deque<std::string>{"new"});
}

// Adding 600000 to kMax - 5 would overflow, so the expiry is clamped to kMax. The two direct
// checks show the clamp applies only past the top: kMax - 600000 reaches kMax exactly, and kMax -
// 600001 gives kMax - 1.
TEST(SnapshotRegistry, ExpirySaturatesNearTheLargestClockValue) {
  Harness h;
  *h.now = kMax - 5;
  auto registry = h.make();
  ASSERT_TRUE(registry.register_snapshot(SnapshotKind::Cache, cache_items({"a"})));
  EXPECT_EQ(registry.snapshots().at(SnapshotKind::Cache).expires_at_ms, kMax);
  EXPECT_EQ(saturating_add(kMax - 600000, 600000), kMax);
  EXPECT_EQ(saturating_add(kMax - 600001, 600000), kMax - 1);
}

// Negative times clamp to 0 (-1 s plus 999999999 ns is 0), nanoseconds are truncated (1 s plus
// 999999999 ns is 1999 ms), and overflow saturates: kMax / 1000 seconds is 18446744073709551000
// ms, and adding 999 ms exceeds kMax.
TEST(NowMs, ConvertsClockReadingsWithoutOverflow) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {-1, 999'999'999, 0},
      {0, 0, 0},
      {1, 999'999'999, 1999},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {std::numeric_limits<std::int64_t>::max(), 0, kMax},
      {static_cast<std::int64_t>(kMax / 1000), 999'999'999, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epoch_ms_from(c.seconds, c.nanoseconds), c.expected) << c.seconds;
  }
  // The real clock cannot be predicted; it is only required to read later than T.
  EXPECT_GT(now_ms(), T);
}

// Every operation that names the replaced Cache id is dropped, including on-both, which also names
// the still-live Docker snapshot. The old id leaves the snapshot queue, and the new id joins it
// behind Docker.
TEST(SnapshotRegistry, ReplacingASnapshotDropsTheOperationsPlannedFromIt) {
  Harness h;
  auto registry = h.make();
  auto first = registry.register_snapshot(SnapshotKind::Cache, cache_items({"a"}));
  auto docker = registry.register_keyed_snapshot(SnapshotKind::Docker, std::vector<DockerTarget>{{}});
  ASSERT_TRUE(first && docker);
  registry.store_operation("on-first", operation_on({first->snapshot_id}));
  registry.store_operation("on-docker", operation_on({docker->snapshot_id}));
  registry.store_operation("on-both", operation_on({docker->snapshot_id, first->snapshot_id}));

  auto second = registry.register_snapshot(SnapshotKind::Cache, cache_items({"b"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(registry.snapshots().at(SnapshotKind::Cache).id, second->snapshot_id);
  EXPECT_EQ(registry.operation_order(), std::deque<std::string>{"on-docker"});
  EXPECT_EQ(registry.operations().size(), 1u);
  EXPECT_EQ(registry.snapshot_order(),
            (std::deque<std::string>{docker->snapshot_id, second->snapshot_id}));

  // An old id is stale even though the kind has a live snapshot.
  auto old = registry.get_snapshot(first->snapshot_id, SnapshotKind::Cache);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code, codes::kSnapshotStale);
  auto current = registry.get_snapshot(second->snapshot_id, SnapshotKind::Cache);
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)->id, second->snapshot_id);
  // An id matches only under its own kind; a live Cache id looked up as Docker is refused.
  EXPECT_FALSE(registry.get_snapshot(second->snapshot_id, SnapshotKind::Docker));
}

// Removing an id that is not the current one leaves the Cache entry in place but still drops the
// operation that names that id.
TEST(SnapshotRegistry, RemovingAnIdThatIsNotCurrentStillDropsItsOperations) {
  Harness h;
  auto registry = h.make();
  auto reg = registry.register_snapshot(SnapshotKind::Cache, cache_items({"a"}));
  ASSERT_TRUE(reg);
  registry.store_operation("ghost", operation_on({"old-id"}));
  registry.store_operation("live", operation_on({reg->snapshot_id}));

  registry.remove_snapshot(SnapshotKind::Cache, "old-id");
  EXPECT_TRUE(registry.snapshots().contains(SnapshotKind::Cache));
  EXPECT_EQ(registry.operation_order(), std::deque<std::string>{"live"});

  registry.remove_snapshot(SnapshotKind::Cache, reg->snapshot_id);
  EXPECT_TRUE(registry.snapshots().empty());
  EXPECT_TRUE(registry.operations().empty());
}

// Storing op0 through op256 makes 257 operations, so op0 is evicted. Taking op1 brings the count
// to 255, so op257 fits without evicting op2, and op258 then evicts op2, leaving op3 at the head
// of the queue.
TEST(SnapshotRegistry, TheOperationBeyondTheLimitEvictsTheOldestStillStored) {
  Harness h;
  auto registry = h.make();
  auto id = [](int i) { return "op" + std::to_string(i); };
  for (int i = 0; i <= 256; ++i) registry.store_operation(id(i), operation_on({"s"}));
  EXPECT_EQ(registry.operations().size(), 256u);
  EXPECT_FALSE(registry.operations().contains(id(0)));
  EXPECT_TRUE(registry.operations().contains(id(1)));

  // A taken operation leaves the queue with it; the limit still evicts the oldest stored.
  ASSERT_TRUE(registry.take_operation_entry(id(1)));
  // A second take finds nothing and returns no value.
  EXPECT_FALSE(registry.take_operation_entry(id(1)));
  EXPECT_EQ(registry.operation_order().size(), registry.operations().size());
  registry.store_operation(id(257), operation_on({"s"}));
  EXPECT_EQ(registry.operations().size(), 256u);
  EXPECT_TRUE(registry.operations().contains(id(2)));
  registry.store_operation(id(258), operation_on({"s"}));
  EXPECT_EQ(registry.operations().size(), 256u);
  EXPECT_FALSE(registry.operations().contains(id(2)));
  EXPECT_TRUE(registry.operations().contains(id(3)));
  EXPECT_EQ(registry.operation_order().front(), id(3));
}

// Every prepared-then-taken operation used to leave its id queued until 256 were stored; the
// queue must order only what is stored, however many operations run.
TEST(SnapshotRegistry, TakenOperationsLeaveNothingQueued) {
  Harness h;
  auto registry = h.make();
  for (int i = 0; i < 40; ++i) {
    auto stored = registry.add_operation("page", {"s"}, nullptr);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(registry.take_operation_entry(stored->id));
  }
  registry.store_operation("kept", operation_on({"s"}));
  registry.store_operation("kept", operation_on({"t"}));
  EXPECT_EQ(registry.operation_order(), std::deque<std::string>{"kept"});
}

TEST(SnapshotRegistry, StoringAnExistingOperationIdReplacesIt) {
  Harness h;
  auto registry = h.make();
  registry.store_operation("op", operation_on({"a"}));
  registry.store_operation("op", operation_on({"b"}));
  ASSERT_EQ(registry.operations().size(), 1u);
  EXPECT_EQ(registry.operations().at("op").snapshot_ids, std::vector<std::string>{"b"});
  registry.remove_operation("op");
  EXPECT_TRUE(registry.operations().empty());
  EXPECT_TRUE(registry.operation_order().empty());
}

// Script trace: 0x11 is the snapshot id, drawn before any key, and 0x22 is item a's key. Item b
// then draws 0x22 `collisions` times. With 7 collisions, its eighth draw is 0x33 and succeeds;
// with 8, all eight draws collide and registration fails.
TEST(SnapshotRegistry, SelectionKeysGiveUpAfterEightCollidingDraws) {
  for (int collisions : {7, 8}) {
    Harness h;
    // The snapshot id, the first item's key, then `collisions` repeats of that key.
    *h.script = {0x11, 0x22};
    for (int i = 0; i < collisions; ++i) h.script->push_back(0x22);
    h.script->push_back(0x33);
    auto registry = h.make();
    auto reg = registry.register_snapshot(SnapshotKind::Cache, cache_items({"a", "b"}));
    if (collisions == 7) {
      ASSERT_TRUE(reg) << reg.error().message;
      EXPECT_EQ(reg->snapshot_id, repeated_hex(0x11));
      EXPECT_EQ(reg->keys, (std::vector<std::string>{repeated_hex(0x22), repeated_hex(0x33)}));
    } else {
      ASSERT_FALSE(reg);
      EXPECT_EQ(reg.error().code, codes::kSelectionKeyGenerationFailed);
      EXPECT_EQ(reg.error().message, "生成选择项随机 key 失败");
      // Keys are assigned before anything is inserted, so the failed registration leaves no
      // snapshot behind.
      EXPECT_TRUE(registry.snapshots().empty());
    }
  }
}

// Script trace: 0x11 is the snapshot id and also item a's key, which is allowed because key
// uniqueness is checked only among this call's items. Item b then draws 0x11, collides with a's
// key, and takes 0x44.
TEST(SnapshotRegistry, KeysMayEqualTheSnapshotIdButNeverEachOther) {
  Harness h;
  *h.script = {0x11, 0x11, 0x11, 0x44};
  auto registry = h.make();
  auto reg = registry.register_snapshot(SnapshotKind::Cache, cache_items({"a", "b"}));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->keys, (std::vector<std::string>{repeated_hex(0x11), repeated_hex(0x44)}));
}

// fail_at 0 fails the snapshot id draw, 1 fails item a's key and 2 fails item b's key. In each
// case the earlier Cache snapshot survives untouched and the error carries no params.
TEST(SnapshotRegistry, AFailingRandomSourceLeavesTheRegistryAsItWas) {
  for (std::size_t fail_at : {0u, 1u, 2u}) {
    Harness h;
    auto registry = h.make();
    ASSERT_TRUE(registry.register_snapshot(SnapshotKind::Cache, cache_items({"x"})));
    const std::string before = registry.snapshots().at(SnapshotKind::Cache).id;
    for (std::size_t i = 0; i < fail_at; ++i) h.script->push_back(0x50 + static_cast<int>(i));
    h.script->push_back(Harness::kFail);
    auto reg = registry.register_snapshot(SnapshotKind::Cache, cache_items({"a", "b"}));
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().code, codes::kRandomIdFailed);
    EXPECT_EQ(reg.error().message, "生成随机 ID 失败");
    EXPECT_TRUE(reg.error().params.empty());
    EXPECT_EQ(registry.snapshots().at(SnapshotKind::Cache).id, before);
  }
  // The free random_id reports a failing source with the same code.
  EXPECT_EQ(random_id([](std::span<unsigned char>) { return false; }).error().code,
            codes::kRandomIdFailed);
}

// The pool hands out the source's bytes in order, none of them twice, across its refills and
// in pieces larger than itself; a failing source fails the draw.
TEST(PooledRandom, HandsOutEachByteOnceAndCallsTheSourceRarely) {
  int calls = 0;
  unsigned char next = 0;
  bool fail = false;
  const RandomSource pooled = pooled_random([&](std::span<unsigned char> out) {
    ++calls;
    if (fail) return false;
    for (auto& b : out) b = next++;
    return true;
  });
  std::vector<unsigned char> seen;
  for (const std::size_t size : {32u, 32u, 300u, 32u, 1u}) {
    std::vector<unsigned char> piece(size);
    ASSERT_TRUE(pooled(piece));
    seen.insert(seen.end(), piece.begin(), piece.end());
  }
  // The source writes a counter that wraps at 256, so byte i must equal i modulo 256; this proves
  // the bytes come out in order and none is handed out twice.
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<unsigned char>(i)) << i;
  EXPECT_EQ(calls, 2);  // 397 bytes from two draws of 256
  // These 115 bytes are what remains of the two 256-byte refills, so the 32-byte request after
  // fail is set needs a new call to the source, which now fails.
  std::vector<unsigned char> rest(512 - seen.size());
  ASSERT_TRUE(pooled(rest));
  fail = true;
  std::array<unsigned char, 32> more{};
  EXPECT_FALSE(pooled(more));
  EXPECT_FALSE(random_id(pooled));
}

// Real clock and entropy: values cannot be predicted, so the test checks the hex format and that
// key i maps to item i.
TEST(SnapshotRegistry, KeysComeBackInItemOrderAndIdsAreLowercaseHex) {
  auto registry = new_snapshot_registry();  // real clock and random source
  auto items = cache_items({"npm-cache", "pnpm-store", "yarn-cache", "app-cache-x"});
  auto reg = registry.register_snapshot(SnapshotKind::Cache, items);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(is_hex_id(reg->snapshot_id)) << reg->snapshot_id;
  ASSERT_EQ(reg->keys.size(), items.size());
  const auto& stored =
      std::get<KeyedItems<CacheItem>>(registry.snapshots().at(SnapshotKind::Cache).payload);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(is_hex_id(reg->keys[i])) << reg->keys[i];
    EXPECT_EQ(stored.at(reg->keys[i]).id, items[i].id);
  }
  auto op_id = registry.random_id();
  ASSERT_TRUE(op_id);
  EXPECT_TRUE(is_hex_id(*op_id));
}

// A scan that finds nothing still yields a live snapshot with an empty key list.
TEST(SnapshotRegistry, EmptyScanStillGetsASnapshot) {
  Harness h;
  auto registry = h.make();
  auto reg = registry.register_snapshot(SnapshotKind::Cache, std::vector<CacheItem>{});
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->keys.empty());
  EXPECT_TRUE(registry.current_snapshot_expiry(SnapshotKind::Cache));
}

// register_snapshot refuses the three dedicated payloads whatever kind it is given, with a message
// per payload type. register_keyed_snapshot refuses a payload that does not match its kind.
// register_snapshot also refuses ProcessScan with process targets. Nothing is stored in any of
// these cases.
TEST(SnapshotRegistry, PayloadsAreCheckedAgainstTheirEntryAndKind) {
  Harness h;
  auto registry = h.make();
  struct Case {
    SnapshotPayload payload;
    const char* message;
  };
  const Case dedicated[] = {
      {std::vector<InstalledAppEntry>{}, "已安装应用快照必须使用专用注册接口"},
      {std::vector<ResidueSnapshotEntry>{}, "残留快照必须使用专用注册接口"},
      {std::vector<DockerTarget>{}, "Docker 快照必须使用专用注册接口"},
  };
  for (const auto& c : dedicated) {
    auto reg = registry.register_snapshot(SnapshotKind::InstalledApps, c.payload);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().code, codes::kSnapshotDedicatedEntryRequired);
    EXPECT_EQ(reg.error().message, c.message);
  }
  auto mismatch = registry.register_keyed_snapshot(SnapshotKind::Docker, cache_items({"a"}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, codes::kSnapshotPayloadMismatch);
  EXPECT_EQ(mismatch.error().message, "快照类型与载荷不匹配");
  // Process targets belong to the process list; the full scan has its own entry.
  EXPECT_FALSE(registry.register_snapshot(SnapshotKind::ProcessScan, std::vector<ProcessTarget>{}));
  EXPECT_TRUE(registry.snapshots().empty());
}

// A list entry's stored target takes full_name rather than name. The preset "stale" key on the
// process row is overwritten, and both process kinds are kept side by side as separate entries.
TEST(SnapshotRegistry, ProcessRowsReceiveTheirKeys) {
  Harness h;
  auto registry = h.make();
  std::vector<ProcessListEntry> list(2);
  list[0].pid = 10;
  list[0].name = "short";
  list[0].full_name = "long full name";
  list[1].pid = 11;
  auto listed = registry.register_process_list_snapshot(list);
  ASSERT_TRUE(listed);
  EXPECT_EQ(list[0].selection_key, listed->keys[0]);
  EXPECT_EQ(list[1].selection_key, listed->keys[1]);
  const auto& targets = std::get<KeyedItems<ProcessTarget>>(
      registry.snapshots().at(SnapshotKind::ProcessList).payload);
  EXPECT_EQ(targets.at(listed->keys[0]).name, "long full name");
  EXPECT_EQ(targets.at(listed->keys[1]).pid, 11);

  std::vector<ProcessRow> rows(1);
  rows[0].pid = 42;
  rows[0].name = "node";
  rows[0].is_protected = true;
  rows[0].selection_key = "stale";
  auto scanned = registry.register_process_snapshot(rows);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(rows[0].selection_key, scanned->keys[0]);
  const auto& scan_targets = std::get<KeyedItems<ProcessTarget>>(
      registry.snapshots().at(SnapshotKind::ProcessScan).payload);
  EXPECT_TRUE(scan_targets.at(scanned->keys[0]).is_protected);
  EXPECT_EQ(registry.snapshots().size(), 2u);

  // The envelope's fields come out in the order snapshot_id, expires_at_ms, value, with the scan's
  // JSON nested unchanged.
  auto reply = registry.process_snapshot_reply(scanned->snapshot_id, Json{{"processes", 1}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(json_dump(*reply), R"({"snapshot_id":")" + scanned->snapshot_id +
                                   R"(","expires_at_ms":)" + std::to_string(T + 600000) +
                                   R"(,"value":{"processes":1}})");
  *h.now = T + 600000;
  // Once the clock reaches the expiry, no envelope is built and the snapshot is reported stale.
  EXPECT_EQ(registry.process_snapshot_reply(scanned->snapshot_id, Json{}).error().code,
            codes::kSnapshotStale);
}

// Each child's name is the app name plus its pid, so the stored process names can be checked.
RunningApp running_app(std::string name, std::vector<std::uint32_t> pids) {
  RunningApp app;
  app.name = std::move(name);
  app.bundle_path = "/Applications/" + app.name + ".app";
  for (auto pid : pids) {
    RunningAppChild child;
    child.pid = pid;
    child.name = app.name + "-" + std::to_string(pid);
    app.children.push_back(child);
  }
  return app;
}

// Script trace: 0x01 is the id, 0x0a is app Alpha's key and 0x0b is app Beta's key. The first
// child then draws 0x0a and 0x0b alternately, seven collisions in all, and takes 0x0c on its
// eighth draw. Child keys must therefore avoid app keys, and each child also gets eight draws. The
// other children get counter keys.
TEST(SnapshotRegistry, AppSnapshotKeysAreUniqueAcrossAppsAndChildren) {
  Harness h;
  // id, app A, app B, then the first child collides with both app keys 7 times.
  *h.script = {0x01, 0x0a, 0x0b, 0x0a, 0x0b, 0x0a, 0x0b, 0x0a, 0x0b, 0x0a, 0x0c};
  auto registry = h.make();
  std::vector<RunningApp> apps{running_app("Alpha", {100, 101}), running_app("Beta", {200})};
  auto reg = registry.register_app_snapshot(apps);
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ(reg->app_keys, (std::vector<std::string>{repeated_hex(0x0a), repeated_hex(0x0b)}));
  ASSERT_EQ(reg->child_keys.size(), 3u);
  EXPECT_EQ(reg->child_keys[0].child_key, repeated_hex(0x0c));
  EXPECT_EQ(apps[0].selection_key, reg->app_keys[0]);
  EXPECT_EQ(apps[0].children[0].selection_key, repeated_hex(0x0c));
  EXPECT_EQ(apps[0].children[1].selection_key, reg->child_keys[1].child_key);
  EXPECT_EQ(apps[1].children[0].selection_key, reg->child_keys[2].child_key);
  EXPECT_EQ(reg->child_keys[2].app_key, reg->app_keys[1]);
  EXPECT_EQ(reg->child_keys[2].pid, 200u);

  // Only app keys index the stored map; each app's children become its processes list, with pid
  // and name copied in order.
  const auto& stored = std::get<KeyedItems<AppTerminationEntry>>(
      registry.snapshots().at(SnapshotKind::RunningApps).payload);
  ASSERT_EQ(stored.size(), 2u);
  const auto& alpha = stored.at(reg->app_keys[0]);
  EXPECT_EQ(alpha.bundle_path, "/Applications/Alpha.app");
  ASSERT_EQ(alpha.processes.size(), 2u);
  EXPECT_EQ(alpha.processes[1].pid, 101);
  EXPECT_EQ(alpha.processes[1].name, "Alpha-101");
}

// Without an installed-apps snapshot, the index fails with the residue error code.
TEST(SnapshotRegistry, InstalledAppIndexNeedsAnInstalledAppsSnapshot) {
  Harness h;
  auto registry = h.make();
  auto missing = registry.installed_app_key_index();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, codes::kResidueUnknownAppKey);
  EXPECT_EQ(missing.error().message, "残留快照引用了未知应用选择项");

  // The second app has an empty bundle id, and its key still appears in the index, mapped to the
  // empty string.
  std::vector<InstalledAppEntry> apps{{"/Applications/A.app", "A", "com.a", 1, false},
                                      {"/Applications/B.app", "B", "", 2, true}};
  auto reg = registry.register_keyed_snapshot(SnapshotKind::InstalledApps, apps);
  ASSERT_TRUE(reg);
  auto index = registry.installed_app_key_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at(reg->keys[0]), "com.a");
  EXPECT_EQ(index->at(reg->keys[1]), "");
}

// An empty selection is refused; any non-empty list comes back unchanged.
TEST(RequireSelection, RefusesAnEmptyList) {
  auto empty = require_selection({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, codes::kSelectionEmpty);
  EXPECT_EQ(empty.error().message, "选择不能为空");
  EXPECT_EQ(require_selection({"k"}).value(), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace tidora

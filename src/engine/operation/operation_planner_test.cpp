/*
 * Tests for the operation planner. Each test builds a Fixture: a SnapshotRegistry on a hand-moved
 * clock and a counting random source, seeded with seven snapshots, one of each kind. The tests
 * then drive plan_operation, register_operation, prepare_operation_reply, fetch_live_snapshot,
 * check_selection_keys and format_summary_size against it. The assertions cover which check wins
 * when a request has several faults, that a refusal stores nothing and consumes no snapshot, the
 * exact JSON reply per kind, the stored plans, expiry at the boundary, saturating arithmetic and
 * the cap on kept operations.
 */
#include "engine/operation/operation_planner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "core/json.h"

namespace tidora {
namespace {

// Fixed start time in milliseconds. Every fixture snapshot expires at T + kSnapshotLifetimeMs, and
// operations planned at T are expected to expire at that same instant.
constexpr std::uint64_t T = 1'700'000'000'000;
// Used to push the clock and item sizes to the edge so that sums and expiry must saturate instead
// of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The id the counting random source gives on its n-th draw (n below 256): n in the first byte,
// zeros after.
std::string counted_id(unsigned n) {
  // Two lowercase hex digits for n plus 62 zeros gives 64 characters. For n = 1 that is "01"
  // followed by 62 zeros, matching the source writing 1 into the first byte.
  std::string id = fmt::format("{:02x}", n);
  id.append(62, '0');
  return id;
}

// Every target gets "/usr/bin/" + name and the constant 1000 as its second and third fields. The
// flags default to neither protected nor whitelisted.
ProcessTarget process(std::string name, std::int32_t pid, bool is_protected = false,
                      bool whitelisted = false) {
  return ProcessTarget{name, "/usr/bin/" + name, 1000, pid, is_protected, whitelisted};
}

// Bundle path and bundle id are both derived from the name, so apps with distinct names never
// collide on either.
AppTerminationEntry running_app(std::string name, std::vector<ProcessTarget> processes) {
  return AppTerminationEntry{"/Applications/" + name + ".app", "com.example." + name, name,
                             std::move(processes)};
}

// A registry holding one snapshot of every kind, keyed with readable keys, on a manual clock and
// a counting random source.
struct Fixture {
  // Clock, draw count and failure switch live behind shared_ptr. The registry's lambdas capture
  // copies of the pointers, so tests can change them after construction, even once the registry
  // has been moved into a Guarded.
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(T);
  std::shared_ptr<unsigned> draws = std::make_shared<unsigned>(0);
  std::shared_ptr<bool> random_fails = std::make_shared<bool>(false);
  SnapshotRegistry registry{[now = now] { return *now; },
                            [draws = draws, fails = random_fails](std::span<unsigned char> out) {
                              // A failing draw returns before incrementing the counter, so a
                              // failed attempt consumes no number.
                              if (*fails) return false;
                              // Zero the whole buffer, then write n little-endian into the first
                              // four bytes. Draw 1 yields 01 00 00 00 … and so matches
                              // counted_id(1). This needs a buffer of at least four bytes.
                              std::memset(out.data(), 0, out.size());
                              const unsigned n = ++*draws;
                              for (std::size_t i = 0; i < 4; ++i) out[i] = (n >> (8 * i)) & 0xff;
                              return true;
                            }};

  Fixture() {
    // All seven snapshots share one expiry, so moving the clock to it makes every one stale at
    // once.
    const std::uint64_t expires = T + kSnapshotLifetimeMs;
    CacheItem npm;
    npm.id = "npm";
    npm.size_bytes = 100;
    CacheItem pip;
    pip.id = "pip";
    pip.size_bytes = 2048;
    // Selecting both cache items gives 100 + 2048 = 2148 bytes. That is 2.098 KB, shown as "2.1
    // KB" in the golden reply.
    registry.insert_snapshot(SnapshotKind::Cache, "cache-snap",
                             KeyedItems<CacheItem>{{"c1", npm}, {"c2", pip}}, expires);
    // Three list processes: plain, protected (fifth argument) and whitelisted (sixth), used for
    // the mode and whitelist refusals.
    registry.insert_snapshot(SnapshotKind::ProcessList, "plist-snap",
                             KeyedItems<ProcessTarget>{{"p-plain", process("node", 501)},
                                                       {"p-prot", process("sshd", 502, true)},
                                                       {"p-white", process("redis", 503, false, true)}},
                             expires);
    // A separate scan snapshot. Its keys do not resolve under the list id, and list keys do not
    // resolve under it.
    registry.insert_snapshot(SnapshotKind::ProcessScan, "pscan-snap",
                             KeyedItems<ProcessTarget>{{"s-plain", process("vim", 777)}}, expires);
    // a-ok has two processes and a-prot one protected process. a-white mixes a plain and a
    // whitelisted process, and a-empty has none; these two drive the graceful-quit refusals.
    registry.insert_snapshot(
        SnapshotKind::RunningApps, "apps-snap",
        KeyedItems<AppTerminationEntry>{
            {"a-ok", running_app("Ok", {process("Ok", 601), process("Ok Helper", 602)})},
            {"a-prot", running_app("Guard", {process("Guard", 611, true)})},
            {"a-white", running_app("Notes", {process("Notes", 621), process("notesd", 622, false, true)})},
            {"a-empty", running_app("Gone", {})}},
        expires);
    // i-b and i-b-twin share the name "B" but differ in path and bundle id. i-a-copy repeats i-a's
    // path and bundle id. i-sys is the only entry with its last flag set and is refused as a
    // system app.
    registry.insert_snapshot(
        SnapshotKind::InstalledApps, "installed-snap",
        KeyedItems<InstalledAppEntry>{
            {"i-a", {"/Applications/A.app", "A", "com.a", 1000, false}},
            {"i-b", {"/Applications/B.app", "B", "com.b", 2000, false}},
            {"i-b-twin", {"/Users/u/Applications/B.app", "B", "com.b2", 5, false}},
            {"i-a-copy", {"/Applications/A.app", "A", "com.a", 1000, false}},
            {"i-sys", {"/System/Applications/Safari.app", "Safari", "com.apple.Safari", 9, true}}},
        expires);
    // r-b-dup belongs to i-b but repeats r-a1's path, so selecting both apps with r-a1 and r-b-dup
    // is refused as a duplicated residue path. Residue sizes are 10, 20, 30 and 1.
    registry.insert_snapshot(
        SnapshotKind::Residues, "residue-snap",
        KeyedItems<ResidueSnapshotEntry>{
            {"r-a1", {"i-a", "/home/u/Library/Caches/com.a", "caches", 10}},
            {"r-a2", {"i-a", "/home/u/Library/Preferences/com.a.plist", "preferences", 20}},
            {"r-b1", {"i-b", "/home/u/Library/Caches/com.b", "caches", 30}},
            {"r-b-dup", {"i-b", "/home/u/Library/Caches/com.a", "caches", 1}}},
        expires);
    // Only d-img and d-stopped have their last flag true. Those two are what the prune case counts
    // as releasable: 100 + 50 = 150 bytes.
    registry.insert_snapshot(
        SnapshotKind::Docker, "docker-snap",
        KeyedItems<DockerTarget>{
            {"d-img", {DockerResourceKind::Image, "aaa", "<none>:<none>", 100, false, true}},
            {"d-stopped", {DockerResourceKind::Container, "ccc", "web", 50, false, true}},
            {"d-running", {DockerResourceKind::Container, "bbb", "db", 70, true, false}},
            {"d-vol", {DockerResourceKind::Volume, "data", "data", 0, true, false}}},
        expires);
  }

  // Every plan in these tests is owned by "main" unless a test passes another owner.
  Result<PrepareReply> plan(PrepareOperationRequest request, std::string owner = "main") {
    return plan_operation(registry, std::move(owner), std::move(request));
  }

  // at() throws if the id was never stored; the stored plan is reached through a pointer held by
  // the operation.
  const OperationPlan& stored_plan(const std::string& id) const {
    return *registry.operations().at(id).plan;
  }
};

using Keys = std::vector<std::string>;
constexpr auto kGraceful = TerminationMode::Graceful;
constexpr auto kForce = TerminationMode::Force;

// Always points at the fixture's installed and residue snapshots, in that order, so only the keys
// and the quit flag vary.
UninstallRequest uninstall(Keys apps, Keys residues, bool quit_running = false) {
  return UninstallRequest{"installed-snap", "residue-snap", std::move(apps), std::move(residues),
                          quit_running};
}

// One refusal case: the request, plus the exact error code and message it must produce.
struct Refusal {
  const char* name;
  PrepareOperationRequest request;
  std::string_view code;
  std::string_view message;
};

// Every refusal, in the order the checks run; where a request has two faults the earlier check
// must win.
TEST(PlanOperation, RefusalsInCheckOrderLeaveTheRegistryUsable) {
  // Case order mirrors check order. Key checks run before any snapshot lookup, so a duplicate
  // beats a stale id. A blank key at position two beats a duplicate at position three. Graceful
  // app_terminate is refused with "internal" before the snapshot is looked up. An id of the wrong
  // kind counts as stale. An unknown app key is reported before residue keys are looked at. A
  // whole empty selection is refused by each planner itself, not by the key check.
  const std::vector<Refusal> cases = {
      {"cache, no keys", CacheRequest{"cache-snap", {}}, "selection_empty", "选择不能为空"},
      {"cache, blank key", CacheRequest{"cache-snap", {"c1", " \u3000\t"}}, "selection_empty", "选择不能为空"},
      {"cache, blank before duplicate", CacheRequest{"cache-snap", {"c1", "", "c1"}}, "selection_empty", "选择不能为空"},
      {"cache, duplicate before stale id", CacheRequest{"gone", {"c1", "c1"}}, "selection_duplicated", "选择项不能重复"},
      {"cache, stale id before unknown key", CacheRequest{"gone", {"zz"}}, "snapshot_stale", "快照不存在或已失效"},
      {"cache, id of another kind", CacheRequest{"docker-snap", {"d-img"}}, "snapshot_stale", "快照不存在或已失效"},
      {"cache, untrimmed repeat is another key", CacheRequest{"cache-snap", {"c1", " c1"}}, "selection_missing", "选择项不存在"},
      {"process, no keys", ProcessRequest{"plist-snap", {}, kForce}, "selection_empty", "选择不能为空"},
      {"process, neither process snapshot", ProcessRequest{"cache-snap", {"c1"}, kForce}, "snapshot_stale", "快照不存在或已失效"},
      {"process, list key under scan id", ProcessRequest{"pscan-snap", {"p-plain"}, kForce}, "selection_missing", "选择项不存在"},
      {"process, whitelisted even with force", ProcessRequest{"plist-snap", {"p-plain", "p-white"}, kForce}, "whitelisted_process_cannot_terminate", "白名单进程不能终止"},
      {"process, protected in graceful mode", ProcessRequest{"plist-snap", {"p-prot", "p-white"}, kGraceful}, "protected_force_only", "受保护进程只能强制终止"},
      {"process, first offender decides", ProcessRequest{"plist-snap", {"p-white", "p-prot"}, kGraceful}, "whitelisted_process_cannot_terminate", "白名单进程不能终止"},
      {"app_terminate graceful, no keys", AppTerminateRequest{"apps-snap", {}, kGraceful}, "selection_empty", "选择不能为空"},
      {"app_terminate graceful before stale id", AppTerminateRequest{"gone", {"a-ok"}, kGraceful}, "internal",
       "应用优雅退出请使用专用的 app_graceful_quit 操作，不要用 app_terminate 的优雅模式"},
      {"app_terminate, stale id", AppTerminateRequest{"gone", {"a-ok"}, kForce}, "snapshot_stale", "快照不存在或已失效"},
      {"app_terminate, unknown key", AppTerminateRequest{"apps-snap", {"a-ok", "zz"}, kForce}, "selection_missing", "选择项不存在"},
      {"app_terminate, whitelisted process", AppTerminateRequest{"apps-snap", {"a-ok", "a-white"}, kForce}, "whitelisted_process_cannot_terminate", "白名单进程不能终止"},
      {"quit, no keys", AppGracefulQuitRequest{"apps-snap", {}}, "selection_empty", "选择不能为空"},
      {"quit, stale id", AppGracefulQuitRequest{"installed-snap", {"i-a"}}, "snapshot_stale", "快照不存在或已失效"},
      {"quit, no process", AppGracefulQuitRequest{"apps-snap", {"a-ok", "a-empty", "a-white"}}, "app_no_quittable_process", "目标应用没有可退出的进程，请重新扫描"},
      {"quit, whitelisted process", AppGracefulQuitRequest{"apps-snap", {"a-white", "a-empty"}}, "whitelisted_app_not_quit", "白名单进程不会被退出"},
      {"uninstall, no app keys", uninstall({}, {"r-a1"}), "selection_empty", "选择不能为空"},
      {"uninstall, duplicate residue key", uninstall({"i-a"}, {"r-a1", "r-a1"}), "selection_duplicated", "选择项不能重复"},
      {"uninstall, stale residue snapshot", UninstallRequest{"installed-snap", "gone", {"i-a"}, {}, false}, "snapshot_stale", "快照不存在或已失效"},
      {"uninstall, swapped snapshot ids", UninstallRequest{"residue-snap", "installed-snap", {"i-a"}, {}, false}, "snapshot_stale", "快照不存在或已失效"},
      {"uninstall, unknown app key before residues", uninstall({"zz"}, {"zz"}), "selection_missing", "选择项不存在"},
      {"uninstall, unknown residue key", uninstall({"i-a"}, {"r-a1", "zz"}), "selection_missing", "选择项不存在"},
      {"uninstall, residue of an unselected app", uninstall({"i-a"}, {"r-a1", "r-b1"}), "residue_not_in_selected_app", "残留选择项不属于所选应用"},
      {"uninstall, one path for two apps", uninstall({"i-a", "i-b"}, {"r-a1", "r-b-dup"}), "residue_path_duplicated", "残留路径重复"},
      {"uninstall, system app", uninstall({"i-a", "i-sys"}, {}), "system_app_cannot_uninstall", "系统核心应用不能卸载"},
      {"uninstall, same bundle twice", uninstall({"i-a", "i-a-copy"}, {}), "app_selected_twice", "同一应用被重复选择"},
      {"uninstall, same name when quitting", uninstall({"i-b", "i-b-twin"}, {}, true), "app_ambiguous_name", "同名应用无法精确定位，请分开卸载"},
      {"docker, stale id", DockerRequest{"gone", DockerAction::Prune, {}}, "snapshot_stale", "快照不存在或已失效"},
      {"docker, prune with keys", DockerRequest{"docker-snap", DockerAction::Prune, {"d-img"}}, "docker_prune_rejects_selection", "Docker prune 不接受资源选择项"},
      {"docker, removal without keys", DockerRequest{"docker-snap", DockerAction::RemoveImage, {}}, "selection_empty", "选择不能为空"},
      {"docker, unknown key", DockerRequest{"docker-snap", DockerAction::RemoveVolume, {"zz"}}, "selection_missing", "选择项不存在"},
      {"docker, image key for a container removal", DockerRequest{"docker-snap", DockerAction::RemoveContainer, {"d-stopped", "d-img"}}, "docker_selection_type_mismatch", "Docker 选择项类型不匹配"},
  };
  // A fresh fixture per case keeps one refusal from affecting the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto reply = f.plan(c.request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code.text(), c.code);
    EXPECT_EQ(reply.error().message, c.message);
    // Refusals carry no parameters; the message text alone is fixed per code.
    EXPECT_TRUE(reply.error().params.empty());
    // A refusal stores no operation and drops none of the seven snapshots.
    EXPECT_TRUE(f.registry.operations().empty());
    EXPECT_EQ(f.registry.snapshots().size(), 7u);
    // Nothing was consumed: a corrected request on the same snapshots plans.
    EXPECT_TRUE(f.plan(CacheRequest{"cache-snap", {"c1"}}).has_value());
    EXPECT_TRUE(f.plan(uninstall({"i-a", "i-b"}, {"r-a1", "r-b1"})).has_value());
  }
}

struct Golden {
  const char* name;
  PrepareOperationRequest request;
  std::string json;
};

TEST(PlanOperation, RepliesPerKind) {
  // A fresh fixture has made no draws, so the first operation takes draw 1.
  const std::string id = counted_id(1);
  const std::string expires = std::to_string(T + kSnapshotLifetimeMs);
  // Builds the fields every reply shares in their fixed order; rest holds the kind-specific tail.
  auto golden = [&](std::string_view kind, std::string_view rest) {
    return fmt::format(R"({{"operation_id":"{}","kind":"{}","expires_at_ms":{},{}}})", id, kind,
                       expires, rest);
  };
  // Worked numbers for the goldens. Uninstall of i-a and i-b: 1000 + 2000 + residues 30 + 20 + 10
  // = 3060 bytes over 5 items, and 3060/1024 = 2.99 shows as "3.0 KB". App counts Guard 1 + Ok 2 =
  // 3 processes. Container removal adds the running one: 70 + 50 = 120. Process plans estimate 0
  // bytes.
  const std::vector<Golden> cases = {
      {"cache", CacheRequest{"cache-snap", {"c2", "c1"}},
       golden("cache", R"("item_count":2,"estimated_bytes":2148,"summary_key":"opSummary.cache","summary_params":[["count","2"],["size","2.1 KB"]])")},
      {"process graceful", ProcessRequest{"plist-snap", {"p-plain"}, kGraceful},
       golden("process", R"("item_count":1,"estimated_bytes":0,"summary_key":"opSummary.processGraceful","summary_params":[["count","1"]])")},
      {"process force", ProcessRequest{"plist-snap", {"p-plain", "p-prot"}, kForce},
       golden("process", R"("item_count":2,"estimated_bytes":0,"summary_key":"opSummary.processForce","summary_params":[["count","2"]])")},
      {"app_terminate", AppTerminateRequest{"apps-snap", {"a-ok", "a-prot"}, kForce},
       golden("app_terminate", R"("item_count":2,"estimated_bytes":0,"summary_key":"opSummary.appTerminate","summary_params":[["apps","2"],["processes","3"]])")},
      {"app_graceful_quit", AppGracefulQuitRequest{"apps-snap", {"a-prot", "a-ok"}},
       golden("app_graceful_quit", R"("item_count":2,"estimated_bytes":0,"summary_key":"opSummary.appGracefulQuit","summary_params":[["apps","2"],["processes","3"]])")},
      {"uninstall", uninstall({"i-a", "i-b"}, {"r-b1", "r-a2", "r-a1"}),
       golden("uninstall", R"("item_count":5,"estimated_bytes":3060,"summary_key":"opSummary.uninstall","summary_params":[["apps","2"],["residues","3"],["size","3.0 KB"]])")},
      {"uninstall quitting first", uninstall({"i-b"}, {}, true),
       golden("uninstall", R"("item_count":1,"estimated_bytes":2000,"summary_key":"opSummary.uninstallQuitFirst","summary_params":[["apps","1"],["residues","0"],["size","2.0 KB"]])")},
      {"uninstall same names without quitting", uninstall({"i-b", "i-b-twin"}, {}),
       golden("uninstall", R"("item_count":2,"estimated_bytes":2005,"summary_key":"opSummary.uninstall","summary_params":[["apps","2"],["residues","0"],["size","2.0 KB"]])")},
      {"docker remove_image", DockerRequest{"docker-snap", DockerAction::RemoveImage, {"d-img"}},
       golden("docker", R"("item_count":1,"estimated_bytes":100,"summary_key":"opSummary.dockerRemoveImage","summary_params":[["count","1"],["size","100 B"]])")},
      {"docker remove_container", DockerRequest{"docker-snap", DockerAction::RemoveContainer, {"d-running", "d-stopped"}},
       golden("docker", R"("item_count":2,"estimated_bytes":120,"summary_key":"opSummary.dockerRemoveContainer","summary_params":[["count","2"],["size","120 B"]])")},
      {"docker remove_volume", DockerRequest{"docker-snap", DockerAction::RemoveVolume, {"d-vol"}},
       golden("docker", R"("item_count":1,"estimated_bytes":0,"summary_key":"opSummary.dockerRemoveVolume","summary_params":[["count","1"],["size","0 B"]])")},
      // A dangling 100-byte image and a stopped 50-byte container; the running container and
      // the volume in use are not releasable.
      {"docker prune", DockerRequest{"docker-snap", DockerAction::Prune, {}},
       golden("docker", R"("item_count":2,"estimated_bytes":150,"summary_key":"opSummary.dockerPrune","summary_params":[["count","2"],["size","150 B"]])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto reply = f.plan(c.request);
    ASSERT_TRUE(reply.has_value()) << user_error_debug(reply.error());
    // Compared as a dumped string, so field order and number formatting are fixed, not just the
    // values.
    EXPECT_EQ(json_dump(prepare_reply_to_json(*reply)), c.json);
    const auto& op = f.registry.operations().at(reply->operation_id);
    EXPECT_EQ(op.owner, "main");
    EXPECT_EQ(op.created_at_ms, T);
    EXPECT_EQ(op.expires_at_ms, T + kSnapshotLifetimeMs);
    // The reply's kind is derived from the stored plan's variant, not from the request.
    EXPECT_EQ(operation_kind_name(operation_kind_of(*op.plan)), reply->kind);
    // Each new operation is appended at the end of the registry's order list.
    EXPECT_EQ(f.registry.operation_order().back(), reply->operation_id);
  }
}

TEST(PlanOperation, PlansCopyTheSelectedItemsInKeyOrder) {
  Fixture f;
  auto cache = f.plan(CacheRequest{"cache-snap", {"c2", "c1"}});
  ASSERT_TRUE(cache.has_value());
  // Items follow request key order, not snapshot order: c2 (pip) before c1 (npm).
  const auto& items = std::get<CachePlan>(f.stored_plan(cache->operation_id)).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "pip");
  EXPECT_EQ(items[1].id, "npm");
  EXPECT_EQ(f.registry.operations().at(cache->operation_id).snapshot_ids, Keys{"cache-snap"});

  // Residues are grouped under their application in residue-key order; the operation names
  // both snapshots, applications first.
  auto un = f.plan(uninstall({"i-b", "i-a"}, {"r-a2", "r-b1", "r-a1"}, true));
  ASSERT_TRUE(un.has_value());
  // Apps follow request order, i-b then i-a. i-a's residues come out as r-a2 then r-a1 because
  // r-a2 was requested first.
  const auto& plan = std::get<UninstallPlan>(f.stored_plan(un->operation_id));
  EXPECT_TRUE(plan.quit_running);
  ASSERT_EQ(plan.apps.size(), 2u);
  EXPECT_EQ(plan.apps[0].app_key, "i-b");
  EXPECT_EQ(plan.apps[0].app.bundle_id, "com.b");
  ASSERT_EQ(plan.apps[0].residues.size(), 1u);
  EXPECT_EQ(plan.apps[0].residues[0].size_bytes, 30u);
  ASSERT_EQ(plan.apps[1].residues.size(), 2u);
  EXPECT_EQ(plan.apps[1].residues[0].path, "/home/u/Library/Preferences/com.a.plist");
  EXPECT_EQ(plan.apps[1].residues[1].path, "/home/u/Library/Caches/com.a");
  EXPECT_EQ(f.registry.operations().at(un->operation_id).snapshot_ids,
            (Keys{"installed-snap", "residue-snap"}));

  // Requested a-prot first, so Guard leads. Ok keeps both of its processes in snapshot order, the
  // second being pid 602.
  auto apps = f.plan(AppTerminateRequest{"apps-snap", {"a-prot", "a-ok"}, kForce});
  ASSERT_TRUE(apps.has_value());
  const auto& terminate = std::get<AppTerminatePlan>(f.stored_plan(apps->operation_id));
  EXPECT_TRUE(terminate.force);
  ASSERT_EQ(terminate.apps.size(), 2u);
  EXPECT_EQ(terminate.apps[0].name, "Guard");
  ASSERT_EQ(terminate.apps[1].processes.size(), 2u);
  EXPECT_EQ(terminate.apps[1].processes[1].pid, 602);

  // Two plans of one selection are independent operations.
  auto again = f.plan(CacheRequest{"cache-snap", {"c2", "c1"}});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->operation_id, cache->operation_id);
  // Four operations: the cache plan, the uninstall, the termination and the repeated cache plan.
  EXPECT_EQ(f.registry.operations().size(), 4u);
}

TEST(PlanOperation, ProcessIdsResolveInTheListSnapshotThenTheFullScan) {
  Fixture f;
  // A protected process is accepted when the mode is force.
  auto from_list = f.plan(ProcessRequest{"plist-snap", {"p-prot"}, kForce});
  ASSERT_TRUE(from_list.has_value());
  const auto& list_plan = std::get<ProcessPlan>(f.stored_plan(from_list->operation_id));
  EXPECT_TRUE(list_plan.force);
  ASSERT_EQ(list_plan.targets.size(), 1u);
  EXPECT_EQ(list_plan.targets[0].pid, 502);

  auto from_scan = f.plan(ProcessRequest{"pscan-snap", {"s-plain"}, kGraceful});
  ASSERT_TRUE(from_scan.has_value());
  const auto& scan_plan = std::get<ProcessPlan>(f.stored_plan(from_scan->operation_id));
  // Graceful mode is stored as force == false.
  EXPECT_FALSE(scan_plan.force);
  EXPECT_EQ(scan_plan.targets.at(0).pid, 777);
  EXPECT_EQ(f.registry.operations().at(from_scan->operation_id).snapshot_ids, Keys{"pscan-snap"});
}

// Prune selects no keys, yet the plan still carries every snapshot entry plus the per-kind counts.
TEST(PlanOperation, DockerPlansCarryTheWholeSortedSnapshot) {
  Fixture f;
  auto reply = f.plan(DockerRequest{"docker-snap", DockerAction::Prune, {}});
  ASSERT_TRUE(reply.has_value());
  const auto& plan = std::get<DockerPlan>(f.stored_plan(reply->operation_id));
  EXPECT_TRUE(plan.targets.empty());
  EXPECT_EQ(plan.action, DockerAction::Prune);
  const auto& summary = plan.snapshot;
  ASSERT_EQ(summary.targets.size(), 4u);
  EXPECT_EQ(summary.targets[0].id, "aaa");
  EXPECT_EQ(summary.targets[1].id, "bbb");  // containers by id
  EXPECT_EQ(summary.targets[2].id, "ccc");
  EXPECT_EQ(summary.targets[3].kind, DockerResourceKind::Volume);
  // 100-byte dangling image plus 50-byte stopped container; the running container and the volume
  // add nothing.
  EXPECT_EQ(summary.releasable_bytes, 150u);
  EXPECT_EQ(summary.image_count, 1u);
  EXPECT_EQ(summary.container_count, 2u);
  EXPECT_EQ(summary.volume_count, 1u);
}

TEST(PlanOperation, ExpiredSnapshotsAreStaleFromTheirExpiryOn) {
  Fixture f;
  *f.now = T + kSnapshotLifetimeMs - 1;
  // One millisecond before expiry the snapshot is still live.
  auto last_moment = f.plan(CacheRequest{"cache-snap", {"c1"}});
  ASSERT_TRUE(last_moment.has_value());
  // The operation lives its own ten minutes, but the snapshot still bounds it.
  EXPECT_EQ(last_moment->expires_at_ms, T + kSnapshotLifetimeMs - 1 + kSnapshotLifetimeMs);

  *f.now = T + kSnapshotLifetimeMs;
  // At exactly T + kSnapshotLifetimeMs every kind is stale: expiry is an inclusive cutoff.
  for (PrepareOperationRequest request :
       {PrepareOperationRequest{CacheRequest{"cache-snap", {"c1"}}},
        PrepareOperationRequest{ProcessRequest{"plist-snap", {"p-plain"}, kForce}},
        PrepareOperationRequest{uninstall({"i-a"}, {})},
        PrepareOperationRequest{DockerRequest{"docker-snap", DockerAction::Prune, {}}}}) {
    auto reply = f.plan(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, codes::kSnapshotStale);
  }
  EXPECT_TRUE(f.registry.operations().empty());  // the expired snapshot took its operation along
}

// A snapshot whose stored payload type disagrees with its kind is refused as a mismatch before any
// key is resolved. The cache case asks for "unknown", yet still gets the mismatch code.
TEST(PlanOperation, WrongPayloadIsRefusedBeforeAnyKey) {
  struct Case {
    SnapshotKind kind;
    StoredPayload payload;
    PrepareOperationRequest request;
  };
  const std::vector<Case> cases = {
      {SnapshotKind::Cache, KeyedItems<ProcessTarget>{{"k", process("x", 1)}},
       CacheRequest{"odd", {"unknown"}}},
      {SnapshotKind::RunningApps, KeyedItems<ProcessTarget>{{"k", process("x", 1)}},
       AppGracefulQuitRequest{"odd", {"k"}}},
      {SnapshotKind::ProcessScan, KeyedItems<CacheItem>{{"k", CacheItem{}}},
       ProcessRequest{"odd", {"k"}, kForce}},
      {SnapshotKind::Residues, KeyedItems<CacheItem>{{"k", CacheItem{}}},
       UninstallRequest{"installed-snap", "odd", {"i-a"}, {}, false}},
      {SnapshotKind::Docker, KeyedItems<CacheItem>{{"k", CacheItem{}}},
       DockerRequest{"odd", DockerAction::Prune, {}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Inserts the mismatched pair directly; the registry accepts any payload with any kind.
    f.registry.insert_snapshot(c.kind, "odd", c.payload, T + kSnapshotLifetimeMs);
    auto reply = f.plan(c.request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, codes::kSnapshotPayloadMismatch);
    EXPECT_EQ(reply.error().message, "快照类型与载荷不匹配");
  }
}

TEST(RegisterOperation, OwnerIsCheckedBeforeAnything) {
  Fixture f;
  *f.now = T + kSnapshotLifetimeMs;  // every snapshot has expired, but no purge may run
  auto empty = register_operation(f.registry, {"cache-snap"}, "", CachePlan{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, codes::kOperationOwnerEmpty);
  EXPECT_EQ(empty.error().message, "操作所有者不能为空");
  EXPECT_EQ(f.registry.snapshots().size(), 7u);
  EXPECT_EQ(*f.draws, 0u);

  // Blanks are an owner like any other.
  *f.now = T;
  // Owners are not trimmed: a blank label is accepted and stored as given.
  auto blank = f.plan(CacheRequest{"cache-snap", {"c1"}}, "  ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(f.registry.operations().at(blank->operation_id).owner, "  ");
}

TEST(RegisterOperation, RandomFailureStoresNothing) {
  Fixture f;
  *f.random_fails = true;
  auto reply = f.plan(CacheRequest{"cache-snap", {"c1"}});
  ASSERT_FALSE(reply.has_value());
  // A failed draw stores nothing, neither in the operation map nor in the order list.
  EXPECT_EQ(reply.error().code, codes::kRandomIdFailed);
  EXPECT_EQ(reply.error().message, "生成随机 ID 失败");
  EXPECT_TRUE(f.registry.operations().empty());
  EXPECT_TRUE(f.registry.operation_order().empty());
}

TEST(RegisterOperation, CountsBytesAndExpirySaturate) {
  Fixture f;
  *f.now = kMax - 10;
  CacheItem huge;
  huge.size_bytes = kMax - 1;
  // register_operation stores snapshot ids without looking them up: "x" names no snapshot and
  // still succeeds. Sizes (kMax-1) + (kMax-1) clamp to kMax.
  auto cache = register_operation(f.registry, {"x"}, "cli", CachePlan{{huge, huge}});
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->expires_at_ms, kMax);
  EXPECT_EQ(cache->estimated_bytes, kMax);
  // kMax / 2^40 is about 2^24, and TB is the top unit, so the figure stays in TB as 16777216.0.
  EXPECT_EQ(cache->summary_params.at(1).second, "16777216.0 TB");
  EXPECT_EQ(f.registry.operations().at(cache->operation_id).created_at_ms, kMax - 10);

  // App size kMax plus a 5-byte residue clamps to kMax. The item count is one app plus one
  // residue.
  UninstallEntry big{"k", {"/Applications/Big.app", "Big", "com.big", kMax, false},
                     {{"k", "/r", "caches", 5}}};
  auto un = register_operation(f.registry, {"x", "y"}, "cli", UninstallPlan{{big}, false});
  ASSERT_TRUE(un.has_value());
  EXPECT_EQ(un->estimated_bytes, kMax);
  EXPECT_EQ(un->item_count, 2u);
}

TEST(RegisterOperation, KeepsAtMost256OperationsDroppingTheOldest) {
  Fixture f;
  std::vector<std::string> ids;
  // 257 plans against a cap of 256: only the first is evicted, and the second and the newest
  // survive.
  for (int i = 0; i < 257; ++i) {
    auto reply = f.plan(CacheRequest{"cache-snap", {"c1"}});
    ASSERT_TRUE(reply.has_value());
    ids.push_back(reply->operation_id);
  }
  EXPECT_EQ(f.registry.operations().size(), 256u);
  EXPECT_FALSE(f.registry.operations().contains(ids.front()));
  EXPECT_TRUE(f.registry.operations().contains(ids[1]));
  EXPECT_TRUE(f.registry.operations().contains(ids.back()));
}

TEST(PrepareOperationReply, PlansUnderTheLockAndRefusesAPoisonedOne) {
  Fixture f;
  // The registry is moved into the lock; the clock and random lambdas still share the fixture's
  // state through their captured pointers.
  Guarded<SnapshotRegistry> registry(std::move(f.registry));
  auto reply = prepare_operation_reply(registry, "main", CacheRequest{"cache-snap", {"c1"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["kind"], "cache");
  EXPECT_EQ((*reply)["summary_params"], Json::parse(R"([["count","1"],["size","100 B"]])"));
  EXPECT_EQ((*registry.lock())->operations().size(), 1u);

  // Planning refusals pass through unchanged as errors, not as JSON.
  auto refused = prepare_operation_reply(registry, "main", CacheRequest{"cache-snap", {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, codes::kSelectionEmpty);

  // Once poisoned, the call returns the shared poisoned-lock error without planning.
  registry.poison();
  auto poisoned = prepare_operation_reply(registry, "main", CacheRequest{"cache-snap", {"c1"}});
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), poisoned_lock_error());
}

// check_selection_keys compares keys untrimmed for duplicates but treats keys made only of Unicode
// blanks as empty. The first fault by position decides, and a passing list comes back unchanged.
TEST(CheckSelectionKeys, BlankAndRepeatedKeys) {
  struct Case {
    Keys keys;
    std::string_view code;  // empty: passes
  };
  // An empty list passes here; the "selection_empty" for a request with no keys comes from the
  // per-kind planners.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"k", " k"}, ""},              // compared untrimmed
      {{"k", "k"}, "selection_duplicated"},
      {{"  "}, "selection_empty"},
      {{"k", "\u3000\u00a0"}, "selection_empty"},  // Unicode blanks
      {{"k", "k", ""}, "selection_duplicated"},  // the first fault in order decides
  };
  for (const auto& c : cases) {
    auto checked = check_selection_keys(c.keys);
    if (c.code.empty()) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(*checked, c.keys);
    } else {
      ASSERT_FALSE(checked.has_value()) << c.code;
      EXPECT_EQ(checked.error().code.text(), c.code);
    }
  }
}

TEST(FetchLiveSnapshot, PurgesAndComparesTheExpiry) {
  Fixture f;
  // A matching id and kind return the stored entry.
  auto live = fetch_live_snapshot(f.registry, "cache-snap", SnapshotKind::Cache);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)->id, "cache-snap");
  // The right id with the wrong kind is not live.
  EXPECT_FALSE(fetch_live_snapshot(f.registry, "cache-snap", SnapshotKind::Docker).has_value());

  // Stale from the instant of its expiry.
  f.registry.insert_snapshot(SnapshotKind::Cache, "short", KeyedItems<CacheItem>{}, T);
  auto stale = fetch_live_snapshot(f.registry, "short", SnapshotKind::Cache);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, codes::kSnapshotStale);
}

TEST(FormatSummarySize, OneDecimalIn1024Units) {
  // 1048575 / 1024 = 1023.999 rounds to "1024.0 KB": the unit is chosen before rounding, so it is
  // not promoted to MB. 1610612736 is 1.5 × 2^30, hence "1.5 GB".
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1048575, "1024.0 KB"},  // rounded, not truncated
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {std::uint64_t{1} << 40, "1.0 TB"},
      {kMax, "16777216.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_summary_size(bytes), text) << bytes;
}

TEST(OperationKind, Names) {
  // These names are the "kind" strings that appear in the JSON replies.
  EXPECT_EQ(operation_kind_name(OperationKind::Cache), "cache");
  EXPECT_EQ(operation_kind_name(OperationKind::Process), "process");
  EXPECT_EQ(operation_kind_name(OperationKind::AppTerminate), "app_terminate");
  EXPECT_EQ(operation_kind_name(OperationKind::AppGracefulQuit), "app_graceful_quit");
  EXPECT_EQ(operation_kind_name(OperationKind::Uninstall), "uninstall");
  EXPECT_EQ(operation_kind_name(OperationKind::Docker), "docker");
  EXPECT_EQ(operation_kind_of(OperationPlan{DockerPlan{}}), OperationKind::Docker);
  EXPECT_EQ(operation_kind_of(OperationPlan{AppGracefulQuitPlan{}}), OperationKind::AppGracefulQuit);
}

// Two desktop entries that start one program in the home: it goes only when both are uninstalled.
TEST(UninstallPlanner, AProgramTwoEntriesShareGoesOnlyWithBoth) {
  Fixture f;
  // A home desktop entry. A payload pin is attached exactly when a payload path is given; the test
  // checks the plan keeps that pairing.
  const auto entry = [](std::string id, std::optional<std::string> payload) {
    InstalledAppEntry app{"/home/u/.local/share/applications/" + id + ".desktop", id, id, 10, false};
    app.source = AppSource::DesktopEntry;
    app.payload = std::move(payload);
    if (app.payload) app.payload_pin = PinnedPath{"/home/u/.local/bin", {}, id, {}};
    return app;
  };
  f.registry.insert_snapshot(SnapshotKind::InstalledApps, "desk-snap",
                             KeyedItems<InstalledAppEntry>{{"d-one", entry("one", "/home/u/.local/bin/shared")},
                                                           {"d-two", entry("two", "/home/u/.local/bin/shared")},
                                                           {"d-solo", entry("solo", "/home/u/.local/bin/solo")}},
                             T + kSnapshotLifetimeMs);
  // Plans an uninstall of the given desktop keys and returns each planned app's payload in plan
  // order.
  const auto payloads = [&](Keys keys) {
    auto reply = f.plan(UninstallRequest{"desk-snap", "residue-snap", std::move(keys), {}, false});
    EXPECT_TRUE(reply.has_value());
    std::vector<std::optional<std::string>> out;
    if (!reply) return out;
    for (const auto& app : std::get<UninstallPlan>(f.stored_plan(reply->operation_id)).apps) {
      EXPECT_EQ(app.app.payload.has_value(), app.app.payload_pin.has_value());
      out.push_back(app.app.payload);
    }
    return out;
  };
  using P = std::vector<std::optional<std::string>>;
  // Uninstalling only one of two entries that share a program drops the payload, so the program
  // stays.
  EXPECT_EQ(payloads({"d-one"}), (P{std::nullopt}));
  // The solo entry keeps its own payload; two, selected without one, loses the shared one.
  EXPECT_EQ(payloads({"d-solo", "d-two"}), (P{"/home/u/.local/bin/solo", std::nullopt}));
  // With both sharers selected, the first in request order carries the shared payload and the
  // second carries none, so the program is listed once.
  EXPECT_EQ(payloads({"d-two", "d-one"}), (P{"/home/u/.local/bin/shared", std::nullopt}));
}

}  // namespace
}  // namespace tidora

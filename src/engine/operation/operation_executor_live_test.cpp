// Scan, plan, take and execute against real folders and real processes under a home of the
// test's own; the only fake is the docker client the cache scan may look for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/json.h"
#include "engine/apps/app_bundles.h"
#include "engine/apps/installed_apps.h"
#include "engine/apps/residue_scan.h"
#include "engine/cache/cache_scan.h"
#include "engine/cache/cache_scanners.h"
#include "engine/cache/staged_delete.h"
#include "engine/operation/operation_executor.h"
#include "engine/operation/operation_planner.h"
#include "engine/operation/operation_take.h"
#include "engine/operation/snapshot_registry.h"
#include "engine/operation/snapshots.h"
#include "engine/process/process_scan.h"
#include "support/cache_fixtures.h"
#include "support/fake_docker.h"
#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/counting_sink.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

using testing::CountingSink;

// A canonical home and temporary folder of the test's own, the registry and runtime the
// commands use, and the protocol of a caller: plan, take, execute, record.
fs::path made_dir(const fs::path& path) {
  // create_directories makes every missing parent and does nothing when the folder already exists;
  // returning the path lets a member be initialised with the created folder in one expression.
  fs::create_directories(path);
  return path;
}

// Members initialise in declaration order: root exists before home and tmp are made under its
// canonical path, and HOME and TMPDIR point at them before the docker fake, registry and runtime
// are built. Destruction runs in reverse, so the variables are restored before the root folder is
// removed. fs::canonical resolves any symlink in the temporary root, so every path the test builds
// is already in resolved form.
struct Live {
  TempDir root;
  fs::path home = made_dir(fs::canonical(root.path()) / "home");
  fs::path tmp = made_dir(fs::canonical(root.path()) / "tmp");
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv tmp_env{"TMPDIR", tmp.string()};
  testing::FakeDocker docker;  // PATH holds only the fakes folder
  Guarded<SnapshotRegistry> registry;
  // The runtime serves the cache scan, the residue scan and blocking_pool_termination_runner.
  Runtime runtime{Runtime::Options{2, 8, std::chrono::milliseconds(1000)}};
  // Each written row lands in `rows`; setting `unwritable` makes the sink refuse to begin a row.
  CountingSink sink;

  // Plans for the "main" caller under the registry lock. On failure it records a non-fatal
  // expectation and returns an empty id, so the later take fails instead of the test crashing
  // here.
  std::string plan(PrepareOperationRequest request) {
    auto reply = plan_operation(**registry.lock(), "main", std::move(request));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? reply->operation_id : std::string();
  }

  // Takes the operation and sends it through execute_and_record, the path every real caller uses.
  // The take consumes the id, which is why a second execute of the same id is refused further
  // down.
  Result<ExecutionResult> execute(const std::string& operation_id, const TerminationRunner& runner,
                                  const ExecutorEnv& env = {}) {
    auto plan = TRY(take_operation(registry, operation_id, "main"));
    return execute_and_record(*plan, new_whitelist_predicate(nullptr), runner, sink, env);
  }
};

TEST(ExecutorLive, ACacheScanPlannedAndExecutedRemovesDerivedDataAndWritesOneRow) {
  Live live;
  const fs::path derived = live.home / "Library/Developer/Xcode/DerivedData";
  write_file(derived / "Project-abc/Build/Intermediates/data.bin", std::string(64 * 1024, 'd'));
  write_file(derived / "Project-abc/info.plist", "x");
  // Owned by an ordinary user, as a developer's own build products are (the tests run as root).
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(derived.c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(derived)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
  }

  // The fakes folder as fallback lets the scan find the fake docker client. The shared cache
  // points at a folder that is never created.
  CacheScanEnv scan_env = system_cache_scan_env();
  scan_env.fallback_dirs = {testing::fakes_dir()};
  scan_env.homebrew_shared_cache = (live.root / "no-shared-cache").string();
  const CacheScanResult scanned = scan_all_caches(live.runtime, nullptr, CacheScanOptions{cache_scan_stages(scan_env), {}});
  auto snapshot = register_cache_snapshot(**live.registry.lock(), scanned);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // The item is looked up by its scanner id; its selection_key is what the plan request carries.
  const auto found = std::ranges::find(snapshot->items, std::string("xcode-derived-data"),
                                       [](const CacheItemView& view) { return view.item.id; });
  ASSERT_NE(found, snapshot->items.end());
  const std::uint64_t size = found->item.size_bytes;
  ASSERT_GT(size, 0u);

  // A store that cannot take the row stops the clean before anything is deleted.
  live.sink.unwritable = "database is locked";
  // The gate calls sink.begin right before the first deletion. The refusal returns the unwritable
  // error directly, since there is no store to record it in, so the file survives and no row
  // exists.
  auto refused =
      live.execute(live.plan(CacheRequest{snapshot->snapshot_id, {found->selection_key}}), inline_termination_runner());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::kHistoryWriteFailed);
  EXPECT_TRUE(refused.error().message.starts_with("操作未执行")) << refused.error().message;
  EXPECT_TRUE(fs::exists(derived / "Project-abc/Build/Intermediates/data.bin"));
  EXPECT_TRUE(live.sink.rows.empty());
  // Cleared so the next run can write its row.
  live.sink.unwritable.reset();

  // While the deletion runs, the row is there already and reads as interrupted: what a run that
  // the system stops midway leaves behind.
  std::vector<HistoryRow> rows_while_deleting;
  // before_delete fires inside the cleaner just before the tree is removed, so the copy shows the
  // rows as they stand mid-operation.
  ExecutorEnv env;
  env.cache.before_delete = [&](const fs::path&) { rows_while_deleting = live.sink.rows; };
  // A new plan is needed: the refused run above already took and consumed the first operation id.
  const std::string id = live.plan(CacheRequest{snapshot->snapshot_id, {found->selection_key}});
  auto result = live.execute(id, inline_termination_runner(), env);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(rows_while_deleting.size(), 1u);
  // The placeholder counts the one planned item as failed and the row as unsuccessful until the
  // outcome replaces it.
  EXPECT_EQ(rows_while_deleting[0].reason_code, "operation_interrupted");
  EXPECT_EQ(rows_while_deleting[0].target, "1 项缓存");
  EXPECT_EQ(rows_while_deleting[0].item_count, 1u);
  EXPECT_EQ(rows_while_deleting[0].fail_count, 1u);
  EXPECT_FALSE(rows_while_deleting[0].success);
  // The item waited for its staged tree: nothing is left to remove in the background.
  EXPECT_EQ(pending_background_removals(), 0u);

  // The detail embeds the size from the scan, so the bytes deleted must equal the bytes scanned,
  // 64 KiB plus the one-byte plist here.
  const auto& summary = std::get<CacheCleanSummary>(*result);
  ASSERT_EQ(summary.reports.size(), 1u);
  EXPECT_TRUE(summary.reports[0].success) << summary.reports[0].error.value_or(UserError{}).message;
  EXPECT_FALSE(fs::exists(derived / "Project-abc"));
  // Still one row: the executed row replaced the placeholder instead of being added beside it.
  ASSERT_EQ(live.sink.rows.size(), 1u);
  EXPECT_EQ(live.sink.rows[0].operation, "cache");
  EXPECT_EQ(live.sink.rows[0].target, "1 项缓存");
  EXPECT_EQ(live.sink.rows[0].detail, fmt::format("成功 1 项，失败 0 项，已删除 {}", size));
  EXPECT_TRUE(live.sink.rows[0].success);

  // Taken once: a second execution is refused before anything runs and leaves no row.
  auto again = live.execute(id, inline_termination_runner());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, codes::kOperationUsedOrExpired);
  EXPECT_EQ(live.sink.rows.size(), 1u);
}

TEST(ExecutorLive, ASleeperFromTheProcessListIsForceTerminatedOnTheBlockingPool) {
  Live live;
  // A unique name keeps the process list from matching another test's sleeper.
  const std::string exe = testing::make_sleeper(live.root.path(), testing::unique_process_name("t12ex")).string();
  testing::ReapedChild child({exe, "600"});
  // Waits until the child is running the sleeper's executable, so the list reads it under that
  // program rather than the launcher.
  ASSERT_TRUE(testing::wait_for_program(child.pid(), exe));

  SystemReader reader = new_system_reader();
  std::vector<ProcessListEntry> rows = list_user_processes(reader);
  auto snapshot = (*live.registry.lock())->register_process_list_snapshot(rows);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // The row is found by pid; its selection_key is what the plan names.
  const auto row = std::ranges::find(rows, static_cast<std::uint32_t>(child.pid()), &ProcessListEntry::pid);
  ASSERT_NE(row, rows.end());

  // Just started, so protected as young: only the force mode may end it.
  const std::string id =
      live.plan(ProcessRequest{snapshot->snapshot_id, {row->selection_key}, TerminationMode::Force});
  // The work is handed to the runtime through spawn_blocking and the runner waits on its future,
  // so the result is complete when execute returns.
  auto result = live.execute(id, blocking_pool_termination_runner(live.runtime));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->kind(), OperationKind::Process);
  // Confirms the signal really ended the child, not only that the report says so.
  EXPECT_TRUE(child.wait_reaped(10s));
  ASSERT_EQ(live.sink.rows.size(), 1u);
  EXPECT_EQ(live.sink.rows[0].operation, "process");
  EXPECT_EQ(live.sink.rows[0].target, "1 个进程");
  EXPECT_EQ(live.sink.rows[0].detail, "成功 1 个，失败 0 个");
  EXPECT_TRUE(live.sink.rows[0].success);
}

// The system signaller, counting the processes it was asked to open a handle on.
struct CountingSignaller final : ProcessSignaller {
  int opened = 0;
  std::shared_ptr<ProcessSignaller> inner = new_system_process_signaller();
  std::expected<std::unique_ptr<ProcessHandle>, int> open(std::int32_t pid, const ProcessIdentity& expected) override {
    ++opened;
    return inner->open(pid, expected);
  }
};

TEST(ExecutorLive, AZombieFromTheProcessListIsAlreadyGoneUnsignalledAndUnwaitedWithOneRow) {
  Live live;
  const std::string shell = testing::make_shell(live.root.path(), testing::unique_process_name("t12zb")).string();
  // Ends at once; this test, its parent, leaves it unreaped until the end.
  testing::SpawnedChild zombie({shell, "-c", "exit 0"});
  ASSERT_TRUE(zombie.wait_for_zombie());

  SystemReader reader = new_system_reader();
  std::vector<ProcessListEntry> rows = list_user_processes(reader);
  auto snapshot = (*live.registry.lock())->register_process_list_snapshot(rows);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const auto row = std::ranges::find(rows, static_cast<std::uint32_t>(zombie.pid()), &ProcessListEntry::pid);
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->status_key, "process.status.zombie");

  auto signaller = std::make_shared<CountingSignaller>();
  std::vector<std::chrono::milliseconds> sleeps;
  // A whitelist that accepts nothing, the counting signaller and a recording sleep that never
  // waits. Set in env.process_terminator, it replaces the system terminator that
  // execute_termination would otherwise build, while the lookup stays the system's.
  SystemProcessTerminator terminator({.is_whitelisted = [](std::string_view) { return false; },
                                      .signaller = signaller,
                                      .sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); }});
  ExecutorEnv env;
  env.process_terminator = &terminator;
  const std::string id =
      live.plan(ProcessRequest{snapshot->snapshot_id, {row->selection_key}, TerminationMode::Force});
  auto result = live.execute(id, inline_termination_runner(), env);
  ASSERT_TRUE(result) << result.error().message;
  const auto& report = std::get<1>(*result);
  ASSERT_EQ(report.items.size(), 1u);
  // A zombie is reported already gone and counted as a success without opening a handle or waiting
  // out any delay.
  EXPECT_EQ(report.items[0].result.code.text(), "kill_already_gone");
  EXPECT_EQ(report.succeeded, std::vector<std::int32_t>{zombie.pid()});
  EXPECT_EQ(signaller->opened, 0);
  EXPECT_TRUE(sleeps.empty());
  ASSERT_EQ(live.sink.rows.size(), 1u);
  EXPECT_EQ(live.sink.rows[0].detail, "成功 1 个，失败 0 个");
  EXPECT_TRUE(live.sink.rows[0].success);
  // Reaps the zombie so the test leaves no child behind.
  zombie.kill_and_reap();
}

TEST(ExecutorLive, AnUninstalledAppAndItsLeftoversEndUpInTheTrash) {
  Live live;
  const fs::path bundle = live.home / "Applications/Foo.app";
  write_file(bundle / "Contents/Info.plist",
             R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
             R"(<key>CFBundleName</key><string>Foo</string>)"
             R"(<key>CFBundleIdentifier</key><string>com.example.foo</string></dict></plist>)");
  write_file(bundle / "Contents/MacOS/Foo", "binary");
  const fs::path support = live.home / "Library/Application Support/com.example.foo";
  const fs::path caches = live.home / "Library/Caches/com.example.foo";
  write_file(support / "settings.json", "{}");
  write_file(caches / "blob", std::string(100, 'c'));

  // The bundle is read from its Info.plist, giving the name and identifier the residue scan
  // searches the Library folders by.
  const InstalledApp app = scan_installed_app(bundle.string(), live.tmp.string(), system_app_bundle_reader());
  auto apps_reply = register_installed_apps(**live.registry.lock(), {app});
  ASSERT_TRUE(apps_reply) << apps_reply.error().message;
  const Json apps_json = *apps_reply;
  const std::string app_key = apps_json["value"][0]["selection_key"].get<std::string>();

  auto residues_reply = scan_app_residues_batch(live.registry, live.runtime, nullptr,
                                                apps_json["snapshot_id"].get<std::string>(), {app_key});
  ASSERT_TRUE(residues_reply) << residues_reply.error().message;
  const Json residues_json = *residues_reply;
  std::vector<std::string> residue_keys;
  std::vector<std::string> residue_paths;
  for (const auto& item : residues_json["value"][0]["residue"]["items"]) {
    residue_keys.push_back(item["selection_key"].get<std::string>());
    residue_paths.push_back(item["path"].get<std::string>());
  }
  // The residue order is fixed here: support before caches, which decides their names in the Trash
  // below.
  ASSERT_EQ(residue_paths, (std::vector<std::string>{support.string(), caches.string()}));

  const std::string id = live.plan(UninstallRequest{apps_json["snapshot_id"].get<std::string>(),
                                                    residues_json["snapshot_id"].get<std::string>(),
                                                    {app_key},
                                                    residue_keys,
                                                    false});
  auto result = live.execute(id, inline_termination_runner());
  ASSERT_TRUE(result) << result.error().message;

  const auto& uninstalled = std::get<std::vector<UninstallResult>>(*result);
  ASSERT_EQ(uninstalled.size(), 1u);
  // Three moves: the bundle plus its two residues, with the bundle first.
  EXPECT_EQ(uninstalled[0].moved_count, 3u);
  EXPECT_EQ(uninstalled[0].failed_count, 0u);
  // The Trash is the home's .local/share/Trash, with the moved items under files and their records
  // under info.
  const fs::path trash = live.home / ".local/share/Trash";
  for (const fs::path& moved : {bundle, support, caches}) {
    EXPECT_FALSE(fs::exists(moved)) << moved;
  }
  EXPECT_EQ(testing::read_file(trash / "files/Foo.app/Contents/MacOS/Foo"), "binary");
  EXPECT_EQ(testing::read_file(trash / "files/com.example.foo/settings.json"), "{}");
  // Both residue folders are named com.example.foo. The support folder, moved first, keeps the
  // name; the caches folder collides with it and gets " 2" inserted before its last dot.
  EXPECT_TRUE(fs::exists(trash / "files/com.example 2.foo/blob"));
  EXPECT_TRUE(fs::exists(trash / "info/Foo.app.trashinfo"));
  ASSERT_EQ(live.sink.rows.size(), 1u);
  EXPECT_EQ(live.sink.rows[0].operation, "uninstall");
  EXPECT_EQ(live.sink.rows[0].target, "1 个应用");
  // One uninstall row for one app, with the move and failure counts of its result.
  EXPECT_EQ(live.sink.rows[0].detail, "移动 3 项，失败 0 项");
}

}  // namespace
}  // namespace tidora

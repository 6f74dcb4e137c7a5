/*
 * Tests the process commands over an AppState built from a fake process table, fake system info
 * and a store in a temporary home. Each case sets the table's rows, runs one command with injected
 * services, and checks the reply's rows and order, the whitelist and protection marks, and the
 * snapshot registered with the registry. The pause services count calls, so each case can check
 * that one command pauses once. Further cases check that a newer scan makes an older one stale,
 * and that a poisoned registry fails the commands and releases the reader.
 */
#include "desktop/commands/process_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "core/store.h"
#include "engine/operation/operation_planner.h"
#include "support/fake_app_bundles.h"
#include "support/fake_process_table.h"
#include "support/fake_system_info.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppBundles;
using testing::FakeProcessTable;
using testing::FakeSystemInfo;
using testing::ScopedEnv;
using testing::TempDir;

// Start times use kOld, 7200 seconds before the clock the services report.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kOld = kNow - 7200;

// Builds a sleeping row owned by the current effective uid, with parent pid 1 and exe
// /usr/bin/<name> unless one is given. Memory is in MB at 1048576 bytes each, so 1000 becomes
// 1048576000 bytes.
ProcessInfo proc(std::uint32_t pid, std::string name, double memory_mb, std::string exe = "") {
  ProcessInfo p;
  p.pid = pid;
  p.parent_pid = 1;
  p.exe = exe.empty() ? "/usr/bin/" + name : exe;
  p.name = std::move(name);
  p.uid = ::geteuid();
  p.state = ProcessState::Sleep;
  p.start_time = kOld;
  p.memory_bytes = static_cast<std::uint64_t>(memory_mb * 1048576.0);
  return p;
}

// AppState over a fake table and a store in a home of its own; the scans' services record
// whether the reader was held while they paused.
class ProcessCommandsTest : public ::testing::Test {
 protected:
  // HOME is set before open_database, so the store lives in the temporary home. Total memory is 16
  // << 30 bytes, 16 GiB.
  ProcessCommandsTest() : home_env_("HOME", home_.str()) {
    auto db = open_database();
    EXPECT_TRUE(db.has_value());
    auto system = std::make_unique<FakeSystemInfo>();
    system->total = 16ull << 30;
    auto table = std::make_unique<FakeProcessTable>();
    // Keeps a raw pointer before the table is moved into the reader, so tests can still set its
    // rows.
    table_ = table.get();
    state_ = std::make_shared<AppState>(
        share_database(std::move(*db)),
        std::make_shared<Guarded<SystemReader>>(SystemReader{std::move(system), std::move(table)}), SnapshotRegistry());

    scan_services_.pause = [this](std::chrono::milliseconds) { ++pauses_; };
    scan_services_.now_secs = [] { return kNow; };
    // Ports come only for pid 11, which the full list leaves out because it is below 50.
    scan_services_.ports = [](std::span<const std::uint32_t>) { return PortsByPid{{11, {8080}}}; };
    scan_services_.enclosing_bundle = [](std::string_view) { return std::nullopt; };
    scan_services_.bundle_icon = [](const std::string&) { return std::nullopt; };
    scan_services_.bundle_display_name = [](const std::string&) { return std::nullopt; };

    apps_services_.pause = [this](std::chrono::milliseconds) { ++pauses_; };
    apps_services_.now_secs = [] { return kNow; };
    apps_services_.ports = [](std::span<const std::uint32_t>) { return PortsByPid{}; };
    apps_services_.bundles = bundles_.reader();
  }

  void whitelist(std::string_view name) { ASSERT_TRUE(add_whitelist_entry(*state_->db, "process", name, "").has_value()); }

  static std::vector<std::uint32_t> pids(const Json& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& row : rows) out.push_back(row.at("pid").get<std::uint32_t>());
    return out;
  }

  TempDir home_;
  ScopedEnv home_env_;
  FakeProcessTable* table_ = nullptr;
  std::shared_ptr<AppState> state_;
  ProcessScanServices scan_services_;
  RunningAppsServices apps_services_;
  FakeAppBundles bundles_;
  int pauses_ = 0;
};

// keepme is whitelisted and Finder protected, so only hog remains. The registered snapshot holds
// one target under the same selection key and expiry as the reply.
TEST_F(ProcessCommandsTest, ScanAllLeavesOutWhitelistedAndProtectedNamesAndRegistersTheRest) {
  whitelist("keepme");
  table_->set_rows({proc(100, "hog", 1000), proc(101, "keepme", 2000), proc(102, "Finder", 3000)});
  const auto reply = scan_all_command(*state_, scan_services_);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const Json& value = reply->at("value");
  EXPECT_EQ(pids(value.at("processes")), (std::vector<std::uint32_t>{100}));
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"health", "processes", "scanned_at_ms"}));
  EXPECT_EQ(pauses_, 1);

  auto registry = state_->registry.lock();
  ASSERT_TRUE(registry.has_value());
  const auto snapshot = (*registry)->get_snapshot(reply->at("snapshot_id").get<std::string>(), SnapshotKind::ProcessScan);
  ASSERT_TRUE(snapshot.has_value());
  const auto& targets = std::get<KeyedItems<ProcessTarget>>((*snapshot)->payload);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets.begin()->first, value.at("processes")[0].at("selection_key"));
  EXPECT_EQ(reply->at("expires_at_ms"), (*snapshot)->expires_at_ms);
}

// An empty result is still registered, and its id is 64 characters long.
TEST_F(ProcessCommandsTest, ScanAllWithNothingToOfferStillRegistersAnEmptySnapshot) {
  whitelist("hog");
  table_->set_rows({proc(100, "hog", 1000)});
  const auto reply = scan_all_command(*state_, scan_services_);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->at("value").at("processes").empty());
  EXPECT_EQ(reply->at("snapshot_id").get<std::string>().size(), 64u);
}

// Planning with the first scan's key after a second scan fails as stale.
TEST_F(ProcessCommandsTest, ASecondScanRetiresTheKeysOfTheFirst) {
  table_->set_rows({proc(100, "hog", 1000)});
  const auto first = scan_all_command(*state_, scan_services_);
  const auto second = scan_all_command(*state_, scan_services_);
  ASSERT_TRUE(first && second);
  const std::string old_key = first->at("value").at("processes")[0].at("selection_key");
  auto registry = state_->registry.lock();
  ASSERT_TRUE(registry.has_value());
  const auto planned = plan_operation(**registry, "main",
                                      ProcessRequest{first->at("snapshot_id"), {old_key}, TerminationMode::Force});
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().code, codes::kSnapshotStale);
}

// Pid 11 is below 50 and is left out. The rest are ordered by memory, 3000, 500, 1. Each call
// registers a new snapshot id.
TEST_F(ProcessCommandsTest, ListAllProcessesKeepsEveryoneAndMarksWhitelistedAndProtectedNames) {
  whitelist("keepme");
  table_->set_rows({proc(60, "small", 1), proc(11, "keepme", 2000), proc(62, "Finder", 3000), proc(63, "mid", 500)});
  const auto reply = list_all_processes_command(*state_, scan_services_);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const Json& rows = reply->at("value");
  // Pids from 50 on only; most memory first.
  EXPECT_EQ(pids(rows), (std::vector<std::uint32_t>{62, 63, 60}));
  const Json& finder = rows[0];
  EXPECT_EQ(finder.at("whitelisted"), true);
  EXPECT_EQ(finder.at("protected"), true);
  EXPECT_EQ(finder.at("protected_reason_key"), "process.protect.whitelisted");
  EXPECT_EQ(rows[1].at("whitelisted"), false);
  EXPECT_EQ(pauses_, 1);

  table_->set_rows({proc(61, "keepme", 2000), proc(64, "other", 10)});
  const auto again = list_all_processes_command(*state_, scan_services_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("value")[0].at("whitelisted"), true);
  EXPECT_EQ(again->at("value")[0].at("protected_reason_key"), "process.protect.whitelisted");
  EXPECT_NE(again->at("snapshot_id"), reply->at("snapshot_id"));
}

TEST_F(ProcessCommandsTest, ListApplicationsMarksChildrenAndRecountsThem) {
  const fs::path foo = home_.path() / "Foo.app";
  testing::write_fake_info_plist(foo, "Foo", "com.example.foo");
  whitelist("Foo Helper");
  ProcessInfo main = proc(50, "Foo", 100, (foo / "Contents/MacOS/Foo").string());
  ProcessInfo helper = proc(51, "Foo Helper", 10, (foo / "Contents/MacOS/Foo Helper").string());
  helper.parent_pid = 50;
  table_->set_rows({main, helper});
  const auto reply = list_applications_command(*state_, apps_services_);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_EQ(reply->at("value").size(), 1u);
  const Json& app = reply->at("value")[0];
  EXPECT_EQ(app.at("whitelisted_process_count"), 1);
  // The helper is whitelisted and the main process is protected as a parent, giving two protected
  // children and one whitelisted.
  EXPECT_EQ(app.at("protected_process_count"), 2) << "the main process is a parent, the helper whitelisted";
  EXPECT_EQ(app.at("selection_key").get<std::string>().size(), 64u);
  const Json& helper_row = app.at("children")[1];
  EXPECT_EQ(helper_row.at("name"), "Foo Helper");
  EXPECT_EQ(helper_row.at("whitelisted"), true);
  EXPECT_EQ(helper_row.at("selection_key").get<std::string>().size(), 64u);
  EXPECT_EQ(pauses_, 1);
}

TEST_F(ProcessCommandsTest, CheckAppRunningComparesExecutablePrefixes) {
  table_->set_rows({proc(70, "Foo", 1, "/Applications/Foo.app/Contents/MacOS/Foo")});
  EXPECT_EQ(check_app_running_command(*state_, "/Applications/Foo.app").value(), true);
  EXPECT_EQ(check_app_running_command(*state_, "/Applications/Bar.app").value(), false);
  // An empty bundle path is a prefix of every executable, so it reads as running.
  EXPECT_EQ(check_app_running_command(*state_, "").value(), true);
}

// All three commands fail with the poisoned-lock error. Afterwards the reader can still be locked,
// so none of them kept it.
TEST_F(ProcessCommandsTest, APoisonedRegistryFailsTheScansWithInternal) {
  table_->set_rows({proc(100, "hog", 1000)});
  state_->registry.poison();
  for (const auto& reply : {scan_all_command(*state_, scan_services_), list_all_processes_command(*state_, scan_services_),
                            list_applications_command(*state_, apps_services_)}) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), poisoned_lock_error());
  }
  // The reader was released on the way out.
  EXPECT_TRUE(state_->system->lock().has_value());
}

}  // namespace
}  // namespace tidora

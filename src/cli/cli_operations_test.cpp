/*
 * Tests the command line's cache and process tasks with real stores in temporary homes and
 * injected scans. Filtering is checked on one fixed scan for each filter kind; store refusal, the
 * whitelist predicate and the process listing follow. CliHome points HOME and TMPDIR at temporary
 * folders, makes cache folders and reads history back. Cleaning tests inject scans whose items
 * point at those folders. Kill tests inject a scan plus FakeProcesses as both lookup and
 * terminator, so no real process is signalled. Each destructive test checks what was removed or
 * signalled and how many history rows were written.
 */
#include "cli/cli_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "engine/cache/cache_scan.h"
#include "engine/cache/staged_delete.h"
#include "support/test_env.h"

namespace tidora {
namespace {

// Only category, id and size are set; every other field keeps its default, which the filter tests
// never read.
CacheItem item_of(CacheCategory category, std::string id, std::uint64_t size) {
  CacheItem item;
  item.id = std::move(id);
  item.category = category;
  item.size_bytes = size;
  return item;
}

// Ids are kept in order, so comparisons check scan order as well as membership.
std::vector<std::string> ids_of(const std::vector<CacheItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

TEST(CacheFilter, LooksAtTheCategoryAlone) {
  using C = CacheCategory;
  struct Case {
    CacheFilter filter;
    std::vector<std::string> kept;
  };
  CacheScanResult scan;
  // stale-node-modules has category Npm, which alone puts it under the Node filter.
  scan.items = {item_of(C::Docker, "docker", 50), item_of(C::Npm, "npm", 40),
                item_of(C::Xcode, "xcode", 30), item_of(C::Npm, "stale-node-modules", 25),
                item_of(C::Yarn, "yarn", 20), item_of(C::System, "logs", 15),
                item_of(C::Pnpm, "pnpm", 10)};
  // 190 is the sum of the seven sizes; each case must replace it with the sum of what it keeps,
  // e.g. 40+25+20+10 = 95 for node.
  scan.total_bytes = 190;
  // A scan time the filter must carry over untouched.
  scan.scanned_at_ms = 1234;
  // Go matches no item, so that case expects an empty list and a total of zero.
  const Case cases[] = {
      {CacheFilter::all(), {"docker", "npm", "xcode", "stale-node-modules", "yarn", "logs", "pnpm"}},
      {CacheFilter::node(), {"npm", "stale-node-modules", "yarn", "pnpm"}},
      {CacheFilter::xcode(), {"xcode"}},
      {CacheFilter::of_category(C::Docker), {"docker"}},
      {CacheFilter::of_category(C::Go), {}},
  };
  for (const auto& c : cases) {
    const CacheScanResult filtered = filter_cache_scan(scan, c.filter);
    EXPECT_EQ(ids_of(filtered.items), c.kept);
    std::uint64_t total = 0;
    for (const auto& item : filtered.items) {
      total += item.size_bytes;
      // Every kept item must also satisfy cache_filter_matches on its own, tying the two functions
      // together.
      EXPECT_TRUE(cache_filter_matches(c.filter, item));
    }
    EXPECT_EQ(filtered.total_bytes, total);
    EXPECT_EQ(filtered.scanned_at_ms, 1234u);
  }
}

TEST(CliStore, RefusesDestructiveWorkWithoutAStore) {
  // The refusal keeps the internal code and puts the open error's message after a fixed prefix.
  const auto refused = require_cli_store(std::unexpected(user_error_new(codes::kInternal, "磁盘坏了")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            user_error_new(codes::kInternal, "无法打开本地存储，CLI 拒绝执行破坏性操作: 磁盘坏了"));

  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.str());
  // With HOME at a temporary folder a real open succeeds; the shared handle is non-null and
  // writable, shown by adding a whitelist entry.
  const auto store = require_cli_store(open_database());
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(*store);
  EXPECT_TRUE(add_whitelist_entry(**store, "process", "keepme", ""));
}

TEST(CliWhitelistPredicate, ProtectedNamesAndProcessEntriesOnly) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.str());
  auto db = open_database();
  ASSERT_TRUE(db);
  const SharedDatabase store = share_database(std::move(*db));
  // One process entry and one path entry; only process entries count for the predicate.
  ASSERT_TRUE(add_whitelist_entry(*store, "process", "keepme", ""));
  ASSERT_TRUE(add_whitelist_entry(*store, "path", "pathonly", ""));
  const auto with_store = cli_whitelist_predicate(store);
  const auto without_store = cli_whitelist_predicate(nullptr);
  EXPECT_TRUE(with_store("keepme"));
  EXPECT_FALSE(with_store("pathonly"));
  // Whitelist entries match in exact case, so KEEPME misses keepme, while the protected Finder
  // counts even as lowercase finder without a store.
  EXPECT_FALSE(with_store("KEEPME"));
  EXPECT_TRUE(with_store("Finder"));
  // Without a store only protected names count, so keepme is no longer covered.
  EXPECT_FALSE(without_store("keepme"));
  EXPECT_TRUE(without_store("finder"));
}

TEST(ProcessListing, DropsProtectedAndWhitelistedRowsAndWorksWithoutAStore) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.str());
  {
    auto db = open_database();
    ASSERT_TRUE(db);
    Guarded<Database> guarded(std::move(*db));
    ASSERT_TRUE(add_whitelist_entry(guarded, "process", "keepme", ""));
    ASSERT_TRUE(add_whitelist_entry(guarded, "path", "pathonly", ""));
  }
  const auto row = [](std::uint32_t pid, std::string name) {
    ProcessRow r;
    r.pid = pid;
    r.name = std::move(name);
    return r;
  };
  CliOperationsEnv ops;
  ops.scan_processes = [&] {
    ProcessScan scan;
    scan.processes = {row(500, "keepme"), row(501, "Finder"), row(502, "pathonly"), row(503, "other")};
    return scan;
  };
  const auto pids = [](const std::vector<ProcessRow>& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& r : rows) out.push_back(r.pid);
    return out;
  };
  // keepme (whitelisted) and Finder (protected) are dropped; pathonly has only a path entry, so
  // 502 stays.
  EXPECT_EQ(pids(scan_processes_for_cli(ops)), (std::vector<std::uint32_t>{502, 503}));

  // A store that cannot be opened only means that whitelisted processes are listed too.
  ops.open_store = [] { return Result<Database>(std::unexpected(user_error_new(codes::kInternal, "x"))); };
  EXPECT_EQ(pids(scan_processes_for_cli(ops)), (std::vector<std::uint32_t>{500, 502, 503}));
}

}  // namespace
}  // namespace tidora

namespace tidora {
namespace {

// A home of our own with a store; fixtures below it belong to an ordinary user, since folders
// owned by user id 0 go through the administrator prompt.
struct CliHome {
  testing::TempDir home;
  testing::TempDir temp;
  // Members are built in declaration order, so both folders exist before HOME and TMPDIR point at
  // them, and the variables are restored before the folders go.
  testing::ScopedEnv home_env{"HOME", home.str()};
  testing::ScopedEnv temp_env{"TMPDIR", temp.str()};

  // Creates Library/Caches/<name>/blob of the given byte count under the home, so the folder's
  // size equals the size the test gives its item.
  std::filesystem::path cache_folder(const std::string& name, std::size_t bytes) const {
    const auto folder = home.path() / "Library/Caches" / name;
    testing::write_file(folder / "blob", std::string(bytes, 'x'));
    // Under root the folder and file are handed to another owner, so the clean does not take the
    // administrator path.
    if (geteuid() == 0) {
      for (const auto& p : {folder, folder / "blob"}) EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    return folder;
  }

  std::vector<HistoryEntry> history() const {
    auto db = open_database();
    EXPECT_TRUE(db);
    Guarded<Database> guarded(std::move(*db));
    // Reads up to 30 entries with an empty filter; a failed query yields an empty list, which
    // tests expecting rows catch by size.
    return query_history(guarded, 30, {}).value_or(std::vector<HistoryEntry>{});
  }
};

CacheItem folder_item(std::string id, CacheCategory category, const std::filesystem::path& path,
                      std::uint64_t size, bool selected) {
  CacheItem item = item_of(category, std::move(id), size);
  // The label key "cache.item.<id>" is what the clean report echoes back; clean_kind takes the
  // category's underlying value through a cast.
  item.label_key = "cache.item." + item.id;
  item.path = path.string();
  item.default_select = selected;
  item.clean_kind = static_cast<CacheCleanKind>(category);
  return item;
}

TEST(CacheClean, CleansOnlyDefaultSelectedItemsOfTheFilterAndRecordsOneRow) {
  CliHome home;
  const auto selected = home.cache_folder("xcode-like", 4096);
  const auto not_selected = home.cache_folder("archives-like", 2048);
  const auto other_category = home.cache_folder("npm-like", 8192);
  Runtime runtime({.workers = 2});
  CliOperationsEnv env;
  // Counts scans so the test can show that one clean scans exactly once.
  int scans = 0;
  env.scan_caches = [&](Runtime&) {
    ++scans;
    CacheScanResult scan;
    scan.items = {folder_item("npm", CacheCategory::Npm, other_category, 8192, true),
                  folder_item("derived", CacheCategory::Xcode, selected, 4096, true),
                  folder_item("archives", CacheCategory::Xcode, not_selected, 2048, false)};
    for (auto& item : scan.items) pin_cache_item(item);  // as the scan stages do
    return scan;
  };
  // The Xcode filter keeps derived and archives; only derived is default-selected, so one item is
  // planned and 4096 bytes deleted, while the selected Npm folder is left alone.
  const auto outcome = clean_cache_for_cli(runtime, CacheFilter::xcode(), env);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(ids_of(outcome->items), (std::vector<std::string>{"derived", "archives"}));
  EXPECT_EQ(outcome->selected, 1u);
  ASSERT_TRUE(outcome->summary);
  ASSERT_EQ(outcome->summary->reports.size(), 1u);
  EXPECT_EQ(outcome->summary->reports[0].label_key, "cache.item.derived");
  EXPECT_TRUE(outcome->summary->reports[0].success);
  EXPECT_EQ(outcome->summary->deleted_bytes, 4096u);
  // The selected folder is already gone; the wait below lets background removal end before the
  // temporary home is removed.
  EXPECT_FALSE(std::filesystem::exists(selected));
  EXPECT_TRUE(std::filesystem::exists(not_selected / "blob"));
  EXPECT_TRUE(std::filesystem::exists(other_category / "blob"));
  EXPECT_TRUE(wait_for_background_removals(std::chrono::seconds(30)));

  // One clean writes one history row with operation cache, not one per item.
  const auto rows = home.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].operation, "cache");
  EXPECT_TRUE(rows[0].success);
}

TEST(CacheClean, NothingSelectedPlansAndRecordsNothing) {
  CliHome home;
  const auto folder = home.cache_folder("device-support-like", 4096);
  Runtime runtime({.workers = 1});
  CliOperationsEnv env;
  env.scan_caches = [&](Runtime&) {
    CacheScanResult scan;
    // The only item is not default-selected, so the run returns before planning and writes no
    // history.
    scan.items = {folder_item("device", CacheCategory::Xcode, folder, 4096, false)};
    return scan;
  };
  const auto outcome = clean_cache_for_cli(runtime, CacheFilter::all(), env);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->items.size(), 1u);
  EXPECT_EQ(outcome->selected, 0u);
  EXPECT_FALSE(outcome->summary);
  EXPECT_TRUE(std::filesystem::exists(folder / "blob"));
  EXPECT_TRUE(home.history().empty());
}

TEST(CacheClean, WithoutAStoreNothingIsCleanedEvenWhenNothingMatches) {
  CliHome home;
  const auto folder = home.cache_folder("xcode-like", 4096);
  Runtime runtime({.workers = 1});
  CliOperationsEnv env;
  int scans = 0;
  env.scan_caches = [&](Runtime&) {
    ++scans;
    CacheScanResult scan;
    scan.items = {folder_item("derived", CacheCategory::Xcode, folder, 4096, true)};
    return scan;
  };
  env.open_store = [] { return Result<Database>(std::unexpected(user_error_new(codes::kInternal, "只读"))); };
  // The node filter would match nothing here, yet the store is required first, so the refusal does
  // not depend on the filter.
  for (const CacheFilter filter : {CacheFilter::xcode(), CacheFilter::node()}) {
    const auto outcome = clean_cache_for_cli(runtime, filter, env);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "无法打开本地存储，CLI 拒绝执行破坏性操作: 只读");
  }
  EXPECT_EQ(scans, 2);  // the scan comes first
  EXPECT_TRUE(std::filesystem::exists(folder / "blob"));
}

// Answers with the planned identities (or leaves pids out) and records what would be signalled.
struct FakeProcesses final : ProcessLookup, ProcessTerminator {
  std::vector<ProcessTarget> live;
  std::vector<std::int32_t> signalled;
  std::vector<bool> forced;

  // Returns the live targets for the requested pids in request order; a pid missing from live is
  // left out, which the executor treats as a process gone since the scan.
  Result<std::vector<ProcessTarget>> snapshot(std::span<const std::int32_t> pids) override {
    std::vector<ProcessTarget> out;
    for (const auto pid : pids) {
      for (const auto& t : live) {
        if (t.pid == pid) out.push_back(t);
      }
    }
    return out;
  }
  // Records each signal and whether it was forced; a target named stuck answers permission denied,
  // every other one terminated.
  KillOutcome terminate(const ProcessTarget& target, bool force) override {
    signalled.push_back(target.pid);
    forced.push_back(force);
    return target.name == "stuck" ? KillOutcome::permission_denied() : KillOutcome::terminated();
  }
};

ProcessRow scanned_row(std::uint32_t pid, std::string name, bool selected) {
  ProcessRow row;
  row.pid = pid;
  row.name = std::move(name);
  row.exe = "/opt/" + row.name;
  // start_time and exe follow from the pid and name, e.g. pid 601 gives 1601 and /opt/worker, so
  // the fake's live targets match the scanned identities.
  row.start_time = 1000 + pid;
  row.default_select = selected;
  row.kind = ProcessKind::Zombie;
  row.risk = ProcessRisk::Safe;
  row.reason_key = "process.reason.zombie";
  return row;
}

struct KillFixture {
  CliHome home;
  FakeProcesses processes;
  CliOperationsEnv env;

  // Whitelists keepme in the temporary store, makes every scanned row live in the fake and routes
  // the executor's lookup and terminator to it.
  explicit KillFixture(std::vector<ProcessRow> rows) {
    {
      auto db = open_database();
      EXPECT_TRUE(db);
      Guarded<Database> guarded(std::move(*db));
      EXPECT_TRUE(add_whitelist_entry(guarded, "process", "keepme", ""));
    }
    for (const auto& row : rows) processes.live.push_back(process_target_of(row));
    // The hook copies rows so each call returns the same list.
    env.scan_processes = [rows] {
      ProcessScan scan;
      scan.processes = rows;
      return scan;
    };
    env.executor.process_lookup = &processes;
    env.executor.process_terminator = &processes;
  }
};

TEST(ProcessKill, SignalsOnlyDefaultSelectedListedRowsGracefullyAndRecordsOneRow) {
  KillFixture f({scanned_row(600, "keepme", true), scanned_row(601, "worker", true),
                 scanned_row(602, "idle", false), scanned_row(603, "Finder", true),
                 scanned_row(604, "stuck", true)});
  // Of five rows keepme (whitelisted) and Finder (protected) are dropped; of the three listed,
  // idle is not default-selected, so 601 and 604 are signalled, both without force.
  const auto outcome = kill_processes_for_cli(f.env);
  ASSERT_TRUE(outcome) << outcome.error().message;
  std::vector<std::uint32_t> listed;
  for (const auto& row : outcome->rows) {
    listed.push_back(row.pid);
    // Every listed row got a selection key from the snapshot registration.
    EXPECT_FALSE(row.selection_key.empty());
  }
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{601, 602, 604}));
  EXPECT_EQ(outcome->selected, 2u);
  EXPECT_EQ(f.processes.signalled, (std::vector<std::int32_t>{601, 604}));
  EXPECT_EQ(f.processes.forced, (std::vector<bool>{false, false}));
  ASSERT_TRUE(outcome->report);
  ASSERT_EQ(outcome->report->items.size(), 2u);
  EXPECT_EQ(outcome->report->items[0].name, "worker");
  EXPECT_TRUE(outcome->report->items[0].success);
  // A process that could not be signalled is an item of the report, not a failed command.
  EXPECT_EQ(outcome->report->items[1].name, "stuck");
  EXPECT_FALSE(outcome->report->items[1].success);

  const auto rows = f.home.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].operation, "process");
}

TEST(ProcessKill, AProcessGoneSinceTheScanStopsEverythingAndLeavesTheRefusedRow) {
  KillFixture f({scanned_row(601, "worker", true), scanned_row(602, "other", true)});
  // With 602 gone from live the lookup returns only 601, so the run fails with process_gone before
  // any signal, yet one failed history row is still written.
  f.processes.live.erase(f.processes.live.begin() + 1);
  const auto outcome = kill_processes_for_cli(f.env);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code.text(), "process_gone");
  EXPECT_TRUE(f.processes.signalled.empty());
  const auto rows = f.home.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].success);
}

TEST(ProcessKill, NothingSelectedOrNoStoreSignalsNothing) {
  KillFixture f({scanned_row(601, "worker", false)});
  // Nothing selected: rows are listed, but no report and no history row appear.
  const auto none = kill_processes_for_cli(f.env);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->rows.size(), 1u);
  EXPECT_EQ(none->selected, 0u);
  EXPECT_FALSE(none->report);
  EXPECT_TRUE(f.home.history().empty());

  KillFixture g({scanned_row(601, "worker", true)});
  // With no store the run fails before any snapshot, so even a selected worker is not signalled.
  g.env.open_store = [] { return Result<Database>(std::unexpected(user_error_new(codes::kInternal, "坏了"))); };
  const auto refused = kill_processes_for_cli(g.env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无法打开本地存储，CLI 拒绝执行破坏性操作: 坏了");
  EXPECT_TRUE(g.processes.signalled.empty());
}

}  // namespace
}  // namespace tidora

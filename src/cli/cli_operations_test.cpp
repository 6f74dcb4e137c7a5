#include "cli/cli_operations.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

CacheItem item_of(CacheCategory category, std::string id, std::uint64_t size) {
  CacheItem item;
  item.id = std::move(id);
  item.category = category;
  item.size_bytes = size;
  return item;
}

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
  scan.items = {item_of(C::Docker, "docker", 50), item_of(C::Npm, "npm", 40),
                item_of(C::Xcode, "xcode", 30), item_of(C::Npm, "stale-node-modules", 25),
                item_of(C::Yarn, "yarn", 20), item_of(C::System, "logs", 15),
                item_of(C::Pnpm, "pnpm", 10)};
  scan.total_bytes = 190;
  scan.scanned_at_ms = 1234;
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
      EXPECT_TRUE(cache_filter_matches(c.filter, item));
    }
    EXPECT_EQ(filtered.total_bytes, total);
    EXPECT_EQ(filtered.scanned_at_ms, 1234u);
  }
}

TEST(CliStore, RefusesDestructiveWorkWithoutAStore) {
  const auto refused = require_cli_store(std::unexpected(user_error_new(codes::kInternal, "磁盘坏了")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            user_error_new(codes::kInternal, "无法打开本地存储，CLI 拒绝执行破坏性操作: 磁盘坏了"));

  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.str());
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
  ASSERT_TRUE(add_whitelist_entry(*store, "process", "keepme", ""));
  ASSERT_TRUE(add_whitelist_entry(*store, "path", "pathonly", ""));
  const auto with_store = cli_whitelist_predicate(store);
  const auto without_store = cli_whitelist_predicate(nullptr);
  EXPECT_TRUE(with_store("keepme"));
  EXPECT_FALSE(with_store("pathonly"));
  EXPECT_FALSE(with_store("KEEPME"));
  EXPECT_TRUE(with_store("Finder"));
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
  EXPECT_EQ(pids(scan_processes_for_cli(ops)), (std::vector<std::uint32_t>{502, 503}));

  // A store that cannot be opened only means that whitelisted processes are listed too.
  ops.open_store = [] { return Result<Database>(std::unexpected(user_error_new(codes::kInternal, "x"))); };
  EXPECT_EQ(pids(scan_processes_for_cli(ops)), (std::vector<std::uint32_t>{500, 502, 503}));
}

}  // namespace
}  // namespace tidora

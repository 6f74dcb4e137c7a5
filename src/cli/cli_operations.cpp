#include "cli/cli_operations.h"

#include <fmt/format.h>

#include <utility>

#include "engine/cache_scan.h"

namespace tidora {
namespace {

CacheScanResult scan_all(Runtime& runtime, const CliOperationsEnv& env) {
  if (env.scan_caches) return env.scan_caches(runtime);
  return scan_all_caches(runtime, nullptr);
}

ProcessScan scan_process_table(const CliOperationsEnv& env) {
  if (env.scan_processes) return env.scan_processes();
  SystemReader reader = new_system_reader();
  return scan_processes(reader);
}

Result<Database> open_store(const CliOperationsEnv& env) {
  return env.open_store ? env.open_store() : open_database();
}

// Rows whose name is protected or, with a store, whitelisted are never shown or planned.
std::vector<ProcessRow> drop_protected_rows(std::vector<ProcessRow> rows, Guarded<Database>* store) {
  std::erase_if(rows, [&](const ProcessRow& row) {
    if (is_protected_process_name(row.name)) return true;
    return store != nullptr && is_whitelisted_process(*store, row.name);
  });
  return rows;
}

}  // namespace

bool cache_filter_matches(const CacheFilter& filter, const CacheItem& item) {
  switch (filter.kind) {
    case CacheFilter::Kind::All: return true;
    case CacheFilter::Kind::Node:
      return item.category == CacheCategory::Npm || item.category == CacheCategory::Pnpm ||
             item.category == CacheCategory::Yarn;
    case CacheFilter::Kind::Xcode: return item.category == CacheCategory::Xcode;
    case CacheFilter::Kind::Category: return item.category == filter.category;
  }
  return false;
}

CacheScanResult filter_cache_scan(CacheScanResult result, const CacheFilter& filter) {
  std::erase_if(result.items, [&](const CacheItem& item) { return !cache_filter_matches(filter, item); });
  result.total_bytes = 0;
  for (const CacheItem& item : result.items) result.total_bytes += item.size_bytes;
  return result;
}

Result<SharedDatabase> require_cli_store(Result<Database> opened) {
  if (!opened) {
    return std::unexpected(user_error_new(
        codes::kInternal,
        fmt::format("无法打开本地存储，CLI 拒绝执行破坏性操作: {}", opened.error().message)));
  }
  return share_database(std::move(*opened));
}

WhitelistPredicate cli_whitelist_predicate(SharedDatabase store) {
  return new_whitelist_predicate(std::move(store));
}

CacheScanResult scan_caches_for_cli(Runtime& runtime, const CacheFilter& filter,
                                    const CliOperationsEnv& env) {
  return filter_cache_scan(scan_all(runtime, env), filter);
}

std::vector<ProcessRow> scan_processes_for_cli(const CliOperationsEnv& env) {
  std::vector<ProcessRow> rows = scan_process_table(env).processes;
  // Without a store the listing goes on: whitelisted processes are then listed too.
  auto opened = open_store(env);
  SharedDatabase store = opened ? share_database(std::move(*opened)) : nullptr;
  return drop_protected_rows(std::move(rows), store.get());
}

}  // namespace tidora

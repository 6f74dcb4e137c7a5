// The command line's cache and process tasks: the same scan → snapshot → prepared operation →
// take → execute discipline as the desktop program, with a registry and a store of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/store.h"
#include "engine/cache/cache_cleaner.h"
#include "engine/cache/cache_types.h"
#include "engine/operation/operation_executor.h"
#include "engine/process/process_protection.h"
#include "engine/process/process_scan.h"
#include "engine/process/process_terminator.h"

namespace tidora {

// The owner of every operation the command line plans and takes.
inline constexpr std::string_view kCliOwner = "cli";

namespace codes {
inline constexpr ErrorCode kResultNotCacheSummary{"result_not_cache_summary"};
inline constexpr ErrorCode kResultNotKillReport{"result_not_kill_report"};
}  // namespace codes

bool cache_filter_matches(const CacheFilter& filter, const CacheItem& item);
// The items the filter keeps, in scan order, with the total recomputed; the scan time stays.
CacheScanResult filter_cache_scan(CacheScanResult result, const CacheFilter& filter);

// The open store, or "internal" refusing the destructive command when it could not be opened.
Result<SharedDatabase> require_cli_store(Result<Database> opened);

// Protected names count; with a store, names whitelisted with kind process count, and so does a
// name whose query failed. Without a store only protected names count.
WhitelistPredicate cli_whitelist_predicate(SharedDatabase store);

// What a cache command reports: the filtered items, how many default-selected items were planned
// and, when the executor ran, its summary.
struct CliCacheOutcome {
  std::vector<CacheItem> items;
  std::size_t selected = 0;
  std::optional<CacheCleanSummary> summary;
};

// What a process command reports: the listed rows, how many default-selected rows were planned
// and, when the executor ran, its report.
struct CliProcessOutcome {
  std::vector<ProcessRow> rows;
  std::size_t selected = 0;
  std::optional<TerminationReport> report;
};

// What the tasks consult; tests replace parts. Empty members take the real one.
struct CliOperationsEnv {
  std::function<CacheScanResult(Runtime&)> scan_caches;  // every stage, no progress sink
  std::function<ProcessScan()> scan_processes;           // a reader of its own, released after
  std::function<Result<Database>()> open_store;
  // What the executor acts through. The cleaner's runtime is the command's own.
  ExecutorEnv executor;
};

// The scan-only cache run: scan, filter; no store, no snapshot, nothing written.
CacheScanResult scan_caches_for_cli(Runtime& runtime, const CacheFilter& filter,
                                    const CliOperationsEnv& env = {});

// The cleaning run: scan, require the store, filter, snapshot in a registry of its own, plan the
// default-selected items with owner "cli", take the operation, execute it and record its one
// history row. Nothing is planned or recorded when no item is default-selected.
Result<CliCacheOutcome> clean_cache_for_cli(Runtime& runtime, const CacheFilter& filter,
                                            const CliOperationsEnv& env = {});

// The listing: one classified scan without protected rows and, when a store opens, without
// whitelisted ones. Never fails; without a store whitelisted processes are listed too.
std::vector<ProcessRow> scan_processes_for_cli(const CliOperationsEnv& env = {});

// The terminating run: scan, require the store, drop protected and whitelisted rows, snapshot
// them in a registry of its own, plan the default-selected rows for a graceful termination with
// owner "cli", take the operation, re-check and signal on this thread, record its one history
// row. Nothing is planned or recorded when no row is default-selected.
Result<CliProcessOutcome> kill_processes_for_cli(const CliOperationsEnv& env = {});

}  // namespace tidora

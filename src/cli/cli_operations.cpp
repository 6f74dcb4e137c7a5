/*
 * Runs the command line's cache and process tasks, taking scans, the store and the executor's
 * collaborators from CliOperationsEnv when set and the real ones otherwise. Destructive runs
 * require the store first. They then register a snapshot in a fresh registry and collect the
 * default-selected keys. They plan and take the operation as owner "cli" and execute it with a
 * history sink over that store. Listings never need a store; one only adds whitelisted names to
 * what is dropped.
 */
#include "cli/cli_operations.h"

#include <fmt/format.h>

#include <utility>

#include "core/json.h"
#include "engine/cache/cache_scan.h"
#include "engine/cache/staged_delete.h"
#include "engine/operation/operation_planner.h"
#include "engine/operation/operation_take.h"
#include "engine/operation/snapshot_registry.h"
#include "engine/operation/snapshots.h"
#include "platform/process_ids.h"

namespace tidora {
namespace {

CacheScanResult scan_all(Runtime& runtime, const CliOperationsEnv& env) {
  // Without an env hook the real scan over all caches runs, given nullptr as its second argument.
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
  // Without a store a default-constructed ProcessWhitelist decides, so only the names it protects
  // by itself are dropped; with one, the store's whitelist is read once for all rows.
  const auto whitelist = store != nullptr ? ProcessWhitelist::read(*store) : ProcessWhitelist();
  std::erase_if(rows, [&](const ProcessRow& row) { return whitelist.protects(row.name); });
  return rows;
}

// Plans the request under the registry's lock and takes the operation out again, as the one
// owner "cli".
Result<std::shared_ptr<const OperationPlan>> plan_and_take(Guarded<SnapshotRegistry>& registry,
                                                           PrepareOperationRequest request) {
  // The reply is kept outside the inner block so the registry's lock is released before
  // take_operation, which is handed the guarded registry rather than the locked view.
  PrepareReply reply;
  {
    auto locked = TRY(registry.lock());
    reply = TRY(plan_operation(*locked, std::string(kCliOwner), std::move(request)));
  }
  return take_operation(registry, reply.operation_id, kCliOwner);
}

}  // namespace

bool cache_filter_matches(const CacheFilter& filter, const CacheItem& item) {
  switch (filter.kind) {
    case CacheFilter::Kind::All: return true;
    case CacheFilter::Kind::Node:
      // Node means the Npm, Pnpm and Yarn categories; an item's id or path plays no part.
      return item.category == CacheCategory::Npm || item.category == CacheCategory::Pnpm ||
             item.category == CacheCategory::Yarn;
    case CacheFilter::Kind::Xcode: return item.category == CacheCategory::Xcode;
    case CacheFilter::Kind::Category: return item.category == filter.category;
  }
  return false;
}

CacheScanResult filter_cache_scan(CacheScanResult result, const CacheFilter& filter) {
  std::erase_if(result.items, [&](const CacheItem& item) { return !cache_filter_matches(filter, item); });
  // The total is recomputed from the kept items through distinct_total_bytes; the scan time is
  // carried over unchanged.
  result.total_bytes = distinct_total_bytes(result.items);
  return result;
}

Result<SharedDatabase> require_cli_store(Result<Database> opened) {
  if (!opened) {
    // A failed open becomes an internal error whose message is a fixed prefix plus the open
    // error's message; a good one is shared so the predicate and the history sink use the same
    // database.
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

Result<CliCacheOutcome> clean_cache_for_cli(Runtime& runtime, const CacheFilter& filter,
                                            const CliOperationsEnv& env) {
  // The scan comes before the store check, so a refused run has still scanned once.
  CacheScanResult scanned = scan_all(runtime, env);
  // A destructive command never runs without a store in which to record it.
  const SharedDatabase store = TRY(require_cli_store(open_store(env)));
  // What an earlier run staged or renamed aside and could not finish removing (it was stopped)
  // goes now.
  finish_earlier_removals();
  const CacheScanResult filtered = filter_cache_scan(std::move(scanned), filter);

  CliCacheOutcome outcome;
  outcome.items = filtered.items;
  Guarded<SnapshotRegistry> registry(new_snapshot_registry());
  CacheSnapshotReply snapshot;
  {
    auto locked = TRY(registry.lock());
    snapshot = TRY(register_cache_snapshot(*locked, filtered));
  }
  std::vector<std::string> keys;
  for (const CacheItemView& view : snapshot.items) {
    if (view.item.default_select) keys.push_back(view.selection_key);
  }
  // With no default-selected item the outcome keeps the items, selected stays 0, summary stays
  // empty and no plan or history row is made.
  if (keys.empty()) return outcome;
  outcome.selected = keys.size();

  const auto plan = TRY(plan_and_take(registry, CacheRequest{snapshot.snapshot_id, std::move(keys)}));
  ExecutorEnv executor = env.executor;
  // An executor env that already names a runtime keeps it; otherwise the cleaner uses this
  // command's runtime.
  if (executor.cache.runtime == nullptr) executor.cache.runtime = &runtime;
  StoreHistorySink sink(store, this_process_as_owner());
  ExecutionResult result = TRY(execute_and_record(*plan, cli_whitelist_predicate(store),
                                                  inline_termination_runner(), sink, executor));
  auto* summary = std::get_if<CacheCleanSummary>(&result);
  if (summary == nullptr) {
    return std::unexpected(user_error_new(codes::kResultNotCacheSummary, "操作结果类型与缓存清理不一致"));
  }
  outcome.summary = std::move(*summary);
  return outcome;
}

std::vector<ProcessRow> scan_processes_for_cli(const CliOperationsEnv& env) {
  std::vector<ProcessRow> rows = scan_process_table(env).processes;
  // Without a store the listing goes on: whitelisted processes are then listed too.
  auto opened = open_store(env);
  // A failed open is dropped: the store stays null and drop_protected_rows falls back to the
  // default whitelist.
  SharedDatabase store = opened ? share_database(std::move(*opened)) : nullptr;
  return drop_protected_rows(std::move(rows), store.get());
}

Result<CliProcessOutcome> kill_processes_for_cli(const CliOperationsEnv& env) {
  ProcessScan scan = scan_process_table(env);
  // The store is required before anything is registered, so without it nothing is snapshotted or
  // signalled.
  const SharedDatabase store = TRY(require_cli_store(open_store(env)));
  WhitelistPredicate whitelist = cli_whitelist_predicate(store);
  Guarded<SnapshotRegistry> registry(new_snapshot_registry());
  // Protected and whitelisted rows leave before registration, so they get no selection key and
  // cannot be planned even when default-selected.
  scan.processes = drop_protected_rows(std::move(scan.processes), store.get());

  std::string snapshot_id;
  {
    auto locked = TRY(registry.lock());
    snapshot_id = TRY(locked->register_process_snapshot(scan.processes)).snapshot_id;
    // The registry also stores the JSON of the filtered scan under this snapshot id; an error
    // there ends the run before planning.
    TRY(locked->process_snapshot_reply(snapshot_id, process_scan_to_json(scan)));
  }
  CliProcessOutcome outcome;
  outcome.rows = scan.processes;
  std::vector<std::string> keys;
  for (const ProcessRow& row : outcome.rows) {
    if (row.default_select) keys.push_back(row.selection_key);
  }
  if (keys.empty()) return outcome;
  outcome.selected = keys.size();

  const auto plan = TRY(plan_and_take(
      registry, ProcessRequest{std::move(snapshot_id), std::move(keys), TerminationMode::Graceful}));
  StoreHistorySink sink(store, this_process_as_owner());
  // The command line signals on its task's own thread.
  ExecutionResult result =
      TRY(execute_and_record(*plan, std::move(whitelist), inline_termination_runner(), sink, env.executor));
  if (result.kind() != OperationKind::Process) {
    return std::unexpected(user_error_new(codes::kResultNotKillReport, "操作结果类型与进程终止不一致"));
  }
  outcome.report = std::move(std::get<1>(result));
  return outcome;
}

}  // namespace tidora

/*
 * Turns a prepare-operation request into a registered plan. plan_operation dispatches on the
 * request kind. Each plan_* function validates the selection keys, fetches the live snapshot,
 * copies the selected items out of it and applies its kind's rules, and only then hands the plan
 * to register_operation. That function computes counts, bytes and the summary text through
 * SummaryOf, stores the plan as a shared const object under its owner and snapshot ids, and builds
 * the reply. prepare_operation_reply holds the registry lock throughout and renders the reply as
 * JSON.
 */
#include "engine/operation/operation_planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "engine/docker/docker.h"
#include "engine/process/termination.h"

namespace tidora {
namespace {

// The items of the payload of type KeyedItems<T>, or "snapshot_payload_mismatch".
template <typename T>
Result<const KeyedItems<T>*> payload_items(const SnapshotEntry& entry) {
  // get_if yields null when the snapshot holds a payload of a different type.
  const auto* items = std::get_if<KeyedItems<T>>(&entry.payload);
  if (items == nullptr) return std::unexpected(user_error_new(errors::kSnapshotPayloadMismatch));
  return items;
}

// Copies of the items under `keys`, in key order; the first unknown key fails.
template <typename T>
Result<std::vector<T>> resolve_keys(const SnapshotEntry& entry, const std::vector<std::string>& keys,
                                    std::string_view missing_message = errors::kSelectionMissing.message) {
  // Output follows the order of keys, and each item is copied, so the plan does not depend on the
  // snapshot entry it came from.
  const auto* items = TRY(payload_items<T>(entry));
  std::vector<T> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto it = items->find(key);
    if (it == items->end()) {
      // The first unknown key aborts the whole resolve; the caller may choose the message, while
      // the code stays kSelectionMissing.
      return std::unexpected(user_error_new(codes::kSelectionMissing, missing_message));
    }
    out.push_back(it->second);
  }
  return out;
}

Result<PrepareReply> plan_cache(SnapshotRegistry& registry, const std::string& owner,
                                CacheRequest request) {
  // The keys are validated first, then required to be non-empty.
  auto keys = TRY(require_selection(TRY(check_selection_keys(request.item_keys))));
  const auto* entry = TRY(fetch_live_snapshot(registry, request.snapshot_id, SnapshotKind::Cache));
  auto items = TRY(resolve_keys<CacheItem>(*entry, keys));
  return register_operation(registry, {std::move(request.snapshot_id)}, owner,
                            CachePlan{std::move(items)});
}

Result<PrepareReply> plan_process(SnapshotRegistry& registry, const std::string& owner,
                                  ProcessRequest request) {
  auto keys = TRY(require_selection(TRY(check_selection_keys(request.process_keys))));
  // A process-list snapshot and a full-scan snapshot may both be live; the id picks one.
  const SnapshotEntry* entry = nullptr;
  // ProcessList is tried before ProcessScan. An error from either fetch is discarded, so when
  // neither matches, the caller sees kSnapshotStale rather than the specific error.
  for (auto kind : {SnapshotKind::ProcessList, SnapshotKind::ProcessScan}) {
    if (auto found = fetch_live_snapshot(registry, request.snapshot_id, kind)) {
      entry = *found;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(user_error_new(errors::kSnapshotStale));
  auto targets = TRY(resolve_keys<ProcessTarget>(*entry, keys));
  // Only Force mode sets force, and the same flag is checked here and stored in the plan.
  const bool force = request.mode == TerminationMode::Force;
  TRY_VOID(check_termination_allowed(targets, force));
  return register_operation(registry, {std::move(request.snapshot_id)}, owner,
                            ProcessPlan{std::move(targets), force});
}

Result<std::vector<AppTerminationEntry>> resolve_running_apps(SnapshotRegistry& registry,
                                                              const std::string& snapshot_id,
                                                              const std::vector<std::string>& keys) {
  const auto* entry = TRY(fetch_live_snapshot(registry, snapshot_id, SnapshotKind::RunningApps));
  return resolve_keys<AppTerminationEntry>(*entry, keys);
}

Result<PrepareReply> plan_app_terminate(SnapshotRegistry& registry, const std::string& owner,
                                        AppTerminateRequest request) {
  auto keys = TRY(require_selection(TRY(check_selection_keys(request.app_keys))));
  // Graceful mode is rejected here; graceful quits go through plan_app_graceful_quit instead.
  if (request.mode == TerminationMode::Graceful) {
    return std::unexpected(user_error_new(
        codes::kInternal,
        "应用优雅退出请使用专用的 app_graceful_quit 操作，不要用 app_terminate 的优雅模式"));
  }
  auto apps = TRY(resolve_running_apps(registry, request.snapshot_id, keys));
  {
    // Processes of all selected apps are checked together as a forced termination, matching the
    // force flag stored in the plan.
    std::vector<ProcessTarget> all;
    for (const auto& app : apps) all.insert(all.end(), app.processes.begin(), app.processes.end());
    TRY_VOID(check_termination_allowed(all, true));
  }
  return register_operation(registry, {std::move(request.snapshot_id)}, owner,
                            AppTerminatePlan{std::move(apps), true});
}

Result<PrepareReply> plan_app_graceful_quit(SnapshotRegistry& registry, const std::string& owner,
                                            AppGracefulQuitRequest request) {
  auto keys = TRY(require_selection(TRY(check_selection_keys(request.app_keys))));
  auto apps = TRY(resolve_running_apps(registry, request.snapshot_id, keys));
  // Every app must have at least one process, and none of its processes may be whitelisted; the
  // first app to break either rule fails the whole plan.
  for (const auto& app : apps) {
    if (app.processes.empty()) {
      return std::unexpected(user_error_new(codes::kAppNoQuittableProcess,
                                            "目标应用没有可退出的进程，请重新扫描"));
    }
    // Protection alone does not stop a quit: the application decides how to end itself.
    const bool whitelisted = std::ranges::any_of(
        app.processes, [](const ProcessTarget& process) { return process.whitelisted; });
    if (whitelisted) {
      return std::unexpected(
          user_error_new(codes::kWhitelistedAppNotQuit, "白名单进程不会被退出"));
    }
  }
  return register_operation(registry, {std::move(request.snapshot_id)}, owner,
                            AppGracefulQuitPlan{std::move(apps)});
}

// A program that two listed entries start goes only with both: an entry whose payload another,
// unselected application also names keeps it, and of two selected ones the first takes it.
void keep_unshared_payloads(const KeyedItems<InstalledAppEntry>& listed, std::vector<UninstallEntry>& entries) {
  // Example: listed apps A, B and C, with A and C selected. If unselected B names payload p and A
  // also names p, A loses p. If A and C both name q and B does not, A takes q and C loses it. Only
  // DesktopEntry apps are cleared, but unselected apps of any source keep a payload.
  std::unordered_set<std::string> selected_keys;
  for (const auto& entry : entries) selected_keys.insert(entry.app_key);
  std::unordered_set<std::string> kept_elsewhere;
  for (const auto& [key, app] : listed) {
    if (app.payload && !selected_keys.contains(key)) kept_elsewhere.insert(*app.payload);
  }
  std::unordered_set<std::string> taken;
  for (auto& entry : entries) {
    auto& app = entry.app;
    if (!app.payload || app.source != AppSource::DesktopEntry) continue;
    if (kept_elsewhere.contains(*app.payload) || !taken.insert(*app.payload).second) {
      app.payload.reset();
      app.payload_pin.reset();
    }
  }
}

Result<PrepareReply> plan_uninstall(SnapshotRegistry& registry, const std::string& owner,
                                    UninstallRequest request) {
  auto app_keys = TRY(require_selection(TRY(check_selection_keys(request.app_keys))));
  auto residue_keys = TRY(check_selection_keys(request.residue_keys));

  // Both snapshots must be live before either is read.
  TRY(fetch_live_snapshot(registry, request.app_snapshot_id, SnapshotKind::InstalledApps));
  TRY(fetch_live_snapshot(registry, request.residue_snapshot_id, SnapshotKind::Residues));
  // The second lookup purged again, so both entries are read anew rather than kept.
  const auto* app_entry =
      TRY(registry.get_snapshot(request.app_snapshot_id, SnapshotKind::InstalledApps));
  const auto* residue_entry =
      TRY(registry.get_snapshot(request.residue_snapshot_id, SnapshotKind::Residues));

  // apps[i] matches app_keys[i] because resolve_keys keeps key order; the loop below relies on
  // this.
  auto apps = TRY(resolve_keys<InstalledAppEntry>(*app_entry, app_keys));
  auto residues = TRY(resolve_keys<ResidueSnapshotEntry>(*residue_entry, residue_keys));

  std::unordered_map<std::string, std::vector<ResidueSnapshotEntry>> groups;
  const std::unordered_set<std::string> requested(app_keys.begin(), app_keys.end());
  // Each selected residue must belong to one of the selected apps, otherwise the plan fails.
  for (auto& residue : residues) {
    if (!requested.contains(residue.app_key)) {
      return std::unexpected(
          user_error_new(codes::kResidueNotInSelectedApp, "残留选择项不属于所选应用"));
    }
    groups[residue.app_key].push_back(std::move(residue));
  }

  std::vector<UninstallEntry> entries;
  entries.reserve(app_keys.size());
  std::unordered_set<std::string> residue_paths;
  // Groups residues per app in app_keys order. A residue path repeated anywhere in the plan, even
  // across apps, is rejected.
  for (std::size_t i = 0; i < app_keys.size(); ++i) {
    std::vector<ResidueSnapshotEntry> group;
    if (auto it = groups.find(app_keys[i]); it != groups.end()) group = std::move(it->second);
    for (const auto& residue : group) {
      if (!residue_paths.insert(residue.path).second) {
        return std::unexpected(user_error_new(codes::kResiduePathDuplicated, "残留路径重复"));
      }
    }
    entries.push_back(UninstallEntry{app_keys[i], std::move(apps[i]), std::move(group)});
  }

  std::unordered_set<std::string> bundle_paths;
  for (const auto& entry : entries) {
    // System apps are refused, and two keys resolving to one bundle path count as one app selected
    // twice.
    if (entry.app.is_system) {
      return std::unexpected(
          user_error_new(codes::kSystemAppCannotUninstall, "系统核心应用不能卸载"));
    }
    if (!bundle_paths.insert(entry.app.bundle_path).second) {
      return std::unexpected(user_error_new(codes::kAppSelectedTwice, "同一应用被重复选择"));
    }
  }
  // The sharing check looks at the whole installed-app listing, not just the selection.
  keep_unshared_payloads(*TRY(payload_items<InstalledAppEntry>(*app_entry)), entries);
  if (request.quit_running) {
    // Quitting addresses an application by its name, so two of one name cannot be told apart.
    std::unordered_set<std::string> names;
    for (const auto& entry : entries) {
      if (!names.insert(entry.app.name).second) {
        return std::unexpected(
            user_error_new(codes::kAppAmbiguousName, "同名应用无法精确定位，请分开卸载"));
      }
    }
  }
  return register_operation(
      registry, {std::move(request.app_snapshot_id), std::move(request.residue_snapshot_id)}, owner,
      UninstallPlan{std::move(entries), request.quit_running});
}

// RemoveImage, and any other action such as Prune, map to Image; plan_docker calls this only for
// removals.
DockerResourceKind resource_kind_of(DockerAction action) {
  switch (action) {
    case DockerAction::RemoveContainer: return DockerResourceKind::Container;
    case DockerAction::RemoveVolume: return DockerResourceKind::Volume;
    default: return DockerResourceKind::Image;
  }
}

Result<PrepareReply> plan_docker(SnapshotRegistry& registry, const std::string& owner,
                                 DockerRequest request) {
  // Keys are checked but not yet required, because a prune must have none.
  auto keys = TRY(check_selection_keys(request.target_keys));
  const auto* entry = TRY(fetch_live_snapshot(registry, request.snapshot_id, SnapshotKind::Docker));
  const auto* all = TRY(payload_items<DockerTarget>(*entry));

  // The summary covers the whole snapshot, for removals as well as prunes, so the executor can
  // compare inventories.
  std::vector<DockerTarget> everything;
  everything.reserve(all->size());
  for (const auto& [key, target] : *all) everything.push_back(target);
  auto summary = docker_snapshot_summary(std::move(everything));

  std::vector<DockerTarget> targets;
  if (request.action == DockerAction::Prune) {
    if (!keys.empty()) {
      return std::unexpected(user_error_new(codes::kDockerPruneRejectsSelection,
                                            "Docker prune 不接受资源选择项"));
    }
  } else {
    keys = TRY(require_selection(std::move(keys)));
    // Every selected target must match the action's kind; one mismatch fails the plan.
    targets = TRY(resolve_keys<DockerTarget>(*entry, keys));
    const auto wanted = resource_kind_of(request.action);
    for (const auto& target : targets) {
      if (target.kind != wanted) {
        return std::unexpected(user_error_new(codes::kDockerSelectionTypeMismatch,
                                              "Docker 选择项类型不匹配"));
      }
    }
  }
  return register_operation(registry, {std::move(request.snapshot_id)}, owner,
                            DockerPlan{std::move(targets), std::move(summary), request.action});
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Counts, estimated bytes and the summary text of a plan.
struct Summary {
  std::uint64_t item_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::string key;
  TextParams params;
};

// Total processes across apps, capped by saturating_add rather than wrapping.
std::uint64_t process_count(const std::vector<AppTerminationEntry>& apps) {
  std::uint64_t total = 0;
  for (const auto& app : apps) total = saturating_add(total, app.processes.size());
  return total;
}

std::string_view docker_summary_key(DockerAction action) {
  switch (action) {
    case DockerAction::RemoveImage: return "opSummary.dockerRemoveImage";
    case DockerAction::RemoveContainer: return "opSummary.dockerRemoveContainer";
    case DockerAction::RemoveVolume: return "opSummary.dockerRemoveVolume";
    case DockerAction::Prune: return "opSummary.dockerPrune";
  }
  // Reached only for a value outside the four listed actions.
  return "opSummary.dockerPrune";
}

struct SummaryOf {
  // Counts the items and saturates the sum of their sizes; the size text uses format_summary_size.
  Summary operator()(const CachePlan& plan) const {
    std::uint64_t bytes = 0;
    for (const auto& item : plan.items) bytes = saturating_add(bytes, item.size_bytes);
    return {plan.items.size(), bytes, "opSummary.cache",
            {{"count", decimal(plan.items.size())}, {"size", format_summary_size(bytes)}}};
  }
  // Processes report no byte estimate; force chooses the summary key.
  Summary operator()(const ProcessPlan& plan) const {
    return {plan.targets.size(), 0,
            plan.force ? "opSummary.processForce" : "opSummary.processGraceful",
            {{"count", decimal(plan.targets.size())}}};
  }
  Summary operator()(const AppTerminatePlan& plan) const {
    return {plan.apps.size(), 0, "opSummary.appTerminate",
            {{"apps", decimal(plan.apps.size())}, {"processes", decimal(process_count(plan.apps))}}};
  }
  Summary operator()(const AppGracefulQuitPlan& plan) const {
    return {plan.apps.size(), 0, "opSummary.appGracefulQuit",
            {{"apps", decimal(plan.apps.size())}, {"processes", decimal(process_count(plan.apps))}}};
  }
  // Each app counts as 1 plus its residues. Example: two apps with 2 and 0 residues give 4 items
  // and 2 residues. Bytes add the bundle sizes and the residue sizes.
  Summary operator()(const UninstallPlan& plan) const {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
    std::uint64_t residues = 0;
    for (const auto& entry : plan.apps) {
      items = saturating_add(items, saturating_add(1, entry.residues.size()));
      residues = saturating_add(residues, entry.residues.size());
      bytes = saturating_add(bytes, entry.app.bundle_size_bytes);
      for (const auto& residue : entry.residues) bytes = saturating_add(bytes, residue.size_bytes);
    }
    return {items, bytes, plan.quit_running ? "opSummary.uninstallQuitFirst" : "opSummary.uninstall",
            {{"apps", decimal(plan.apps.size())},
             {"residues", decimal(residues)},
             {"size", format_summary_size(bytes)}}};
  }
  Summary operator()(const DockerPlan& plan) const {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
    // A prune counts the releasable targets of the whole snapshot and uses its precomputed
    // releasable bytes; a removal counts and sums only the selected targets.
    if (plan.action == DockerAction::Prune) {
      items = static_cast<std::uint64_t>(std::ranges::count_if(
          plan.snapshot.targets, [](const DockerTarget& target) { return target.releasable; }));
      bytes = plan.snapshot.releasable_bytes;
    } else {
      items = plan.targets.size();
      for (const auto& target : plan.targets) bytes = saturating_add(bytes, target.size_bytes);
    }
    return {items, bytes, std::string(docker_summary_key(plan.action)),
            {{"count", decimal(items)}, {"size", format_summary_size(bytes)}}};
  }
};

}  // namespace

std::string_view operation_kind_name(OperationKind kind) {
  // The enum values 0 to 5 index this array directly, so the names must keep the enum's order.
  static constexpr std::array<std::string_view, 6> kNames = {
      "cache", "process", "app_terminate", "app_graceful_quit", "uninstall", "docker"};
  return kNames[static_cast<std::size_t>(kind)];
}

OperationKind operation_kind_of(const OperationPlan& plan) {
  // Relies on the variant's alternatives being declared in the same order as OperationKind.
  return static_cast<OperationKind>(plan.index());
}

DockerSnapshotSummary docker_snapshot_summary(std::vector<DockerTarget> targets) {
  DockerSnapshotSummary summary;
  // Sorted before counting. Only releasable targets add to releasable_bytes, while every target
  // adds to its kind's count.
  sort_docker_targets(targets);
  for (const auto& target : targets) {
    if (target.releasable) {
      summary.releasable_bytes = saturating_add(summary.releasable_bytes, target.size_bytes);
    }
    switch (target.kind) {
      case DockerResourceKind::Image: ++summary.image_count; break;
      case DockerResourceKind::Container: ++summary.container_count; break;
      case DockerResourceKind::Volume: ++summary.volume_count; break;
    }
  }
  summary.targets = std::move(targets);
  return summary;
}

Json prepare_reply_to_json(const PrepareReply& reply) {
  Json out = Json::object();
  out["operation_id"] = reply.operation_id;
  out["kind"] = reply.kind;
  out["expires_at_ms"] = reply.expires_at_ms;
  out["item_count"] = reply.item_count;
  out["estimated_bytes"] = reply.estimated_bytes;
  out["summary_key"] = reply.summary_key;
  // summary_params is always written, even when empty.
  out["summary_params"] = text_pairs_to_json(reply.summary_params);
  return out;
}

Result<const SnapshotEntry*> fetch_live_snapshot(SnapshotRegistry& registry, std::string_view id,
                                                 SnapshotKind kind) {
  // Thin pass-through to the registry's liveness lookup.
  return registry.live_snapshot(id, kind);
}

Result<PrepareReply> register_operation(SnapshotRegistry& registry,
                                        std::vector<std::string> snapshot_ids, std::string owner,
                                        OperationPlan plan) {
  // An empty owner is refused before any summary is computed or anything is stored.
  if (owner.empty()) {
    return std::unexpected(user_error_new(codes::kOperationOwnerEmpty, "操作所有者不能为空"));
  }
  // The summary is computed before the plan is moved into the registry.
  auto summary = std::visit(SummaryOf{}, static_cast<const OperationPlan::variant&>(plan));
  const auto kind = operation_kind_of(plan);
  // The registry keeps the plan as shared const, along with the snapshot ids it depends on, and
  // returns the id and expiry used in the reply.
  auto stored = TRY(registry.add_operation(std::move(owner), std::move(snapshot_ids),
                                           std::make_shared<const OperationPlan>(std::move(plan))));
  return PrepareReply{std::move(stored.id),    std::string(operation_kind_name(kind)),
                      stored.expires_at_ms,    summary.item_count,
                      summary.estimated_bytes, std::move(summary.key),
                      std::move(summary.params)};
}

Result<PrepareReply> plan_operation(SnapshotRegistry& registry, std::string owner,
                                    PrepareOperationRequest request) {
  // The last branch takes every alternative not matched above and passes it to plan_docker.
  return std::visit(
      [&](auto&& variant) -> Result<PrepareReply> {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, CacheRequest>) {
          return plan_cache(registry, owner, std::move(variant));
        } else if constexpr (std::is_same_v<T, ProcessRequest>) {
          return plan_process(registry, owner, std::move(variant));
        } else if constexpr (std::is_same_v<T, AppTerminateRequest>) {
          return plan_app_terminate(registry, owner, std::move(variant));
        } else if constexpr (std::is_same_v<T, AppGracefulQuitRequest>) {
          return plan_app_graceful_quit(registry, owner, std::move(variant));
        } else if constexpr (std::is_same_v<T, UninstallRequest>) {
          return plan_uninstall(registry, owner, std::move(variant));
        } else {
          return plan_docker(registry, owner, std::move(variant));
        }
      },
      std::move(request));
}

Result<Json> prepare_operation_reply(Guarded<SnapshotRegistry>& registry, std::string owner,
                                     PrepareOperationRequest request) {
  // The lock is held across both planning and registration, so the snapshots cannot change in
  // between.
  auto guard = TRY(registry.lock());
  auto reply = TRY(plan_operation(*guard, std::move(owner), std::move(request)));
  return prepare_reply_to_json(reply);
}

// Picks the largest unit whose threshold fits, with one decimal: 1536 gives "1.5 KB", 5 MiB gives
// "5.0 MB" and 1023 gives "1023 B".
std::string format_summary_size(std::uint64_t bytes) {
  struct Unit {
    std::string_view name;
    std::uint64_t threshold;
  };
  static constexpr std::array<Unit, 4> kSizeUnits = {{{"TB", std::uint64_t{1} << 40},
                                                      {"GB", std::uint64_t{1} << 30},
                                                      {"MB", std::uint64_t{1} << 20},
                                                      {"KB", std::uint64_t{1} << 10}}};
  for (const auto& unit : kSizeUnits) {
    if (unit.threshold <= bytes) {
      return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit.threshold),
                         unit.name);
    }
  }
  return fmt::format("{} B", bytes);
}

}  // namespace tidora

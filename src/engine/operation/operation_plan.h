// What a prepared operation will do once executed: the kind, the resolved plan per kind, and the
// summary the planner answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_fwd.h"
#include "engine/apps/app_types.h"
#include "engine/cache/cache_types.h"
#include "engine/docker/docker_types.h"
#include "engine/operation/operation_request.h"
#include "engine/operation/operation_types.h"
#include "engine/process/termination_plan.h"
#include "engine/text_params.h"

namespace tidora {

// Names an operation in replies and in the history.
enum class OperationKind : std::uint8_t {
  Cache = 0,
  Process = 1,
  AppTerminate = 2,
  AppGracefulQuit = 3,
  Uninstall = 4,
  Docker = 5,
};

// "cache", "process", "app_terminate", "app_graceful_quit", "uninstall", "docker".
std::string_view operation_kind_name(OperationKind kind);

struct CachePlan {
  std::vector<CacheItem> items;  // copies of the selected snapshot items, in key order
};

struct AppGracefulQuitPlan {
  std::vector<AppTerminationEntry> apps;  // in key order
};

// One application to uninstall with the leftovers chosen for it.
struct UninstallEntry {
  std::string app_key;  // its key in the installed-applications snapshot
  InstalledAppEntry app;
  std::vector<ResidueSnapshotEntry> residues;  // in residue-key order
};

struct UninstallPlan {
  std::vector<UninstallEntry> apps;  // in app-key order
  bool quit_running = false;
};

// The whole Docker snapshot at planning time, so that a prune can tell whether it would act on
// the inventory the user saw.
struct DockerSnapshotSummary {
  std::vector<DockerTarget> targets;  // sorted by kind, id, name
  std::uint64_t releasable_bytes = 0;  // saturating sum over releasable targets
  std::uint64_t image_count = 0;
  std::uint64_t container_count = 0;
  std::uint64_t volume_count = 0;
  friend bool operator==(const DockerSnapshotSummary&, const DockerSnapshotSummary&) = default;
};

// Sorts the targets and counts them.
DockerSnapshotSummary docker_snapshot_summary(std::vector<DockerTarget> targets);

struct DockerPlan {
  std::vector<DockerTarget> targets;  // in key order; empty for a prune
  DockerSnapshotSummary snapshot;
  DockerAction action = DockerAction::RemoveImage;
};

// One alternative per OperationKind, in the same order.
struct OperationPlan
    : std::variant<CachePlan, ProcessPlan, AppTerminatePlan, AppGracefulQuitPlan, UninstallPlan,
                   DockerPlan> {
  using variant::variant;
};

OperationKind operation_kind_of(const OperationPlan& plan);

// The planner's answer, shown in the confirmation dialog.
struct PrepareReply {
  std::string operation_id;
  std::string kind;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t item_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::string summary_key;
  TextParams summary_params;
};

// {"operation_id", "kind", "expires_at_ms", "item_count", "estimated_bytes", "summary_key",
// "summary_params": [[name, value], ...]}; summary_params is present even when empty.
Json prepare_reply_to_json(const PrepareReply& reply);

}  // namespace tidora

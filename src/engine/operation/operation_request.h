// What the page (or the command line) asks to do: snapshot ids, selection keys and an action.
// The page names no path, process or Docker object directly; the planner resolves the keys.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_fwd.h"
#include "engine/docker/docker_types.h"
#include "engine/process/process_types.h"

namespace tidora {

// The wire names: "graceful", "force"; "remove_image", "remove_container", "remove_volume",
// "prune".
std::string_view termination_mode_name(TerminationMode mode);
std::string_view docker_action_name(DockerAction action);

struct CacheRequest {
  std::string snapshot_id;
  std::vector<std::string> item_keys;
  friend bool operator==(const CacheRequest&, const CacheRequest&) = default;
};

struct ProcessRequest {
  std::string snapshot_id;
  std::vector<std::string> process_keys;
  TerminationMode mode = TerminationMode::Graceful;
  friend bool operator==(const ProcessRequest&, const ProcessRequest&) = default;
};

struct AppTerminateRequest {
  std::string snapshot_id;
  std::vector<std::string> app_keys;
  TerminationMode mode = TerminationMode::Graceful;
  friend bool operator==(const AppTerminateRequest&, const AppTerminateRequest&) = default;
};

struct AppGracefulQuitRequest {
  std::string snapshot_id;
  std::vector<std::string> app_keys;
  friend bool operator==(const AppGracefulQuitRequest&, const AppGracefulQuitRequest&) = default;
};

struct UninstallRequest {
  std::string app_snapshot_id;
  std::string residue_snapshot_id;
  std::vector<std::string> app_keys;
  std::vector<std::string> residue_keys;
  bool quit_running = false;
  friend bool operator==(const UninstallRequest&, const UninstallRequest&) = default;
};

struct DockerRequest {
  std::string snapshot_id;
  DockerAction action = DockerAction::RemoveImage;
  std::vector<std::string> target_keys;
  friend bool operator==(const DockerRequest&, const DockerRequest&) = default;
};

// Tagged by "type" on the wire: "cache", "process", "app_terminate", "app_graceful_quit",
// "uninstall", "docker" (the alternatives in this order).
using PrepareOperationRequest = std::variant<CacheRequest, ProcessRequest, AppTerminateRequest,
                                             AppGracefulQuitRequest, UninstallRequest, DockerRequest>;

// Reads the "request" argument of prepare_operation. Strict: the tag may stand anywhere, every
// field is required with its exact JSON type, unknown and repeated members are refused, and
// nothing is converted. A failure is the reader's plain text ("missing field `mode`", ...),
// which the command table wraps in its invalid-argument rejection.
std::expected<PrepareOperationRequest, std::string> read_prepare_operation_request(const Json& value);

}  // namespace tidora

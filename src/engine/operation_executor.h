// Carrying out a taken operation: the re-checks against the live system, then the action.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"
#include "engine/docker.h"
#include "engine/execution_result.h"
#include "platform/volume_stats.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kDockerNotRunning{"docker_not_running"};
inline constexpr ErrorCode kNoDockerTargets{"no_docker_targets"};
}  // namespace codes

// What the executor consults; tests replace parts. Empty members take the real one.
struct ExecutorEnv {
  DockerTool docker;
  std::function<std::optional<VolumeStats>()> volume;  // free space of the home volume
};

// Removes the planned resources one at a time after re-checking them against a fresh
// inventory. A failed removal is recorded in the result and the others go on.
Result<DockerResult> execute_docker_removal(DockerAction action, const std::vector<DockerTarget>& targets,
                                            const ExecutorEnv& env = {});

}  // namespace tidora

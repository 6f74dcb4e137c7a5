// Re-checks of planned targets against the live system, right before the executor acts.
#pragma once

#include <vector>

#include "core/error.h"
#include "engine/docker_types.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kDockerResourceGone{"docker_resource_gone"};
inline constexpr ErrorCode kDockerIdReused{"docker_id_reused"};
inline constexpr ErrorCode kDockerReferencedChanged{"docker_referenced_changed"};
}  // namespace codes

// Every planned target must still exist in the fresh inventory under its kind, id and name, with
// the same referenced flag. Several tags of one image share an id, so a target is matched by
// all three; "docker_id_reused" means the id is still there but under no row of that name.
// Sizes and the releasable flag may change meanwhile.
Status recheck_docker_targets(const std::vector<DockerTarget>& planned, const DockerInventory& fresh);

}  // namespace tidora

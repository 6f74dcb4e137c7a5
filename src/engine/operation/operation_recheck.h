// Re-checks of planned targets against the live system, right before the executor acts.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "engine/docker/docker_types.h"
#include "engine/operation/operation_plan.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kDockerResourceGone{"docker_resource_gone"};
inline constexpr ErrorCode kDockerIdReused{"docker_id_reused"};
inline constexpr ErrorCode kDockerReferencedChanged{"docker_referenced_changed"};
inline constexpr ErrorCode kAppGone{"app_gone"};
inline constexpr ErrorCode kAppBundleIdChanged{"app_bundle_id_changed"};
inline constexpr ErrorCode kAppNameChanged{"app_name_changed"};
}  // namespace codes

// Every planned target must still exist in the fresh inventory under its kind, id and name, with
// the same referenced flag. Several tags of one image share an id, so a target is matched by
// all three; "docker_id_reused" means the id is still there but under no row of that name.
// Sizes and the releasable flag may change meanwhile.
Status recheck_docker_targets(const std::vector<DockerTarget>& planned, const DockerInventory& fresh);

// An application bundle as planned or as it is on disk now.
struct AppIdentity {
  std::string bundle_path;
  std::string name;
  std::string bundle_id;
};

// The live identity with the planned bundle path must carry the planned bundle id and name.
Status recheck_app(const AppIdentity& planned, const std::vector<AppIdentity>& live);

// Each bundle's identity as it is on disk now, in order; paths that are no application bundle
// any more are left out.
std::vector<AppIdentity> load_live_app_identities(const std::vector<std::string>& bundle_paths);

AppIdentity app_identity_of(const AppTerminationEntry& app);
AppIdentity app_identity_of(const InstalledAppEntry& app);

// One leftover path as it is now.
struct ResidueProbe {
  std::string canonical;  // all links resolved, or the path unchanged when that fails
  bool exists = false;    // its own metadata is readable (a final link is not followed)
};

// One probe per path, in order.
std::vector<ResidueProbe> probe_residue_paths(const std::vector<std::string>& paths);

// Every application, then each of its leftovers: it belongs to the entry, appears once, lies in
// the application's scope, still exists and is recorded under its canonical path. `probes` hold
// one probe per leftover of all entries, in plan order. The first failure decides.
Status recheck_uninstall_targets(const std::vector<UninstallEntry>& entries, const std::vector<AppIdentity>& live,
                                 const std::vector<ResidueProbe>& probes);

}  // namespace tidora

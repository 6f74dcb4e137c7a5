/*
 * Re-validates a prepared plan against the system as it is now: Docker targets against a fresh
 * inventory, applications against identities read from disk, and uninstall leftovers against
 * per-path probes. Each check walks the plan in order and returns the first mismatch as a user
 * error that asks for a rescan, or an empty success. Disk access is kept apart from comparison:
 * load_live_app_identities and probe_residue_paths read the disk, while recheck_app and
 * recheck_uninstall_targets only compare. The probes must therefore be taken for the same
 * leftovers, in the same order, as the entries hold them.
 */
#include "engine/operation/operation_recheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <string_view>

#include "engine/docker/docker.h"
#include "engine/apps/residue_scan.h"
#include "engine/apps/trash.h"

namespace tidora {

namespace {

// Gives the label used in both the error text and the "kind" param; the return after the switch
// handles a value outside the three enumerators and yields the image label.
std::string_view docker_kind_label(DockerResourceKind kind) {
  switch (kind) {
    case DockerResourceKind::Image: return "镜像";
    case DockerResourceKind::Container: return "容器";
    case DockerResourceKind::Volume: return "卷";
  }
  return "镜像";
}

}  // namespace

Status recheck_docker_targets(const std::vector<DockerTarget>& planned, const DockerInventory& fresh) {
  // The live list is built once, and every planned target is then searched across all of it.
  const std::vector<DockerTarget> live = docker_targets_from_inventory(fresh);
  for (const DockerTarget& target : planned) {
    const std::string label(docker_kind_label(target.kind));
    // same_id ignores the name, so it can tell a vanished tag from a vanished resource: a planned
    // image "app:2.0" whose id is still carried by "app:1.0" finds no full match but does find an
    // id match, which gives kDockerIdReused.
    const auto same_id = [&](const DockerTarget& t) { return t.kind == target.kind && t.id == target.id; };
    const auto match = std::ranges::find_if(live, [&](const DockerTarget& t) { return same_id(t) && t.name == target.name; });
    // Kind is part of same_id, so an id that now belongs to a resource of another kind counts as
    // gone, not reused.
    if (match == live.end()) {
      if (std::ranges::any_of(live, same_id)) {
        return std::unexpected(UserError{codes::kDockerIdReused,
                                         fmt::format("Docker {} ID {} 已被其他资源占用，请重新扫描", label, target.id),
                                         {{"kind", label}, {"id", target.id}}});
      }
      return std::unexpected(UserError{codes::kDockerResourceGone,
                                       fmt::format("Docker {} {} 已不存在，请重新扫描", label, target.name),
                                       {{"kind", label}, {"name", target.name}}});
    }
    // Only the first failing target is reported; later targets are not examined.
    if (match->referenced != target.referenced) {
      return std::unexpected(UserError{codes::kDockerReferencedChanged,
                                       fmt::format("Docker {} {} 引用状态已变化，请重新扫描", label, target.name),
                                       {{"kind", label}, {"name", target.name}}});
    }
  }
  return {};
}

Status recheck_app(const AppIdentity& planned, const std::vector<AppIdentity>& live) {
  // The message is always built from the planned name, never the live one, so the user sees the
  // name they chose; fmt::runtime is needed because the format text is a runtime string_view.
  const auto fail = [&](ErrorCode code, std::string_view text) {
    return std::unexpected(user_error_with_param(code, fmt::format(fmt::runtime(text), planned.name), "app", planned.name));
  };
  // The lookup uses the bundle path alone, and the bundle id is compared before the name, so a
  // bundle whose id and name both changed reports the id change.
  const auto found = std::ranges::find(live, planned.bundle_path, &AppIdentity::bundle_path);
  if (found == live.end()) return fail(codes::kAppGone, "应用 {} 已不存在，请重新扫描");
  if (found->bundle_id != planned.bundle_id) return fail(codes::kAppBundleIdChanged, "应用 {} 的 bundle ID 已变化，请重新扫描");
  if (found->name != planned.name) return fail(codes::kAppNameChanged, "应用 {} 的名称已变化，请重新扫描");
  return {};
}

std::vector<AppIdentity> load_live_app_identities(const std::vector<std::string>& bundle_paths) {
  std::vector<AppIdentity> live;
  for (const std::string& path : bundle_paths) {
    // A path whose identity can no longer be read is dropped, so recheck_app later reports that
    // app as gone.
    if (auto entry = read_app_identity(path)) live.push_back(app_identity_of(*entry));
  }
  return live;
}

AppIdentity app_identity_of(const AppTerminationEntry& app) { return {app.bundle_path, app.name, app.bundle_id}; }
AppIdentity app_identity_of(const InstalledAppEntry& app) { return {app.bundle_path, app.name, app.bundle_id}; }

std::vector<ResidueProbe> probe_residue_paths(const std::vector<std::string>& paths) {
  std::vector<ResidueProbe> probes;
  probes.reserve(paths.size());
  for (const std::string& path : paths) {
    std::error_code ec;
    // symlink_status does not follow a final link, so a dangling link still counts as existing;
    // any error other than not-found also makes the path count as missing, through the !ec test.
    const bool exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
    std::error_code canon_ec;
    // canonical resolves every link and fails when the target is missing, as with a dangling link;
    // in that case the path is kept exactly as given.
    auto canonical = std::filesystem::canonical(path, canon_ec);
    probes.push_back({canon_ec ? path : canonical.string(), exists});
  }
  return probes;
}

Status recheck_uninstall_targets(const std::vector<UninstallEntry>& entries, const std::vector<AppIdentity>& live,
                                 const std::vector<ResidueProbe>& probes) {
  // The probe cursor runs across all entries and is never reset per entry, so `probes` must be the
  // flattened list of every entry's leftovers in plan order.
  std::size_t probe = 0;
  for (const UninstallEntry& entry : entries) {
    TRY_VOID(recheck_app(app_identity_of(entry.app), live));
    const ResidueScope scope = build_residue_scope(entry.app.bundle_id);
    // seen is local to one entry, so the same path listed under two different entries is not
    // caught here.
    std::unordered_set<std::string> seen;
    for (const ResidueSnapshotEntry& residue : entry.residues) {
      if (residue.app_key != entry.app_key) {
        return std::unexpected(residue_error(codes::kResidueNotInApp, "不属于该应用", residue.path));
      }
      if (!seen.insert(residue.path).second) {
        return std::unexpected(residue_error(codes::kResiduePathDuplicated, "", residue.path));
      }
      TRY_VOID(check_residue_in_scope(residue.path, scope));
      // A probe is consumed only after the ownership, duplicate and scope checks pass; any earlier
      // failure returns at once, so the cursor never falls out of step.
      const std::size_t at = probe++;
      // Running out of probes is treated the same as the path being gone.
      if (at >= probes.size() || !probes[at].exists) {
        return std::unexpected(residue_error(codes::kResidueGone, "已不存在", residue.path));
      }
      // A pinned leftover is compared by its exact bytes; the shown text may have lost some.
      if (probes[at].canonical != (residue.pin ? residue.pin->full() : residue.path)) {
        return std::unexpected(residue_error(codes::kResiduePathChanged, "路径已变化", residue.path));
      }
    }
  }
  return {};
}

}  // namespace tidora

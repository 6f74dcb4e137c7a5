/*
 * Compares each planned Docker target with the targets built from a fresh inventory. The first
 * mismatch comes back as a user error whose message and details carry the kind label and either
 * the id or the name. docker_kind_label supplies the kind word used in those messages.
 */
#include "engine/operation_recheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "engine/docker.h"

namespace tidora {

namespace {

std::string_view docker_kind_label(DockerResourceKind kind) {
  switch (kind) {
    case DockerResourceKind::Image: return "镜像";
    case DockerResourceKind::Container: return "容器";
    case DockerResourceKind::Volume: return "卷";
  }
  // Reached only for a value outside the three enumerators, which then reads as an image.
  return "镜像";
}

}  // namespace

Status recheck_docker_targets(const std::vector<DockerTarget>& planned, const DockerInventory& fresh) {
  const std::vector<DockerTarget> live = docker_targets_from_inventory(fresh);
  // Returns at the first failing target, so the order of `planned` decides which error the caller
  // sees.
  for (const DockerTarget& target : planned) {
    const std::string label(docker_kind_label(target.kind));
    // Kind and id only. A miss on the full match that still finds this means the id now belongs to
    // another row, not that it was removed.
    const auto same_id = [&](const DockerTarget& t) { return t.kind == target.kind && t.id == target.id; };
    const auto match = std::ranges::find_if(live, [&](const DockerTarget& t) { return same_id(t) && t.name == target.name; });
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
    if (match->referenced != target.referenced) {
      return std::unexpected(UserError{codes::kDockerReferencedChanged,
                                       fmt::format("Docker {} {} 引用状态已变化，请重新扫描", label, target.name),
                                       {{"kind", label}, {"name", target.name}}});
    }
  }
  return {};
}

}  // namespace tidora

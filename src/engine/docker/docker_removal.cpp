// The Docker steps that change something. The executor re-checks every target against a fresh
// inventory before calling them; they check nothing beyond the action.
#include <algorithm>
#include <tuple>

#include "engine/docker/docker.h"

namespace tidora {

std::string docker_image_reference(const DockerTarget& target) {
  // A tag never contains ":", so the last one separates repository and tag (a registry port
  // may sit in the repository).
  const auto colon = target.name.rfind(':');
  if (colon == std::string::npos) return target.id;
  const std::string_view repository = std::string_view(target.name).substr(0, colon);
  const std::string_view tag = std::string_view(target.name).substr(colon + 1);
  if (repository.empty() || tag.empty() || repository == "<none>" || tag == "<none>") return target.id;
  // By id, docker would drop every tag of the image, not just the row the user chose.
  return target.name;
}

Status remove_docker_resource(DockerAction action, const DockerTarget& target, const DockerTool& tool) {
  std::vector<std::string> args;
  switch (action) {
    // Never forced: with -f docker takes the last tag off an image that a container uses and
    // reports success while the image stays, untagged.
    case DockerAction::RemoveImage: args = {"image", "rm", docker_image_reference(target)}; break;
    case DockerAction::RemoveContainer: args = {"rm", "-f", target.id}; break;
    case DockerAction::RemoveVolume: args = {"volume", "rm", "-f", target.id}; break;
    case DockerAction::Prune:
      return std::unexpected(user_error_new(codes::kDockerPruneRejectsTarget, "Docker prune 不接受资源目标"));
  }
  TRY(run_docker(args, tool, DockerCall::Removal));
  return {};
}

Result<std::string> docker_system_prune(const DockerTool& tool) {
  return run_docker({"system", "prune", "-f", "--volumes"}, tool, DockerCall::Prune);
}

void sort_docker_targets(std::vector<DockerTarget>& targets) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(targets.begin(), targets.end(), [](const DockerTarget& a, const DockerTarget& b) {
    return std::tie(a.kind, a.id, a.name) < std::tie(b.kind, b.id, b.name);
  });
}

}  // namespace tidora

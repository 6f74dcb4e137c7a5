/*
 * Re-reads the Docker inventory, then refuses the whole batch when the daemon is down, the target
 * list is empty or any target fails its re-check. Only after that does it remove targets one by
 * one, reading free space before and after to report what was reclaimed.
 */
#include "engine/operation_executor.h"

#include "engine/cache_cleaner.h"
#include "engine/operation_recheck.h"

namespace tidora {

namespace {

// A reader set in the environment wins; an empty std::function falls back to volume_stats.
std::optional<VolumeStats> read_volume(const ExecutorEnv& env) { return env.volume ? env.volume() : volume_stats(); }

UserError docker_not_running_error() {
  return user_error_new(codes::kDockerNotRunning, "Docker 未运行，无法执行操作，请先启动 Docker");
}

}  // namespace

Result<DockerResult> execute_docker_removal(DockerAction action, const std::vector<DockerTarget>& targets,
                                            const ExecutorEnv& env) {
  const DockerInventory fresh = collect_docker_inventory(env.docker);
  if (!fresh.daemon_running) return std::unexpected(docker_not_running_error());
  if (targets.empty()) return std::unexpected(user_error_new(codes::kNoDockerTargets, "没有可删除的 Docker 资源"));
  TRY_VOID(recheck_docker_targets(targets, fresh));

  // Read only after every refusal point has passed, so a refused call never touches the volume.
  const auto before = read_volume(env);
  DockerResult result;
  result.action = std::string(docker_action_label(action));
  for (const DockerTarget& target : targets) {
    if (auto removed = remove_docker_resource(action, target, env.docker)) {
      result.succeeded.push_back(target.name);
    } else {
      result.failed.emplace_back(target.name, removed.error().message);
    }
  }
  result.reclaimed_bytes = measured_reclaim(before, read_volume(env));
  return result;
}

}  // namespace tidora

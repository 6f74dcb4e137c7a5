// Docker: running the docker client, reading the inventory, removing resources and pruning.
// The cache scan's Docker stages run docker their own way and parse sizes with their own
// parser; nothing here is shared with them.
//
// Every call here runs a child and waits for it: callers on the async runtime run them on the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "engine/docker/docker_types.h"

namespace tidora {

class ChildRunner;

namespace codes {
inline constexpr ErrorCode kDockerCliFailed{"docker_cli_failed"};
inline constexpr ErrorCode kDockerPruneRejectsTarget{"docker_prune_rejects_target"};
inline constexpr ErrorCode kDockerNotAnswering{"docker_not_answering"};
}  // namespace codes

// How long a docker call may take before Docker counts as not answering. A daemon that is
// stopped refuses at once; one that hangs (paused, stuck on a disk) would otherwise hold the
// scan and the panel for ever. Removals and prunes do real work, so they get longer.
inline constexpr std::chrono::milliseconds kDockerListingLimit{20000};
inline constexpr std::chrono::milliseconds kDockerRemovalLimit{120000};
inline constexpr std::chrono::milliseconds kDockerPruneLimit{600000};

// What a docker call does, which chooses its time limit.
enum class DockerCall : std::uint8_t { Listing, Removal, Prune };

// How docker children are started. The defaults are the product's; tests replace the folders
// so that only a fake client can ever be reached, and shorten the limits.
struct DockerTool {
  ChildRunner* runner = nullptr;  // none: the posix_spawn runner
  // Folders searched before the inherited PATH; none: docker_tool_folders of the user's home.
  std::optional<std::vector<std::string>> folders;
  std::chrono::milliseconds listing_limit = kDockerListingLimit;
  std::chrono::milliseconds removal_limit = kDockerRemovalLimit;
  std::chrono::milliseconds prune_limit = kDockerPruneLimit;
};

// "docker_not_answering": docker gave no answer within `limit`; param "seconds".
UserError docker_not_answering_error(std::chrono::milliseconds limit);

// The usual install folders of the docker client, in search order.
std::vector<std::string> docker_tool_folders(std::string_view home);

// The child's PATH: the folders, then the inherited PATH. An empty inherited PATH adds no
// empty entry, which would mean the current folder.
std::string docker_child_path(const std::vector<std::string>& folders, std::string_view inherited_path);

// Runs docker with `args` (no shell) and returns its standard output, invalid UTF-8 replaced.
// "docker_cli_failed" with "启动 docker 失败: …" when it cannot start, or with its trimmed
// standard error when it exits unsuccessfully; param "reason" either way.
// "docker_not_answering" when it has not ended within the call's time limit (it is killed).
Result<std::string> run_docker(const std::vector<std::string>& args, const DockerTool& tool = {},
                               DockerCall call = DockerCall::Listing);

// docker is on our own PATH and `docker info` names a server version in time.
bool docker_daemon_running(const DockerTool& tool = {});

// The bytes of one upper-cased size unit as docker means it: decimal B, K/KB … P/PB (docker
// prints kB = 1000), binary KIB … PIB. None for any other unit.
std::optional<std::uint64_t> docker_size_unit(std::string_view unit);

// A size text as docker means it: decimal units as docker prints them ("15.3kB" is 15300,
// "1.5GB" 1500000000), binary ones when written so ("512MiB"). Unreadable numbers count as 0
// and unknown units as factor 1. Saturates.
std::uint64_t parse_docker_size(std::string_view text);

// The raw outputs of the listing steps; none for a step that failed or did not run.
struct DockerListings {
  std::optional<std::string> images;       // images -a --no-trunc
  std::optional<std::string> dangling;     // images --quiet --filter dangling=true: full ids
  std::optional<std::string> image_refs;   // ps -a {{.Image}}
  std::optional<std::string> containers;   // ps -a --size
  std::optional<std::string> volumes;      // volume ls
  std::optional<std::string> mounts;       // ps -a --no-trunc {{.Mounts}}
  std::optional<std::string> builder;      // builder du
  std::optional<std::string> system_df;    // system df {{.Type}}|{{.Size}}|{{.Reclaimable}}
  std::optional<std::string> disk_usage;   // system df -v {{json .}}
};

// The inventory of a running daemon from its listings.
DockerInventory docker_inventory_from_listings(const DockerListings& listings);

// Reads the inventory; a failing step leaves its part empty, a stopped daemon gives an empty
// inventory. Fails only with "docker_not_answering", at the first call that timed out (no
// further call is made).
Result<DockerInventory> collect_docker_inventory(const DockerTool& tool = {});

DockerInventory docker_reclaimable_totals(bool daemon_running, std::vector<DockerImage> images,
                                          std::vector<DockerContainer> containers,
                                          std::vector<DockerVolume> volumes, std::uint64_t builder_total,
                                          std::uint64_t builder_reclaimable);

// Every image, then every container, then every volume, in inventory order.
std::vector<DockerTarget> docker_targets_from_inventory(const DockerInventory& inventory);

Json docker_inventory_to_json(const DockerInventory& inventory);

// What `docker image rm` is given for an image target: "repository:tag" when both are real,
// so that the image's other tags stay; the id for "<none>" rows (a digest-only row is no valid
// reference).
std::string docker_image_reference(const DockerTarget& target);

// Removes one resource. An image row loses exactly its own tag, never by force: the last tag
// of an image that a container uses stays, and docker's refusal is the error. Prune takes no
// target: "docker_prune_rejects_target", nothing runs.
Status remove_docker_resource(DockerAction action, const DockerTarget& target, const DockerTool& tool = {});

// docker system prune -f --volumes; its standard output, untrimmed.
Result<std::string> docker_system_prune(const DockerTool& tool = {});

// Stable; by kind, then id, then name, texts compared byte by byte.
void sort_docker_targets(std::vector<DockerTarget>& targets);

}  // namespace tidora

// The Docker stages of the cache scan: what the docker client says it could give back. They
// run docker their own way and read sizes with their own parser; the inventory's runner and
// parser (engine/docker.h) read other formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/cache/cache_scanners.h"
#include "engine/cache/cache_types.h"
#include "platform/child_runner.h"

namespace tidora {

// The docker client that find_cache_tool finds (searching env.fallback_dirs), with PATH set to
// the fallback folders and then the inherited PATH (dropped when it is not UTF-8). None when
// no client is found. Each invocation takes a fresh command.
std::optional<ChildCommand> docker_scan_command(const CacheScanEnv& env);

// The first number followed by a size unit, read as docker means it: decimal B, K/KB, M/MB,
// G/GB, T/TB, PB (any case), binary KiB … PiB; e.g. "1.5GB (25%)" → 1500000000. None when no
// number has such a unit ("1.2XB"). The fraction of a byte is dropped; values beyond 64 bits
// saturate.
std::optional<std::uint64_t> parse_docker_scan_size(std::string_view text);

// Age in days of docker's "CreatedSince" text ("3 months ago" → 90); 0 for ages under a day
// and for what does not read.
std::uint64_t docker_created_age_days(std::string_view created);

// Reclaimable images, build cache, stopped containers and unreferenced volumes, in that order;
// nothing when docker is missing or its daemon does not answer.
std::vector<CacheItem> scan_docker_reclaimable(const CacheScanEnv& env);

// One item for the images no container uses that were created 90 days ago or earlier.
std::vector<CacheItem> scan_docker_stale_images(const CacheScanEnv& env);

}  // namespace tidora

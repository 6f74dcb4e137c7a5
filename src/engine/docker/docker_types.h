// The Docker inventory the page shows, and the flat record of one removable resource that the
// Docker snapshot keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidora {

struct DockerImage {
  std::string id;          // without every leading "sha256:", cut to 12 characters
  std::string repository;  // "<none>" for an untagged image
  std::string tag;
  std::uint64_t size_bytes = 0;
  std::string created;     // as docker printed it
  bool dangling = false;   // untagged and nothing builds on it: what docker calls dangling
  bool in_use = false;     // some container references it
  std::string selection_key;
  // What removing it frees: the layers no other image shares, as docker counts them. None
  // when docker did not say; the size then stands in. Not sent to the page.
  std::optional<std::uint64_t> unique_bytes;
  friend bool operator==(const DockerImage&, const DockerImage&) = default;
};

struct DockerContainer {
  std::string id;  // first 12 characters
  std::string name;
  std::string image;
  std::string status;
  bool running = false;
  std::uint64_t size_bytes = 0;  // writable layer only
  std::string created;
  std::string selection_key;
  friend bool operator==(const DockerContainer&, const DockerContainer&) = default;
};

struct DockerVolume {
  std::string name;
  std::string driver;
  std::uint64_t size_bytes = 0;  // volume sizes are not read
  bool in_use = false;           // mounted by some container
  std::string selection_key;
  friend bool operator==(const DockerVolume&, const DockerVolume&) = default;
};

struct DockerBuilderUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  friend bool operator==(const DockerBuilderUsage&, const DockerBuilderUsage&) = default;
};

struct DockerInventory {
  bool daemon_running = false;
  std::vector<DockerImage> images;
  std::vector<DockerContainer> containers;
  std::vector<DockerVolume> volumes;
  DockerBuilderUsage builder;
  // Builder reclaimable + dangling images (each layer once) + stopped containers + unused
  // volumes (saturating).
  std::uint64_t reclaimable_bytes = 0;
  friend bool operator==(const DockerInventory&, const DockerInventory&) = default;
};

// What to do to Docker. Wire names: "remove_image", "remove_container", "remove_volume",
// "prune".
enum class DockerAction : std::uint8_t { RemoveImage = 0, RemoveContainer = 1, RemoveVolume = 2, Prune = 3 };

// Also the sort order of targets.
enum class DockerResourceKind : std::uint8_t { Image, Container, Volume };

// Never sent to the page.
struct DockerTarget {
  DockerResourceKind kind = DockerResourceKind::Image;
  std::string id;    // image or container id (12 characters), or the volume name
  std::string name;  // "repository:tag", container name, or volume name
  std::uint64_t size_bytes = 0;  // for a dangling image, what removing it frees
  bool referenced = false;  // image in use, container running, volume in use
  bool releasable = false;  // image dangling, container stopped, volume unused
  friend bool operator==(const DockerTarget&, const DockerTarget&) = default;
};

}  // namespace tidora

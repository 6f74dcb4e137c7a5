// The flat record of one removable Docker resource, as the Docker snapshot keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace tidora {

// Also the sort order of targets.
enum class DockerResourceKind : std::uint8_t { Image, Container, Volume };

// Never sent to the page.
struct DockerTarget {
  DockerResourceKind kind = DockerResourceKind::Image;
  std::string id;    // image or container id (12 characters), or the volume name
  std::string name;  // "repository:tag", container name, or volume name
  std::uint64_t size_bytes = 0;
  bool referenced = false;  // image in use, container running, volume in use
  bool releasable = false;  // image dangling, container stopped, volume unused
};

}  // namespace tidora

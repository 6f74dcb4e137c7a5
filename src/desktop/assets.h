// The embedded page: every file of the page's build output, stored Brotli-compressed in the
// program and served decompressed with its content type.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// One stored file, as the build's embedding step writes it.
struct EmbeddedFile {
  std::string_view path;                   // "/index.html", "/assets/..."
  std::span<const unsigned char> brotli;   // the compressed bytes
  std::size_t size = 0;                    // the file's own size
};

// The files of this build's page (generated source).
std::span<const EmbeddedFile> embedded_page_files();

// The content type served for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

struct Asset {
  std::string mime_type;
  std::string bytes;
};

class AssetStore {
 public:
  explicit AssetStore(std::span<const EmbeddedFile> files) : files_(files) {}
  // The store of this build's page.
  static const AssetStore& embedded();

  // The file at `path`, decompressed; "/" and "" name "/index.html". None for an unknown path
  // or stored bytes that do not decompress to the recorded size.
  std::optional<Asset> get(std::string_view path) const;
  std::vector<std::string_view> paths() const;
  // The compressed bytes of all files together.
  std::size_t stored_size() const;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace tidora

/*
 * Serves the page files embedded in the program. A static table maps file extensions to content
 * types. The store looks a path up among the generated file records, decompresses its Brotli bytes
 * into a buffer of the recorded size and pairs them with that type. The store only views the
 * generated table, and the embedded store is built once, on first use.
 */
#include "desktop/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tidora {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [ext, type] : kTypes) {
    // A name must be longer than the extension: "x.png" (5 > 4) is image/png, while a bare ".js"
    // falls through to application/octet-stream.
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

const AssetStore& AssetStore::embedded() {
  static const AssetStore store(embedded_page_files());
  return store;
}

std::optional<Asset> AssetStore::get(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  const auto it = std::find_if(files_.begin(), files_.end(),
                               [&](const EmbeddedFile& f) { return f.path == path; });
  if (it == files_.end()) return std::nullopt;
  // The buffer has exactly the recorded size, so a stream that would decode to more fails, and one
  // that decodes to less leaves decoded short; both give none.
  Asset asset{std::string(mime_type_for(path)), std::string(it->size, '\0')};
  std::size_t decoded = asset.bytes.size();
  const auto result = BrotliDecoderDecompress(
      it->brotli.size(), it->brotli.data(), &decoded,
      reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size) return std::nullopt;
  return asset;
}

std::vector<std::string_view> AssetStore::paths() const {
  std::vector<std::string_view> out;
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

std::size_t AssetStore::stored_size() const {
  std::size_t total = 0;
  for (const auto& f : files_) total += f.brotli.size();
  return total;
}

}  // namespace tidora

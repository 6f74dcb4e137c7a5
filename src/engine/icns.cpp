/*
 * Reads and writes the icns container, and turns an icns or a single PNG into a square PNG of a
 * requested edge. An icns holds a four-byte "icns" tag and a big-endian total length, then
 * elements that each carry a four-byte type and a big-endian length that counts its own 8-byte
 * header. icns_to_png looks only at elements whose data starts with a PNG header. It decodes one
 * with libpng's simplified API into 8-bit RGBA, resamples it when the size differs, and encodes it
 * again. No state is shared between calls.
 */
#include "engine/icns.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tidora {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The caller must keep at + 4 within bytes; for example, bytes 00 00 01 00 give 256.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

// Writes the same big-endian order that be32 reads.
void put_be32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// Area-weighted resampling in premultiplied alpha, so that transparent pixels do not darken
// the edges; works for shrinking and enlarging alike.
RgbaImage resample(const RgbaImage& src, std::uint32_t size) {
  // The buffer starts zeroed, so an output pixel that gets no source weight stays fully
  // transparent black.
  RgbaImage out{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4)};
  // Source pixels per output pixel: 512 to 128 gives 4, so output column 1 covers source columns 4
  // up to 8. Sizes that differ per axis stretch a non-square source to a square.
  const double sx = double(src.width) / size;
  const double sy = double(src.height) / size;
  for (std::uint32_t oy = 0; oy < size; ++oy) {
    const double y0 = oy * sy, y1 = (oy + 1) * sy;
    for (std::uint32_t ox = 0; ox < size; ++ox) {
      const double x0 = ox * sx, x1 = (ox + 1) * sx;
      double acc[4] = {0, 0, 0, 0};
      double weight = 0;
      // When enlarging 16 to 32, sy is 0.5 and output row 1 covers y 0.5 to 1.0, so only source
      // row 0 counts, with weight 0.5.
      for (auto y = std::uint32_t(y0); y < std::min<double>(std::ceil(y1), src.height); ++y) {
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        if (wy <= 0) continue;
        for (auto x = std::uint32_t(x0); x < std::min<double>(std::ceil(x1), src.width); ++x) {
          const double wx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
          if (wx <= 0) continue;
          const std::uint8_t* p = &src.rgba[(std::size_t(y) * src.width + x) * 4];
          const double w = wx * wy;
          // Each colour is scaled by its own alpha, so fully transparent pixels add no colour.
          const double a = p[3] / 255.0;
          acc[0] += p[0] * a * w;
          acc[1] += p[1] * a * w;
          acc[2] += p[2] * a * w;
          acc[3] += p[3] * w;
          weight += w;
        }
      }
      std::uint8_t* q = &out.rgba[(std::size_t(oy) * size + ox) * 4];
      if (weight <= 0) continue;
      const double alpha = acc[3] / weight;
      q[3] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha, 0.0, 255.0)));
      // A fully transparent result keeps colour 0, which also avoids dividing by a zero alpha.
      if (alpha <= 0) continue;
      for (int c = 0; c < 3; ++c) {
        // Dividing by the mean alpha fraction turns the premultiplied average back into straight
        // colour.
        const double v = acc[c] / weight / (alpha / 255.0);
        q[c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<IcnsElement>> read_icns(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 4) != "icns") return std::nullopt;
  const std::uint32_t total = be32(bytes, 4);
  // The declared total must cover its own header and fit the buffer; any bytes after it are
  // ignored.
  if (total < 8 || total > bytes.size()) return std::nullopt;
  std::vector<IcnsElement> elements;
  std::size_t at = 8;
  while (at < total) {
    if (total - at < 8) return std::nullopt;
    const std::uint32_t length = be32(bytes, at + 4);
    // A length below 8 would stop at from advancing. Any bad element rejects the whole file, never
    // a partial list.
    if (length < 8 || length > total - at) return std::nullopt;
    elements.push_back({std::string(bytes.substr(at, 4)), std::string(bytes.substr(at + 8, length - 8))});
    at += length;
  }
  return elements;
}

std::string write_icns(const std::vector<IcnsElement>& elements) {
  std::string body;
  for (const auto& e : elements) {
    body += e.type.substr(0, 4);
    put_be32(body, static_cast<std::uint32_t>(e.data.size() + 8));
    body += e.data;
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view png) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (png.size() < 24 || png.substr(0, 8) != kPngSignature || png.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  return std::pair{be32(png, 16), be32(png, 20)};
}

std::optional<RgbaImage> decode_png(std::string_view png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Setting the format after the header read asks libpng for RGBA output whatever the stored
  // format.
  image.format = PNG_FORMAT_RGBA;
  // Icons are small; refuse absurd headers rather than allocate for them.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    // begin_read has allocated, so each rejection after it must free.
    png_image_free(&image);
    return std::nullopt;
  }
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> encode_png(const RgbaImage& rgba) {
  if (rgba.rgba.size() != std::size_t(rgba.width) * rgba.height * 4) return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = rgba.width;
  image.height = rgba.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with no buffer, only reports the size needed; the second writes into a buffer
  // of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> icns_to_png(std::string_view icns, std::uint32_t size) {
  auto elements = read_icns(icns);
  if (!elements) return std::nullopt;
  // Candidates ordered: large enough ones smallest first, then the rest largest first.
  struct Candidate {
    std::uint32_t edge;
    const std::string* data;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : *elements) {
    if (auto dims = png_dimensions(e.data)) {
      // The shorter side is what must reach the requested edge.
      candidates.push_back({std::min(dims->first, dims->second), &e.data});
    }
  }
  // For a size of 64 and edges 32, 128, 256, 16, the order is 128, 256, 32, 16. Equal edges keep
  // file order.
  std::stable_sort(candidates.begin(), candidates.end(), [size](const Candidate& a, const Candidate& b) {
    const bool a_big = a.edge >= size, b_big = b.edge >= size;
    if (a_big != b_big) return a_big;
    return a_big ? a.edge < b.edge : a.edge > b.edge;
  });
  for (const auto& c : candidates) {
    // A PNG that will not decode falls through to the next candidate; the first one that decodes
    // decides the result.
    auto image = decode_png(*c.data);
    if (!image) continue;
    if (image->width == size && image->height == size) return encode_png(*image);
    return encode_png(resample(*image, size));
  }
  return std::nullopt;
}

std::optional<std::string> png_to_square_png(std::string_view png, std::uint32_t size) {
  auto image = decode_png(png);
  if (!image) return std::nullopt;
  if (image->width == size && image->height == size) return encode_png(*image);
  return encode_png(resample(*image, size));
}

}  // namespace tidora

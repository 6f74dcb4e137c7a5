// Application icons: the icns container and its conversion to a small PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// One element of an icns file.
struct IcnsElement {
  std::string type;  // four characters, e.g. "ic08"
  std::string data;
};

// The elements of an icns file, or none when the container is malformed.
std::optional<std::vector<IcnsElement>> read_icns(std::string_view bytes);
// An icns file holding `elements` (used to build icons, e.g. in tests).
std::string write_icns(const std::vector<IcnsElement>& elements);

// Width and height of PNG data, or none when it is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view png);

// The icon as a `size` × `size` PNG: the smallest PNG-encoded element at least `size` pixels
// wide and high (else the largest one), scaled. None when no element decodes.
std::optional<std::string> icns_to_png(std::string_view icns, std::uint32_t size);

// A PNG icon redrawn as a `size` × `size` PNG; none when it does not decode.
std::optional<std::string> png_to_square_png(std::string_view png, std::uint32_t size);

// RGBA pixels, row by row.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // four bytes per pixel
};
std::optional<RgbaImage> decode_png(std::string_view png);
std::optional<std::string> encode_png(const RgbaImage& image);

}  // namespace tidora

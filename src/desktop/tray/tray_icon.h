// The menu-bar icon's image, embedded in the program.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// A symbolic icon: panels draw it in their own text colour, so it shows on light and dark
// panels alike (Linux panels do not tint a plain black image as the macOS menu bar does).
inline constexpr std::string_view kTrayIconName = "tidora-tray-symbolic";

// The icon's drawing grid: the product's menu-bar image is drawn on 44 points and shown at 16
// pixels.
inline constexpr double kTrayIconGrid = 44;

// One closed outline of the icon: a start point, then quadratic curves, each a control point and
// an end point; the last ends at the start.
struct TrayIconOutline {
  struct Curve {
    double control_x, control_y, x, y;
  };
  double x, y;
  std::vector<Curve> curves;
};

// A four-pointed sparkle with a small second one at its upper right.
std::span<const TrayIconOutline> tray_icon_outlines();

// The icon as SVG, drawn from the outlines in one neutral grey that reads on either panel when
// a host draws it without recolouring.
std::string_view tray_icon_svg();

// Writes the icon as "<folder>/tidora-tray-symbolic.svg" in a private folder under the user's
// temporary folder and returns the folder, for the indicator's icon theme path (the panel draws
// the icon in another process, so it needs a file).
std::expected<std::string, std::string> write_tray_icon_theme();

// Writes `content` as `file` in the private folder `folder` (one name) under the user's
// temporary folder and returns the folder. A folder that is not the user's alone is refused:
// whatever icon lies there gets drawn.
std::expected<std::string, std::string> write_private_icon(std::string_view folder, std::string_view file,
                                                           std::string_view content);

}  // namespace tidora

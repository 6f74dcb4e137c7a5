// The menu-bar icon's image, embedded in the program.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tidora {

// A symbolic icon: panels draw it in their own text colour, so it shows on light and dark
// panels alike (Linux panels do not tint a plain black image as the macOS menu bar does).
inline constexpr std::string_view kTrayIconName = "tidora-tray-symbolic";

// The icon as SVG: a four-pointed sparkle with a small second one at its upper right, in one
// neutral grey that reads on either panel when a host draws it without recolouring.
std::string_view tray_icon_svg();

// Writes the icon as "<folder>/tidora-tray-symbolic.svg" in a private folder under the user's
// temporary folder and returns the folder, for the indicator's icon theme path (the panel draws
// the icon in another process, so it needs a file).
std::expected<std::string, std::string> write_tray_icon_theme();

}  // namespace tidora

// The menu-bar icon's image, embedded in the program.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <expected>
#include <string>
#include <string_view>

namespace tidora {

inline constexpr std::string_view kTrayIconName = "tidora-tray";

// The embedded PNG.
std::string_view tray_icon_png();

// The decoded image (a new reference). The embedded image always decodes; if it did not, the
// program stops with "failed to parse embedded tray icon".
GdkPixbuf* tray_icon_image();

// Writes the icon as "<folder>/tidora-tray.png" in a private folder under the user's temporary
// folder and returns the folder, for the indicator's icon theme path (the panel draws the
// icon in another process, so it needs a file).
std::expected<std::string, std::string> write_tray_icon_theme();

}  // namespace tidora

// The menu-bar icon of the desktop program: its menu, its live reading lines and the health
// monitor that keeps them current.
#pragma once

#include <expected>
#include <string>

#include "core/error.h"
#include "desktop/shell_api.h"

namespace tidora {

// Builds the menu, registers the live items, shows the indicator and starts the health monitor.
// Main thread, called from the set-up step. A failure to build the menu or the indicator is
// returned before the monitor starts.
Status start_tray(ShellApp& app);

// Draws the icon as GTK's pre-rendered symbolic PNG ("<name>.symbolic.png", black with the
// coverage as alpha, which GTK recolours as it does the SVG) into a private folder of its own and
// returns the folder. GTK prefers it over the SVG of the same name, so the status icon that stands
// in for a missing panel host is drawn without loading an SVG renderer into this process. Panels
// are given only the SVG's folder and draw the icon as before.
std::expected<std::string, std::string> write_drawn_tray_icon();

}  // namespace tidora

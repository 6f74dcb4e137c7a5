/*
 * Turns the desktop's layout setting into the buttons each side shows, and measured button room
 * into a style sheet for the page. window_button_sides splits the setting at its first colon,
 * reads each side with button_names and filters it through shown_buttons against what the window
 * has, joining the kept names back with commas.
 */
#include "desktop/page/window_buttons.h"

#include <fmt/format.h>

namespace tidora {

namespace {

std::string shown_buttons(std::string_view side, const WindowButtonsAllowed& allowed) {
  std::string shown;
  for (const std::string_view name : button_names(side)) {
    // Any other name, such as "appmenu", is never kept: "appmenu:minimize,close" with the defaults
    // gives start "" and end "minimize,close".
    const bool keep = (name == "close" && allowed.close) || (name == "minimize" && allowed.minimize) ||
                      (name == "maximize" && allowed.maximize) || (name == "icon" && allowed.icon);
    if (keep) {
      if (!shown.empty()) shown += ',';
      shown += name;
    }
  }
  return shown;
}

}  // namespace

std::vector<std::string_view> button_names(std::string_view side) {
  std::vector<std::string_view> names;
  // A non-empty list still yields empty names, e.g. ",," gives three, which shown_buttons then
  // drops.
  if (side.empty()) return names;
  while (true) {
    const std::size_t comma = side.find(',');
    names.push_back(side.substr(0, comma));
    if (comma == std::string_view::npos) return names;
    side.remove_prefix(comma + 1);
  }
}

WindowButtonSides window_button_sides(std::string_view layout, const WindowButtonsAllowed& allowed) {
  // Only the first colon splits; with none, the whole setting is the start side and end stays
  // empty.
  const std::size_t colon = layout.find(':');
  WindowButtonSides sides;
  sides.start = shown_buttons(layout.substr(0, colon), allowed);
  if (colon != std::string_view::npos) sides.end = shown_buttons(layout.substr(colon + 1), allowed);
  return sides;
}

std::string window_controls_css(const WindowControlsRoom& room) {
  return fmt::format(
      ":root {{ --window-controls-left-width: {}px; --window-controls-left-height: {}px; "
      "--window-controls-right-width: {}px; --window-controls-right-height: {}px; }}",
      room.left_width, room.left_height, room.right_width, room.right_height);
}

}  // namespace tidora

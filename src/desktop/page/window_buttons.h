// The window's own buttons on Linux desktops: where the desktop's layout setting puts them, and
// how the page learns the room they take over its top corners.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// The buttons the window has.
struct WindowButtonsAllowed {
  bool close = true;
  bool minimize = true;
  bool maximize = true;
  bool icon = false;  // the window has an icon to show
};

// The buttons of each side, each a comma list in the layout setting's form ("minimize,close").
struct WindowButtonSides {
  std::string start;
  std::string end;
  bool operator==(const WindowButtonSides&) const = default;
};

// Reads the desktop's layout setting ("<start>:<end>", GTK's "gtk-decoration-layout", e.g.
// "appmenu:close" or "close,minimize,maximize:") as the toolkit does: a side without a colon is
// the start side; names are matched exactly; buttons the window lacks and entries it cannot
// show (an application menu, which it has none of) are left out.
WindowButtonSides window_button_sides(std::string_view layout, const WindowButtonsAllowed& allowed);

// The names of one side's comma list, in order; none for "".
std::vector<std::string_view> button_names(std::string_view side);

// The room the buttons take at the page's top-left and top-right corners, in CSS pixels; a
// side without buttons takes none.
struct WindowControlsRoom {
  int left_width = 0;
  int left_height = 0;
  int right_width = 0;
  int right_height = 0;
  bool operator==(const WindowControlsRoom&) const = default;
};

// The style sheet that hands the room to the page as the custom properties
// --window-controls-left-width, -left-height, -right-width and -right-height.
std::string window_controls_css(const WindowControlsRoom& room);

}  // namespace tidora

/*
 * Checks how a desktop's button layout text becomes the two groups of window controls, and how the
 * room those controls take becomes page CSS. Each layout is split once at its first colon into a
 * start side and an end side. Names are kept only when they match exactly and the allowed flags
 * permit them.
 */
#include "desktop/page/window_buttons.h"

#include <gtest/gtest.h>

namespace tidora {
namespace {

TEST(WindowButtonsTest, SidesFollowTheDesktopsLayoutSetting) {
  const WindowButtonsAllowed all{true, true, true, true};
  const WindowButtonsAllowed fixed_size{true, true, false, false};  // not resizable: no maximize
  const WindowButtonsAllowed no_close{false, true, true, false};
  struct Case {
    std::string_view layout;
    WindowButtonsAllowed allowed;
    WindowButtonSides sides;
  };
  // Traced from the rows below: "menu:minimize,maximize,close" with fixed_size gives
  // "minimize,close", because maximize is not allowed and menu is never shown. In "close,,close:"
  // the empty name is dropped but the duplicate close is kept.
  const Case cases[] = {
      {"menu:minimize,maximize,close", all, {"", "minimize,maximize,close"}},  // the toolkit's default
      {"appmenu:close", all, {"", "close"}},                                   // GNOME's default
      {"close,minimize,maximize:", all, {"close,minimize,maximize", ""}},
      {"close:maximize", all, {"close", "maximize"}},
      {"icon,close:minimize", all, {"icon,close", "minimize"}},
      {"close,minimize,maximize", all, {"close,minimize,maximize", ""}},  // no colon: the start side
      {"", all, {"", ""}},
      {":", all, {"", ""}},
      {"menu:minimize,maximize,close", fixed_size, {"", "minimize,close"}},
      {"icon:close", WindowButtonsAllowed{}, {"", "close"}},  // no icon to show
      {"close:", no_close, {"", ""}},
      {"Close, minimize:spacer,maximize", all, {"", "maximize"}},  // names match exactly
      {"close:minimize:maximize", all, {"close", ""}},           // the rest after one colon is one side
      {"close,,close:", all, {"close,close", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_button_sides(c.layout, c.allowed), c.sides) << "layout '" << c.layout << "'";
  }
}

// The four numbers map in order to left width, left height, right width and right height, each
// written in px: {0, 0, 104, 38} gives 0px, 0px, 104px and 38px.
TEST(WindowButtonsTest, TheRoomReachesThePageAsCustomProperties) {
  EXPECT_EQ(window_controls_css({0, 0, 104, 38}),
            ":root { --window-controls-left-width: 0px; --window-controls-left-height: 0px; "
            "--window-controls-right-width: 104px; --window-controls-right-height: 38px; }");
}

}  // namespace
}  // namespace tidora

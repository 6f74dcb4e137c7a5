#include "desktop/shell/title_buttons.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <optional>
#include <string>

namespace tidora {

namespace {

// The strips keep the theme's buttons and drop the bar around them, so the page shows through.
constexpr std::string_view kStripCss =
    "headerbar.tidora-overlay { background: transparent; background-image: none; border: none;"
    " box-shadow: none; min-height: 0; padding: 6px 10px; }";

struct WindowButtons {
  GtkWidget* overlay = nullptr;
  GtkWidget* start = nullptr;  // a header bar holding the buttons of the layout's start side
  GtkWidget* end = nullptr;
  WebKitUserContentManager* content = nullptr;  // a reference of its own
  WindowButtonsAllowed allowed;
  std::string page_pattern;
  std::optional<WindowControlsRoom> told;
  GtkSettings* settings = nullptr;
  gulong layout_handler = 0;

  ~WindowButtons() {
    if (layout_handler != 0) g_signal_handler_disconnect(settings, layout_handler);
    g_signal_handlers_disconnect_by_data(start, this);
    g_signal_handlers_disconnect_by_data(end, this);
    g_object_unref(content);
  }
};

GtkWidget* button_strip(GtkAlign side) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  // No title: the strip is as wide as its buttons, not a title's width more.
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_widget_set_halign(bar, side);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  GtkStyleContext* style = gtk_widget_get_style_context(bar);
  gtk_style_context_add_class(style, "tidora-overlay");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStripCss.data(), static_cast<gssize>(kStripCss.size()), nullptr);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return bar;
}

// Measures where the shown strips stand over the page and, when that changed, hands the page
// the room at each top corner. The room is measured, not derived from the setting, so a right-
// to-left desktop or a theme with larger buttons is told the truth.
void tell_room(WindowButtons& buttons) {
  const int overlay_width = gtk_widget_get_allocated_width(buttons.overlay);
  WindowControlsRoom room;
  for (GtkWidget* strip : {buttons.start, buttons.end}) {
    if (!gtk_widget_get_visible(strip)) continue;
    int x = 0;
    int y = 0;
    if (!gtk_widget_translate_coordinates(strip, buttons.overlay, 0, 0, &x, &y)) return;  // not placed yet
    const int width = gtk_widget_get_allocated_width(strip);
    const int bottom = y + gtk_widget_get_allocated_height(strip);
    if (2 * x + width < overlay_width) {
      room.left_width = std::max(room.left_width, x + width);
      room.left_height = std::max(room.left_height, bottom);
    } else {
      room.right_width = std::max(room.right_width, overlay_width - x);
      room.right_height = std::max(room.right_height, bottom);
    }
  }
  if (buttons.told == room) return;
  buttons.told = room;
  // A user style sheet reaches every document of the page, also one loaded later, before it
  // is drawn, and the page's content-security policy does not govern it.
  webkit_user_content_manager_remove_all_style_sheets(buttons.content);
  const std::string css = window_controls_css(room);
  const char* allow[] = {buttons.page_pattern.c_str(), nullptr};
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
      css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
  webkit_user_content_manager_add_style_sheet(buttons.content, sheet);
  webkit_user_style_sheet_unref(sheet);
}

void follow_layout(WindowButtons& buttons) {
  gchar* layout = nullptr;
  g_object_get(buttons.settings, "gtk-decoration-layout", &layout, nullptr);
  const WindowButtonSides sides = window_button_sides(layout != nullptr ? layout : "", buttons.allowed);
  g_free(layout);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(buttons.start), (sides.start + ":").c_str());
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(buttons.end), (":" + sides.end).c_str());
  gtk_widget_set_visible(buttons.start, !sides.start.empty());
  gtk_widget_set_visible(buttons.end, !sides.end.empty());
  // A strip that went away is not allocated again; the room must still shrink.
  tell_room(buttons);
}

}  // namespace

void add_window_buttons(GtkWindow* window, GtkOverlay* overlay, WebKitUserContentManager* content,
                        const WindowButtonsAllowed& allowed, std::string_view page_pattern) {
  auto* buttons = new WindowButtons;
  buttons->overlay = GTK_WIDGET(overlay);
  buttons->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
  buttons->allowed = allowed;
  buttons->page_pattern = page_pattern;
  buttons->settings = gtk_widget_get_settings(GTK_WIDGET(window));
  buttons->start = button_strip(GTK_ALIGN_START);
  buttons->end = button_strip(GTK_ALIGN_END);
  for (GtkWidget* strip : {buttons->start, buttons->end}) {
    gtk_widget_show_all(strip);
    gtk_overlay_add_overlay(overlay, strip);
    g_signal_connect(strip, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                       tell_room(*static_cast<WindowButtons*>(data));
                     }),
                     buttons);
  }
  buttons->layout_handler = g_signal_connect(
      buttons->settings, "notify::gtk-decoration-layout",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { follow_layout(*static_cast<WindowButtons*>(data)); }),
      buttons);
  g_signal_connect(overlay, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     delete static_cast<WindowButtons*>(data);
                   }),
                   buttons);
  follow_layout(*buttons);
}

}  // namespace tidora

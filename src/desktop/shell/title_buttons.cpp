#include "desktop/shell/title_buttons.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tidora {

namespace {

// The strips keep the theme's buttons and drop the bar around them, so the page shows through.
constexpr std::string_view kStripCss =
    "headerbar.tidora-overlay { background: transparent; background-image: none; border: none;"
    " box-shadow: none; min-height: 0; padding: 6px 10px; }";

struct WindowButtons {
  GtkWindow* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* start = nullptr;  // a header bar holding the buttons of the layout's start side
  GtkWidget* end = nullptr;
  GtkWidget* start_box = nullptr;  // the buttons themselves, rebuilt when the layout changes
  GtkWidget* end_box = nullptr;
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
    g_signal_handlers_disconnect_by_data(window, this);
    g_object_unref(content);
  }
};

GtkWidget* button_strip(GtkAlign side) {
  GtkWidget* bar = gtk_header_bar_new();
  // The bar draws no buttons of its own: those would be the icon theme's, and looking three
  // icons up loads the whole theme. Ours are drawn below, in the theme's colours.
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), FALSE);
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

// The size of a title button's glyph, as the toolkit's own (a menu-sized icon).
constexpr int kGlyphSize = 16;
// The window's icon in the layout, at the size the toolkit gives it in a title bar.
constexpr int kWindowIconSize = 20;

// Which window button `widget` is: "close", "minimize", "maximize", or "" for none.
std::string_view button_name(GtkWidget* widget) {
  const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tidora-button"));
  return name != nullptr ? name : "";
}

// Draws a button's glyph in the foreground colour its state has in the theme (hover and
// inactive windows included), on a 16-unit grid.
gboolean draw_glyph(GtkWidget* area, cairo_t* cr, gpointer data) {
  const auto* buttons = static_cast<const WindowButtons*>(data);
  const std::string_view name = button_name(gtk_widget_get_parent(area));
  GtkStyleContext* style = gtk_widget_get_style_context(area);
  GdkRGBA colour;
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
  const double width = gtk_widget_get_allocated_width(area);
  const double height = gtk_widget_get_allocated_height(area);
  cairo_translate(cr, (width - kGlyphSize) / 2, (height - kGlyphSize) / 2);
  gdk_cairo_set_source_rgba(cr, &colour);
  cairo_set_line_width(cr, 2);
  if (name == "close") {
    cairo_move_to(cr, 5, 5);
    cairo_line_to(cr, 11, 11);
    cairo_move_to(cr, 11, 5);
    cairo_line_to(cr, 5, 11);
    cairo_stroke(cr);
  } else if (name == "minimize") {
    cairo_rectangle(cr, 4, 10, 8, 2);
    cairo_fill(cr);
  } else if (gtk_window_is_maximized(buttons->window)) {
    // Restore: a smaller window in front of the one behind it.
    cairo_rectangle(cr, 4, 7, 5, 5);
    cairo_stroke(cr);
    cairo_move_to(cr, 7, 4);
    cairo_line_to(cr, 12, 4);
    cairo_line_to(cr, 12, 9);
    cairo_stroke(cr);
  } else {
    cairo_rectangle(cr, 5, 5, 6, 6);
    cairo_stroke(cr);
  }
  return TRUE;
}

void on_title_button(GtkButton* button, gpointer data) {
  auto* buttons = static_cast<WindowButtons*>(data);
  const std::string_view name = button_name(GTK_WIDGET(button));
  if (name == "close") {
    gtk_window_close(buttons->window);
  } else if (name == "minimize") {
    // The pointer leaves with the window; the button must not stay lit.
    gtk_widget_unset_state_flags(GTK_WIDGET(button), GTK_STATE_FLAG_PRELIGHT);
    gtk_window_iconify(buttons->window);
  } else if (gtk_window_is_maximized(buttons->window)) {
    gtk_window_unmaximize(buttons->window);
  } else {
    gtk_window_maximize(buttons->window);
  }
}

// The accessible name the toolkit gives the same button, in its own translation.
const char* button_label(std::string_view name, bool maximized) {
  if (name == "close") return g_dgettext("gtk30", "Close");
  if (name == "minimize") return g_dgettext("gtk30", "Minimize");
  return maximized ? g_dgettext("gtk30", "Restore") : g_dgettext("gtk30", "Maximize");
}

GtkWidget* window_icon_image(GtkWindow* window) {
  GdkPixbuf* icon = gtk_window_get_icon(window);
  if (icon == nullptr) return nullptr;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  GdkPixbuf* scaled =
      gdk_pixbuf_scale_simple(icon, kWindowIconSize * scale, kWindowIconSize * scale, GDK_INTERP_BILINEAR);
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(scaled, scale, nullptr);
  g_object_unref(scaled);
  GtkWidget* image = gtk_image_new_from_surface(surface);
  cairo_surface_destroy(surface);
  return image;
}

// One side's buttons, in the order of `names` ("minimize,maximize,close"), in a box the theme
// styles as the toolkit's own title buttons.
GtkWidget* side_buttons(WindowButtons& buttons, std::string_view names, bool start) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), start ? GTK_STYLE_CLASS_LEFT : GTK_STYLE_CLASS_RIGHT);
  const bool maximized = gtk_window_is_maximized(buttons.window);
  for (const std::string_view listed : button_names(names)) {
    const std::string name(listed);
    GtkWidget* widget = nullptr;
    if (name == "icon") {
      widget = window_icon_image(buttons.window);
      if (widget == nullptr) continue;
      gtk_style_context_add_class(gtk_widget_get_style_context(widget), "icon");
    } else {
      widget = gtk_button_new();
      GtkWidget* glyph = gtk_drawing_area_new();
      gtk_widget_set_size_request(glyph, kGlyphSize, kGlyphSize);
      g_object_set_data_full(G_OBJECT(widget), "tidora-button", g_strdup(name.c_str()), g_free);
      g_signal_connect(glyph, "draw", G_CALLBACK(draw_glyph), &buttons);
      gtk_container_add(GTK_CONTAINER(widget), glyph);
      gtk_widget_set_can_focus(widget, FALSE);
      gtk_style_context_add_class(gtk_widget_get_style_context(widget), name.c_str());
      g_signal_connect(widget, "clicked", G_CALLBACK(on_title_button), &buttons);
      atk_object_set_name(gtk_widget_get_accessible(widget), button_label(name, maximized));
    }
    gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "titlebutton");
    gtk_container_add(GTK_CONTAINER(box), widget);
  }
  gtk_widget_show_all(box);
  return box;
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

void place_side(WindowButtons& buttons, GtkWidget* strip, GtkWidget*& box, const std::string& names, bool start) {
  if (box != nullptr) gtk_widget_destroy(box);
  box = side_buttons(buttons, names, start);
  if (start) {
    gtk_header_bar_pack_start(GTK_HEADER_BAR(strip), box);
  } else {
    gtk_header_bar_pack_end(GTK_HEADER_BAR(strip), box);
  }
  gtk_widget_set_visible(strip, !names.empty());
}

void follow_layout(WindowButtons& buttons) {
  gchar* layout = nullptr;
  g_object_get(buttons.settings, "gtk-decoration-layout", &layout, nullptr);
  const WindowButtonSides sides = window_button_sides(layout != nullptr ? layout : "", buttons.allowed);
  g_free(layout);
  place_side(buttons, buttons.start, buttons.start_box, sides.start, true);
  place_side(buttons, buttons.end, buttons.end_box, sides.end, false);
  // A strip that went away is not allocated again; the room must still shrink.
  tell_room(buttons);
}

// Maximizing changes the middle glyph and what the button is called.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) == 0) return FALSE;
  auto* buttons = static_cast<WindowButtons*>(data);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  for (GtkWidget* box : {buttons->start_box, buttons->end_box}) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* child = children; child != nullptr; child = child->next) {
      auto* widget = static_cast<GtkWidget*>(child->data);
      if (button_name(widget) != "maximize") continue;
      atk_object_set_name(gtk_widget_get_accessible(widget), button_label("maximize", maximized));
      gtk_widget_queue_draw(widget);
    }
    g_list_free(children);
  }
  return FALSE;
}

}  // namespace

void add_window_buttons(GtkWindow* window, GtkOverlay* overlay, WebKitUserContentManager* content,
                        const WindowButtonsAllowed& allowed, std::string_view page_pattern) {
  auto* buttons = new WindowButtons;
  buttons->window = window;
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
    // The first allocation can come before the strip has a window to measure from; by the
    // time it is mapped it has both.
    g_signal_connect(strip, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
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
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), buttons);
  follow_layout(*buttons);
}

}  // namespace tidora

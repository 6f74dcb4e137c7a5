// A pointer button pressed or released over a window, delivered the way GTK delivers the
// pointer's own events: to the widget that owns `window`.
#pragma once

#include <gtk/gtk.h>

namespace tidora::testing {

// Sends a press or release of `button` at (x, y) of `window`, in its own coordinates.
inline void send_button_event(GdkWindow* window, GdkEventType type, guint button, double x, double y) {
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.button = button;
  event->button.x = x;
  event->button.y = y;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  event->button.x_root = origin_x + x;
  event->button.y_root = origin_y + y;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace tidora::testing

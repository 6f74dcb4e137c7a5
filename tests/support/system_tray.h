// The XEmbed system tray protocol as a panel speaks it, for tests on a virtual display: own the
// screen's tray selection, tell the clients on the root window, and dock every icon that asks
// into a socket of its own. Include it last: Xlib's macros would rename names of ours and of the
// test framework.
#pragma once

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#undef Status

#include <functional>
#include <string>

namespace tidora::testing {

struct SystemTray {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  Atom opcode = 0;
  int docked = 0;  // dock requests so far
  int shown = 0;   // icons held now
  // Called on the main thread whenever `shown` changes.
  std::function<void(const SystemTray&)> changed;
};

namespace system_tray_detail {

inline constexpr long kRequestDock = 0;

inline void on_plug_added(GtkSocket*, gpointer data) {
  auto* tray = static_cast<SystemTray*>(data);
  ++tray->shown;
  if (tray->changed) tray->changed(*tray);
}

// The icon's window went (its program ended or let it go): the socket goes with it.
inline gboolean on_plug_removed(GtkSocket*, gpointer data) {
  auto* tray = static_cast<SystemTray*>(data);
  --tray->shown;
  if (tray->changed) tray->changed(*tray);
  return FALSE;
}

inline GdkFilterReturn on_tray_message(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* tray = static_cast<SystemTray*>(data);
  const XEvent* event = static_cast<const XEvent*>(native);
  if (event->type != ClientMessage || event->xclient.message_type != tray->opcode) return GDK_FILTER_CONTINUE;
  if (event->xclient.data.l[1] == kRequestDock) {
    GtkWidget* socket = gtk_socket_new();
    g_signal_connect(socket, "plug-added", G_CALLBACK(on_plug_added), tray);
    g_signal_connect(socket, "plug-removed", G_CALLBACK(on_plug_removed), tray);
    gtk_container_add(GTK_CONTAINER(tray->box), socket);
    gtk_widget_show(socket);
    gtk_widget_realize(socket);
    gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(event->xclient.data.l[2]));
    ++tray->docked;
  }
  return GDK_FILTER_REMOVE;
}

}  // namespace system_tray_detail

// Makes `tray` the screen's system tray. GTK must be initialised; `tray` must outlive the loop.
inline void become_system_tray(SystemTray& tray) {
  tray.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  tray.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(tray.window), tray.box);
  gtk_widget_show_all(tray.window);
  GdkWindow* window = gtk_widget_get_window(tray.window);
  gdk_window_add_filter(window, system_tray_detail::on_tray_message, &tray);

  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window self = GDK_WINDOW_XID(window);
  const Window root = DefaultRootWindow(x);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  tray.opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetSelectionOwner(x, selection, self, CurrentTime);

  XClientMessageEvent manager{};
  manager.type = ClientMessage;
  manager.window = root;
  manager.message_type = XInternAtom(x, "MANAGER", False);
  manager.format = 32;
  manager.data.l[0] = CurrentTime;
  manager.data.l[1] = static_cast<long>(selection);
  manager.data.l[2] = static_cast<long>(self);
  XSendEvent(x, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
  XFlush(x);
}

}  // namespace tidora::testing

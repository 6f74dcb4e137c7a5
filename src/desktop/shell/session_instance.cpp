#include "desktop/shell/session_instance.h"

#include <gtk/gtk.h>

#include <string>

#include "desktop/log_line.h"

namespace tidora {

namespace {

constexpr int kBusTimeoutMs = 5000;
// org.freedesktop.DBus.RequestName: fail rather than wait in the queue for the name.
constexpr guint32 kDoNotQueue = 4;

// Calls a method of the bus itself; false when it fails.
bool call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    log_line(std::string("the session bus refused ") + method + ": " + (error ? error->message : "no reason"));
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::expected<ClaimedApplication, std::string> claim_application(std::string_view identifier) {
  // The toolkit gets no arguments: options meant for the program are none of its business.
  // The display is opened first, because registering the first instance starts the toolkit.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  const std::string id(identifier);
  ClaimedApplication claimed;
  claimed.app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(claimed.app), nullptr, &error)) {
    log_line(std::string("the application could not be registered in the session (") +
             (error ? error->message : "no reason") + "); it runs on its own");
    g_clear_error(&error);
    g_object_unref(claimed.app);
    claimed.app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    return claimed;
  }
  if (g_application_get_is_remote(G_APPLICATION(claimed.app))) {
    // Activating the remote application asks the instance that holds the name to activate,
    // which shows its window; the request must be on the bus before this process ends.
    g_application_activate(G_APPLICATION(claimed.app));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(claimed.app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    claimed.handed_over = true;
  }
  return claimed;
}

namespace {

// The session bus, when this application holds its name there.
GDBusConnection* named_on_bus(GApplication* app) {
  if ((g_application_get_flags(app) & G_APPLICATION_NON_UNIQUE) != 0) return nullptr;
  return g_application_get_dbus_connection(app);
}

}  // namespace

void release_session_name(GApplication* app) {
  GDBusConnection* bus = named_on_bus(app);
  if (bus == nullptr) return;
  // The bus answers once the name is let go; the new start may then claim it.
  (void)call_bus(bus, "ReleaseName", g_variant_new("(s)", g_application_get_application_id(app)));
}

void reclaim_session_name(GApplication* app) {
  GDBusConnection* bus = named_on_bus(app);
  if (bus == nullptr) return;
  (void)call_bus(bus, "RequestName",
                 g_variant_new("(su)", g_application_get_application_id(app), kDoNotQueue));
}

}  // namespace tidora

/*
 * Shows one desktop notification through libnotify, which is initialised on first use with the
 * product name; a failure to initialise or to show becomes a text error.
 */
#include "desktop/shell/services.h"

#include <libnotify/notify.h>

#include <mutex>

namespace tidora {

ServiceResult show_notification(const std::string& app_name, const std::string& title,
                                const std::string& body) {
  // libnotify keeps global state; one notification at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    return std::unexpected("notifications are not available");
  }
  // An empty body is passed as null, so only the title is shown.
  NotifyNotification* note = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  // The notification is released whether or not it was shown. The error text is copied before the
  // GError is freed.
  g_object_unref(note);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "the notification could not be shown";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace tidora

/*
 * Launches the default application for a URL through GIO and turns a failure into a text error.
 */
#include <gio/gio.h>

#include "desktop/shell/services.h"

namespace tidora {

ServiceResult open_in_default_app(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "no application opens " + url;
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace tidora

#include "desktop/shell/renderer.h"

#include <webkit2/webkit2.h>

#include <system_error>

namespace tidora {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::optional<WebKitHardwareAccelerationPolicy> renderer_policy(bool render_node) {
  if (render_node) return std::nullopt;
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void choose_renderer(WebKitSettings* settings, bool render_node) {
  if (auto policy = renderer_policy(render_node)) {
    webkit_settings_set_hardware_acceleration_policy(settings, *policy);
  }
}

void set_engine_options() {
  // Only where the user has not set it: their own setting wins.
  g_setenv("JSC_useDFGJIT", "0", FALSE);
}

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // Both must be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace tidora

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

std::span<const EngineOption> engine_options() {
  static constexpr EngineOption kOptions[] = {
      // The optimising tier: the page's code is short interface work that never runs long
      // enough to pay for it.
      {"JSC_useDFGJIT", "0"},
      // The baseline tier stays (sorting or filtering a long list runs about twice as fast with
      // it), but it compiles on the page's own thread, and only functions that ran often: the
      // page's code mostly runs a few times each, and compiler threads and code for functions
      // that ran twice would outweigh what they save.
      {"JSC_useConcurrentJIT", "0"},
      {"JSC_thresholdForJITAfterWarmUp", "5000"},
      {"JSC_thresholdForJITSoon", "500"},
      // A heap of a few MiB is marked by one thread, not by one per core.
      {"JSC_numberOfGCMarkers", "1"},
  };
  return kOptions;
}

void set_engine_options() {
  // Only where the user has not set it: their own setting wins.
  for (const EngineOption& option : engine_options()) g_setenv(option.name, option.value, FALSE);
}

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // Both must be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace tidora

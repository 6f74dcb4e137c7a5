// How the web views draw on this machine.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

namespace tidora {

// Whether the machine has a GPU render node (a `renderD*` device under `dri`).
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// The hardware-acceleration policy for the web views, or none to keep the engine's own.
// Without a render node the web process would rasterise through a software GL stack and copy
// every frame across; painting on the CPU straight away is far quicker and lighter there. With a
// GPU the engine's own choice stands.
std::optional<WebKitHardwareAccelerationPolicy> renderer_policy(bool render_node);

// Applies renderer_policy to a view's settings.
void choose_renderer(WebKitSettings* settings, bool render_node);

}  // namespace tidora

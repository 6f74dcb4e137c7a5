// How the web views draw on this machine, and the web context they share.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <span>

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

// The JavaScript engine's options for the web processes, which read them from the environment
// they inherit. They fit a page whose work is a few lists: it runs on the interpreter alone (the
// compilers' own code, profiling data and output would cost the web process several MiB) and
// its heap is marked on one thread.
struct EngineOption {
  const char* name;
  const char* value;
};
std::span<const EngineOption> engine_options();
// Sets every engine option the user has not set. It changes the environment, so a program calls
// it first thing, before any thread of its own or of a library can read the environment.
void set_engine_options();

// A web context for the program's pages: its web processes sandboxed and its caches kept small.
// The caller owns the returned reference.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data);

}  // namespace tidora

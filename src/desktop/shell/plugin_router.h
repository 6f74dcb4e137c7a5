// The platform services that the page reaches through "plugin:<name>|<command>" calls:
// application version, notifications, start at login, the URL opener, process restart and the
// updater. Operating-system information and shell commands are registered but refuse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/json_fwd.h"
#include "desktop/app_config.h"
#include "desktop/shell_api.h"

namespace tidora {

// Page callbacks registered through window.__TIDORA_IPC__.register: delivers `message` to
// callback `id` of the calling window. Any thread.
using CallbackChannel = std::function<void(std::int64_t id, const Json& message)>;

class PluginRouter {
 public:
  virtual ~PluginRouter() = default;
  // A "plugin:<name>|<command>" call (other than plugin:event and plugin:window) that the shell
  // has already allowed for the calling window. Answers through call.respond, from any thread;
  // an unknown plugin command is rejected with a plain text.
  virtual void call(PageCall call, CallbackChannel channel) = 0;
};

// `registered` lists the services start-up registered, in its order; a call to a service that
// is not among them is rejected like an unknown command.
std::unique_ptr<PluginRouter> make_plugin_router(const AppConfig& config,
                                                 std::vector<ShellService> registered,
                                                 ShellApp& app);

}  // namespace tidora

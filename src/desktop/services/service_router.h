// Routes the page's "plugin:<service>|<command>" calls to the platform services. The services'
// system-facing parts come in as functions so the routing can be exercised without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "desktop/app_config.h"
#include "desktop/services/autostart.h"
#include "desktop/services/updater.h"
#include "desktop/shell_api.h"

namespace tidora {

// Page callbacks registered through window.__TIDORA_IPC__.register: delivers `message` to
// callback `id` of the calling window. Any thread.
using CallbackChannel = std::function<void(std::int64_t id, const Json& message)>;

// The platform services that the page reaches through "plugin:<name>|<command>" calls:
// application version, notifications, start at login, the URL opener, process restart and the
// updater. Operating-system information and shell commands are registered but refuse.
class PluginRouter {
 public:
  virtual ~PluginRouter() = default;
  // A "plugin:<name>|<command>" call (other than plugin:event and plugin:window) that the shell
  // has already allowed for the calling window. Answers through call.respond, from any thread;
  // an unknown plugin command is rejected with a plain text.
  virtual void call(PageCall call, CallbackChannel channel) = 0;
};

using ServiceResult = std::expected<void, std::string>;

struct PlatformServices {
  // Shows a desktop notification.
  std::function<ServiceResult(const std::string& title, const std::string& body)> notify;
  // Opens a URL the opener's allow-list admits in the user's default application.
  std::function<ServiceResult(const std::string& url)> open_url;
  // Replaces the process with a fresh start of the program; returns only on failure.
  std::function<ServiceResult()> restart;
  // Ends the process with the status.
  std::function<void(int status)> exit;
  std::shared_ptr<const Autostart> autostart;  // none when there is no home folder
  std::shared_ptr<const Updater> updater;
  // Runs a job off the calling thread (network and D-Bus calls block).
  std::function<void(std::move_only_function<void()>)> run_blocking;
};

std::unique_ptr<PluginRouter> make_service_router(const AppConfig& config,
                                                  std::vector<ShellService> registered,
                                                  PlatformServices services);

// The updater's settings for this build: the configured endpoints and key, the running
// version, this machine's platform name and the program file it replaces.
UpdaterOptions updater_options(const AppConfig& config, std::filesystem::path program);

}  // namespace tidora

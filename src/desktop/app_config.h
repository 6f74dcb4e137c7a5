// The desktop program's fixed configuration: names, the one window, the content-security
// policy, the updater, which shell services the page may call, and the embedded page. Every
// value is set when the program is built; nothing is read from disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/icns.h"

namespace tidora {

class AssetStore;

// The only flavour of this build.
inline constexpr std::string_view kBuildFlavor = "developer_id";

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label;
  std::string url;  // the embedded file the window loads
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::optional<std::pair<double, double>> max_size;
  bool center = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool visible = false;
  bool focus = false;
  bool focusable = false;
  bool decorations = false;
  bool shadow = false;
  bool drag_drop_enabled = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
};

// The packaged page, or the page served by the development server.
enum class CspForm { Production, Development };

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
std::vector<CspDirective> csp_directives(CspForm form);
// "name source source; name source; ..."
std::string csp_text(CspForm form);

struct DevConfig {
  std::string frontend_dist;  // the built page, relative to the shell project
  std::string dev_url;
};

struct BundleConfig {
  std::string icon_file;
  std::shared_ptr<const RgbaImage> window_icon;
};

// How long an update check or download may hold the updater: a server that trickles its answer
// ends with an error instead of keeping the Settings card busy for days.
struct UpdaterBounds {
  // The whole manifest, from the first connection to its last byte.
  std::chrono::milliseconds manifest_deadline = std::chrono::minutes(1);
  // The package: at least this many bytes a second on average over every window of this length.
  std::uint64_t package_floor_bytes_per_second = 1024;
  std::chrono::milliseconds package_floor_window = std::chrono::seconds(30);
  // The package: done within this time plus its size at this rate (its declared length, or the
  // largest package taken when the server declares none).
  std::chrono::milliseconds package_deadline_base = std::chrono::minutes(1);
  std::uint64_t package_deadline_bytes_per_second = 16 * 1024;

  // The same bounds with every length of time `divisor` times shorter.
  UpdaterBounds shortened(unsigned divisor) const {
    UpdaterBounds b = *this;
    b.manifest_deadline /= divisor;
    b.package_floor_window /= divisor;
    b.package_deadline_base /= divisor;
    b.package_deadline_bytes_per_second *= divisor;
    return b;
  }
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // HTTPS addresses of the update manifest
  std::string pubkey;                  // Base64 of the minisign public-key file
  UpdaterBounds bounds;
};

// One shell command the page may call.
struct PermissionRule {
  std::string identifier;  // the shell service
  std::string permission;
  std::string command;
};

// Which shell services the page may call, and from where. The program's own commands are not
// governed here: the page may call all of them.
struct PermissionTable {
  std::vector<std::string> windows;  // labels of the windows the rules apply to
  std::vector<PermissionRule> rules;
  // What the URL opener may open: these exact URLs, or any URL of these schemes.
  std::vector<std::string> opener_urls;
  std::vector<std::string> opener_schemes;

  // Whether the page may call `command` from the window `window_label`; only the embedded
  // (local) content has any rights.
  bool allows(std::string_view command, std::string_view window_label, bool local_content) const;
  // Whether the URL opener may open `url`.
  bool opener_allows(std::string_view url) const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::vector<std::string> package_authors;
  std::vector<WindowConfig> windows;
  std::string csp;      // production form
  std::string dev_csp;  // development form
  DevConfig dev;
  BundleConfig bundle;
  UpdaterConfig updater;
  PermissionTable permissions;
  std::string build_flavor;
  const AssetStore* assets = nullptr;  // the embedded page
};

// The bundle identifier; also the program's name in the user's session, which start-up claims
// before the configuration is built.
inline constexpr std::string_view kAppIdentifier = "com.quillon.tidora";

// The whole configuration. Cannot fail: every value is a constant of this build.
AppConfig app_config();

// The URL of the Full Disk Access settings that the page asks the opener to show.
inline constexpr std::string_view kFullDiskAccessUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

}  // namespace tidora

#include "desktop/app_config.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/assets.h"

#ifndef TIDORA_UPDATER_ENDPOINT
#error "TIDORA_UPDATER_ENDPOINT is set by the build"
#endif
#ifndef TIDORA_UPDATER_PUBKEY
#error "TIDORA_UPDATER_PUBKEY is set by the build"
#endif

namespace tidora {
namespace {

constexpr std::string_view kDevServer = "http://localhost:1420";
constexpr std::string_view kDevReload = "ws://localhost:1421";

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tidora";
  w.width = 900;
  w.height = 600;
  w.min_width = 800;
  w.min_height = 540;
  w.center = true;
  // The page runs under a transparent title bar and draws its own top areas.
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.visible = w.focus = w.focusable = true;
  w.decorations = w.shadow = true;
  w.drag_drop_enabled = true;
  return w;
}

// The product's mark (a drop over a sweep line on a rounded square, as the page draws it),
// rendered once at 256 × 256, the largest size the window system takes, with 8 × 8 samples per
// pixel: the same samples as 4 × 4 at 512 pixels, so the same picture as that image reduced,
// in a quarter of the memory the program keeps for as long as it runs.
std::shared_ptr<const RgbaImage> window_icon() {
  static const std::shared_ptr<const RgbaImage> icon = [] {
    constexpr std::uint32_t kSize = 256;
    constexpr int kSamples = 8;
    constexpr double kUnit = kSize / 24.0;  // the mark is drawn on a 24-unit grid
    auto image = std::make_shared<RgbaImage>();
    image->width = image->height = kSize;
    image->rgba.resize(std::size_t{kSize} * kSize * 4);
    auto in_square = [](double x, double y) {
      const double cx = std::clamp(x, 7.0, 17.0), cy = std::clamp(y, 7.0, 17.0);
      return x >= 1 && x <= 23 && y >= 1 && y <= 23 && std::hypot(x - cx, y - cy) <= 6.0;
    };
    auto in_drop = [](double x, double y) {
      if (y >= 12.6) return std::hypot(x - 12, y - 12.6) <= 4.0;
      if (y < 5.5) return false;
      return std::abs(x - 12) <= 4.0 * std::pow((y - 5.5) / 7.1, 0.6);
    };
    auto in_line = [](double x, double y) {
      const double cx = std::clamp(x, 6.0, 18.0);
      return std::hypot(x - cx, y - 18.5) <= 0.8;
    };
    auto region = [&](double x, double y) {
      return (in_square(x, y) ? 1 : 0) | (in_drop(x, y) ? 2 : 0) | (in_line(x, y) ? 4 : 0);
    };
    // Diagonal gradient from #34d399 to #0ea5e9, lightened inside the drop and the line.
    auto shade = [](double x, double y, int inside, double rgb[3]) {
      const double t = std::clamp((x + y - 2) / 44.0, 0.0, 1.0);
      const double white = (inside & 2) ? 0.95 : (inside & 4) ? 0.8 : 0.0;
      const double base[3] = {0x34 + (0x0e - 0x34) * t, 0xd3 + (0xa5 - 0xd3) * t, 0x99 + (0xe9 - 0x99) * t};
      for (int c = 0; c < 3; ++c) rgb[c] += base[c] + (255 - base[c]) * white;
    };
    auto sample_at = [](std::uint32_t p, int s) { return (p + (s + 0.5) / kSamples) / kUnit; };
    auto put = [&](std::uint32_t px, std::uint32_t py, const double rgb[3], int hits) {
      if (hits == 0) return;
      std::uint8_t* p = &image->rgba[(std::size_t{py} * kSize + px) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(rgb[c] / hits));
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * hits / (kSamples * kSamples)));
    };
    // The shapes are far larger than a block: a block whose corner samples lie in the same
    // shapes lies wholly inside or outside each of them, so only blocks on an edge are sampled
    // in full.
    constexpr std::uint32_t kBlock = 4;
    for (std::uint32_t by = 0; by < kSize; by += kBlock) {
      for (std::uint32_t bx = 0; bx < kSize; bx += kBlock) {
        const double x0 = sample_at(bx, 0), x1 = sample_at(bx + kBlock - 1, kSamples - 1);
        const double y0 = sample_at(by, 0), y1 = sample_at(by + kBlock - 1, kSamples - 1);
        const int inside = region(x0, y0);
        const bool uniform = region(x1, y0) == inside && region(x0, y1) == inside && region(x1, y1) == inside;
        for (std::uint32_t py = by; py < by + kBlock; ++py) {
          for (std::uint32_t px = bx; px < bx + kBlock; ++px) {
            double rgb[3] = {0, 0, 0};
            int hits = 0;
            if (uniform) {
              if (inside & 1) {
                // The gradient is linear, so its mean over the pixel is its value at the centre.
                shade((px + 0.5) / kUnit, (py + 0.5) / kUnit, inside, rgb);
                for (double& c : rgb) c *= kSamples * kSamples;
                hits = kSamples * kSamples;
              }
            } else {
              for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                  const double x = sample_at(px, sx), y = sample_at(py, sy);
                  const int here = region(x, y);
                  if (!(here & 1)) continue;
                  shade(x, y, here, rgb);
                  ++hits;
                }
              }
            }
            put(px, py, rgb, hits);
          }
        }
      }
    }
    return std::shared_ptr<const RgbaImage>(std::move(image));
  }();
  return icon;
}

PermissionTable page_permissions() {
  PermissionTable table;
  table.windows = {"main"};
  table.rules = {
      {"core:app", "allow-version", "plugin:app|version"},
      {"core:event", "allow-listen", "plugin:event|listen"},
      {"core:event", "allow-unlisten", "plugin:event|unlisten"},
      {"core:window", "allow-start-dragging", "plugin:window|start_dragging"},
      {"autostart", "allow-enable", "plugin:autostart|enable"},
      {"autostart", "allow-disable", "plugin:autostart|disable"},
      {"autostart", "allow-is-enabled", "plugin:autostart|is_enabled"},
      {"notification", "allow-is-permission-granted", "plugin:notification|is_permission_granted"},
      {"notification", "allow-request-permission", "plugin:notification|request_permission"},
      {"notification", "allow-notify", "plugin:notification|notify"},
      {"opener", "allow-open-url", "plugin:opener|open_url"},
      {"process", "allow-restart", "plugin:process|restart"},
      {"updater", "allow-check", "plugin:updater|check"},
      {"updater", "allow-download-and-install", "plugin:updater|download_and_install"},
  };
  // The opener has no scope of its own: it admits the Full Disk Access settings the page
  // links to and ordinary web and mail addresses, never files or other applications' schemes.
  table.opener_urls = {std::string(kFullDiskAccessUrl)};
  table.opener_schemes = {"https", "http", "mailto"};
  return table;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<CspDirective> csp_directives(CspForm form) {
  std::vector<CspDirective> d = {
      {"default-src", {"'self'", "ipc:", "ipc://localhost"}},
      {"connect-src", {"ipc:", "ipc://localhost"}},
      {"img-src", {"'self'", "asset:", "asset://localhost", "blob:", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"frame-src", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  };
  if (form == CspForm::Development) {
    d[0].sources.emplace_back(kDevServer);
    d[1].sources.emplace_back(kDevServer);
    d[1].sources.emplace_back(kDevReload);
    d[4].sources.emplace_back(kDevServer);
  }
  return d;
}

std::string csp_text(CspForm form) {
  std::string text;
  for (const auto& directive : csp_directives(form)) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const auto& source : directive.sources) text += " " + source;
  }
  return text;
}

bool PermissionTable::allows(std::string_view command, std::string_view window_label,
                             bool local_content) const {
  if (!local_content) return false;
  if (std::find(windows.begin(), windows.end(), window_label) == windows.end()) return false;
  return std::any_of(rules.begin(), rules.end(),
                     [&](const PermissionRule& rule) { return rule.command == command; });
}

bool PermissionTable::opener_allows(std::string_view url) const {
  // Control characters and spaces have no place in an address handed to another program.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  if (std::find(opener_urls.begin(), opener_urls.end(), url) != opener_urls.end()) return true;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = lower_ascii(url.substr(0, colon));
  if (std::find(opener_schemes.begin(), opener_schemes.end(), scheme) == opener_schemes.end()) {
    return false;
  }
  // A web address must name a host.
  if (scheme == "http" || scheme == "https") {
    const std::string_view rest = url.substr(colon + 1);
    return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
  }
  return url.size() > colon + 1;
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = "Tidora";
  config.version = "1.0.1";
  config.identifier = kAppIdentifier;
  config.package_name = "tidora";
  config.package_description = "Tidora - Mac developer and user system maintenance tool";
  config.package_authors = {"The Tidora developers"};
  config.windows = {main_window()};
  config.csp = csp_text(CspForm::Production);
  config.dev_csp = csp_text(CspForm::Development);
  config.dev = {"../dist", fmt::format("{}/", kDevServer)};
  config.bundle = {"icons/icon.icns", window_icon()};
  config.updater = {{TIDORA_UPDATER_ENDPOINT}, TIDORA_UPDATER_PUBKEY, {}};
#ifdef TIDORA_UPDATER_TEST_TIME_DIVISOR
  // Only the build that the update tests make sets this, so that a trickling server meets the
  // bounds in seconds; the program itself keeps them as they are.
  config.updater.bounds = config.updater.bounds.shortened(TIDORA_UPDATER_TEST_TIME_DIVISOR);
#endif
  config.permissions = page_permissions();
  config.build_flavor = std::string(kBuildFlavor);
  config.assets = &AssetStore::embedded();
  return config;
}

}  // namespace tidora

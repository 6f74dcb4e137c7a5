/*
 * Checks the built-in configuration: both content-security-policy strings verbatim, the single
 * main window and its drawn icon, which page commands and addresses the permission table admits,
 * and that the updater key is a minisign public-key file whose comment carries the key id.
 */
#include "desktop/app_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "desktop/assets.h"

namespace tidora {
namespace {

TEST(AppConfig, ContentSecurityPolicyInBothForms) {
  EXPECT_EQ(csp_text(CspForm::Production),
            "default-src 'self' ipc: ipc://localhost; connect-src ipc: ipc://localhost; "
            "img-src 'self' asset: asset://localhost blob: data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; object-src 'none'; base-uri 'self'; frame-src 'none'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(csp_text(CspForm::Development),
            "default-src 'self' ipc: ipc://localhost http://localhost:1420; "
            "connect-src ipc: ipc://localhost http://localhost:1420 ws://localhost:1421; "
            "img-src 'self' asset: asset://localhost blob: data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' http://localhost:1420; object-src 'none'; base-uri 'self'; "
            "frame-src 'none'; frame-ancestors 'none'");
  // The configuration must hold exactly what csp_text yields, so the policy is changed through
  // csp_directives alone.
  const AppConfig config = app_config();
  EXPECT_EQ(config.csp, csp_text(CspForm::Production));
  EXPECT_EQ(config.dev_csp, csp_text(CspForm::Development));
}

TEST(AppConfig, OneMainWindowOfFixedSize) {
  const AppConfig config = app_config();
  EXPECT_EQ(config.product_name, "Tidora");
  EXPECT_EQ(config.version, "1.0.1");
  EXPECT_EQ(config.identifier, "com.quillon.tidora");
  EXPECT_EQ(config.build_flavor, "developer_id");
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(900.0, 600.0));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(800.0, 540.0));
  EXPECT_EQ(w.max_size, std::nullopt);
  EXPECT_TRUE(w.center && w.resizable && w.visible && w.decorations && w.hidden_title);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_EQ(config.dev.dev_url, "http://localhost:1420/");

  const auto& icon = *config.bundle.window_icon;
  // Drawn at the largest size the window system takes.
  ASSERT_EQ(std::make_pair(icon.width, icon.height), std::make_pair(256u, 256u));
  ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
  // Pixel (0, 0) lies outside the rounded square, so no sample hits and its alpha keeps the zero
  // the buffer was filled with.
  EXPECT_EQ(icon.rgba[3], 0);                                  // a transparent corner
  EXPECT_EQ(icon.rgba[(128u * 256u + 128u) * 4u + 3u], 255);  // an opaque middle
  // The square's left edge crosses pixel column 10 two thirds of the way in: it stays smoothed,
  // three of each row's eight samples covered.
  EXPECT_EQ(icon.rgba[(128u * 256u + 9u) * 4u + 3u], 0);
  // 96 is lround(255 × 24 / 64). Column 10 sits in the block of columns 8 to 11, whose corner
  // samples straddle the edge, so it is sampled in full rather than filled as uniform.
  EXPECT_EQ(icon.rgba[(128u * 256u + 10u) * 4u + 3u], 96);
  EXPECT_EQ(icon.rgba[(128u * 256u + 11u) * 4u + 3u], 255);
  EXPECT_EQ(config.assets, &AssetStore::embedded());
}

TEST(AppConfig, PageMayCallOnlyListedServicesFromTheMainWindow) {
  const PermissionTable& table = app_config().permissions;
  for (const char* allowed : {"plugin:window|start_dragging", "plugin:app|version", "plugin:event|listen",
                              "plugin:opener|open_url", "plugin:updater|download_and_install",
                              "plugin:notification|notify", "plugin:autostart|is_enabled"}) {
    EXPECT_TRUE(table.allows(allowed, "main", true)) << allowed;
  }
  // Commands must match a rule exactly: a trailing space or a capital P fails, and services with
  // no rule, such as shell execute, are refused.
  for (const char* refused : {"plugin:window|set_size", "plugin:window|close", "plugin:shell|execute",
                              "plugin:notification|cancel", "plugin:opener|open_path",
                              "plugin:window|start_dragging ", "Plugin:window|start_dragging"}) {
    EXPECT_FALSE(table.allows(refused, "main", true)) << refused;
  }
  // The right command is still refused from another window label or from remote content.
  EXPECT_FALSE(table.allows("plugin:window|start_dragging", "other", true));
  EXPECT_FALSE(table.allows("plugin:window|start_dragging", "main", false));  // remote content
  EXPECT_EQ(table.rules.size(), 14u);
}

TEST(AppConfig, OpenerAdmitsTheSettingsPageAndWebAndMailAddressesOnly) {
  const PermissionTable& table = app_config().permissions;
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles", true},
      {"https://example.org/help", true},
      {"HTTP://example.org", true},
      {"mailto:support@example.org", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vscode://open?file=/x", false},
      {"https:///etc/passwd", false},
      {"https:example.org", false},
      {"https://example.org/\nrm", false},
      {"mailto:", false},
      {"/usr/bin/env", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(table.opener_allows(c.url), c.allowed) << c.url;
}

TEST(AppConfig, UpdaterDefaultsContactNoOneAndCarryAMinisignKey) {
  const UpdaterConfig updater = app_config().updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/Tidora/updates/latest.json"));

  // 152 Base64 characters hold a 113-byte file: a 55-character comment line, a 56-character key
  // line and two newlines.
  ASSERT_EQ(updater.pubkey.size(), 152u);
  const auto file = base64_decode(updater.pubkey);
  ASSERT_TRUE(file);
  // Two lines: the comment with the key id in hex, then "Ed" + key id + Ed25519 key in Base64.
  const auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file->substr(0, newline);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  ASSERT_TRUE(file->ends_with("\n"));
  // The length skips both newlines, leaving only the key line's Base64.
  const auto key = base64_decode(file->substr(newline + 1, file->size() - newline - 2));
  ASSERT_TRUE(key);
  // 42 bytes: the two-byte "Ed" tag, an eight-byte key id and a 32-byte Ed25519 key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::string id_hex;
  // The id sits little-endian in bytes 2 to 9, so it is printed from byte 9 down to byte 2 to
  // match the upper-case hex at the comment's end.
  for (int i = 9; i >= 2; --i) id_hex += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
  EXPECT_EQ(comment.substr(comment.size() - 16), id_hex);
}

}  // namespace
}  // namespace tidora

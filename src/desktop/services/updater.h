// In-app updates: the manifest at the configured HTTPS address, and a package that is checked
// against the configured minisign key before it replaces the program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "desktop/app_config.h"

namespace tidora {

namespace codes {
// The manifest or the package came too slowly: past its deadline or under its speed floor.
inline constexpr ErrorCode kUpdateTooSlow{"update_too_slow"};
// The package's signature is ours but names another release than the one offered.
inline constexpr ErrorCode kUpdateOtherRelease{"update_other_release"};
}  // namespace codes

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order; HTTPS only
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;
  std::string platform;                    // the manifest's key for this build, e.g. "linux-x86_64"
  // The program file an update replaces; empty when this program is not the desktop program
  // (the command line starts the same desktop), and then nothing is installed.
  std::filesystem::path install_path;
  // A certificate authority file trusted in place of the system's. Only tests set it: the
  // program never reads it from anywhere.
  std::string test_ca_file;
  // The HTTPS library, loaded on the first check or download rather than at start-up: with its
  // TLS stack it would otherwise weigh on every start of the program. Tests name a missing one.
  std::string curl_library = "libcurl.so.4";
  UpdaterBounds bounds;
};

// What the manifest offers for this platform.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the text of the minisign signature file
};

// The page's form: {version, currentVersion, date, notes}.
Json update_info_json(const UpdateInfo& info);

// Compares two versions "MAJOR.MINOR.PATCH[-pre][+build]" (a leading "v" is allowed) by the
// semantic-versioning order; none when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Whether a signature's trusted comment names `version` ("v" before it allowed): as a word of
// its own, as in "file:Tidora_1.0.2_linux-x86_64.tar.gz" or "version:1.0.2". Nothing that would
// make it another version may touch it: no digit, letter or "." before it; no digit, letter,
// "-", "+" or "." with a digit after it ("1.0.2-rc.1" and "1.0.2.1" do not name "1.0.2").
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

// Reads a manifest: {"version", "notes"?, "pub_date"?, "platforms": {<platform>: {"url",
// "signature" (Base64 of the signature file)}}}. None when it offers no newer version.
std::expected<std::optional<UpdateInfo>, std::string> parse_update_manifest(
    std::string_view text, std::string_view current_version, std::string_view platform);

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Fetches the manifest; the update it offers, or none when this version is current. Failures
  // are "internal" with a developer's text, or kUpdateTooSlow.
  Result<std::optional<UpdateInfo>> check() const;

  // Download events for the page: {"kind":"started","contentLength":N|null}, then
  // {"kind":"progress","chunkLength":N} per chunk, then {"kind":"finished"}.
  using Progress = std::function<void(const Json& event)>;

  // Downloads the package, checks its signature and only then replaces the program file.
  // Refuses a version that is not newer than the running one, any address that is not HTTPS
  // and, before downloading, a signature whose trusted comment does not name the version
  // offered (kUpdateOtherRelease): an older signed release cannot pass for a newer one.
  Status download_and_install(const UpdateInfo& update, const Progress& progress) const;

 private:
  UpdaterOptions options_;
};

}  // namespace tidora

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

#include "core/json_fwd.h"

namespace tidora {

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

// Reads a manifest: {"version", "notes"?, "pub_date"?, "platforms": {<platform>: {"url",
// "signature" (Base64 of the signature file)}}}. None when it offers no newer version.
std::expected<std::optional<UpdateInfo>, std::string> parse_update_manifest(
    std::string_view text, std::string_view current_version, std::string_view platform);

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Fetches the manifest; the update it offers, or none when this version is current.
  std::expected<std::optional<UpdateInfo>, std::string> check() const;

  // Download events for the page: {"kind":"started","contentLength":N|null}, then
  // {"kind":"progress","chunkLength":N} per chunk, then {"kind":"finished"}.
  using Progress = std::function<void(const Json& event)>;

  // Downloads the package, checks its signature and only then replaces the program file.
  // Refuses a version that is not newer than the running one and any address that is not
  // HTTPS.
  std::expected<void, std::string> download_and_install(const UpdateInfo& update,
                                                        const Progress& progress) const;

 private:
  UpdaterOptions options_;
};

}  // namespace tidora

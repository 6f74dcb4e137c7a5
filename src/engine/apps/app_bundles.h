// What the application scans read from application bundles, behind one seam so tests can
// count conversions or serve bundles without property lists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/bundle_info.h"

namespace tidora {

struct AppBundleReader {
  // The innermost ".app" at or above a path.
  std::function<std::optional<std::string>(std::string_view path)> enclosing_bundle;
  // Display name and identifier from an Info.plist; nothing for what cannot be read.
  std::function<BundleInfo(const std::string& info_plist_path)> read_info;
  // The icon as Base64 PNG, converted through a file in `temp_dir`.
  std::function<std::optional<std::string>(const std::string& bundle_path, const std::string& info_plist_path,
                                           const std::string& temp_dir)>
      app_icon;
  // The icon of a bundle, converted in the process's temporary folder.
  std::function<std::optional<std::string>(const std::string& bundle_path)> bundle_icon;
};

// The Info.plist and icon helpers of the product.
AppBundleReader system_app_bundle_reader();

// "<bundle>/Contents/Info.plist".
std::string bundle_info_plist_path(std::string_view bundle_path);

}  // namespace tidora

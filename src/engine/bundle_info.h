// What an application bundle says about itself: name, identifier and icon.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tidora {

// The string values of an Info.plist's top-level dictionary; values of other kinds are left
// out, so they read as absent.
using BundleDictionary = std::map<std::string, std::string, std::less<>>;

struct BundleInfo {
  std::optional<std::string> name;
  std::optional<std::string> bundle_id;
};

// The innermost ancestor (or the path itself) whose last component ends with ".app".
std::optional<std::string> enclosing_app_bundle(std::string_view path);
// The dictionary of an XML or binary property list; empty when missing or malformed.
BundleDictionary read_bundle_dictionary(const std::string& info_plist_path);
// The value trimmed of white space, or none when absent or empty.
std::optional<std::string> bundle_string_value(const BundleDictionary& dictionary,
                                               std::string_view key);
BundleInfo read_bundle_info(const std::string& info_plist_path);

// The bundle's icon as a 64 × 64 PNG in Base64, converted through a file in the user's
// temporary folder; none when the bundle has no Info.plist or no usable icon.
std::optional<std::string> bundle_icon_base64(const std::string& bundle_path);
std::optional<std::string> app_icon_base64(const std::string& bundle_path,
                                           const std::string& info_plist_path,
                                           const std::string& temp_dir);

}  // namespace tidora

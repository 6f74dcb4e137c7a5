/*
 * Builds an AppBundleReader from the product's bundle helpers and builds the Info.plist path of a
 * bundle.
 */
#include "engine/apps/app_bundles.h"

namespace tidora {

AppBundleReader system_app_bundle_reader() {
  AppBundleReader reader;
  reader.enclosing_bundle = enclosing_app_bundle;
  reader.read_info = read_bundle_info;
  reader.app_icon = app_icon_base64;
  reader.bundle_icon = bundle_icon_base64;
  return reader;
}

std::string bundle_info_plist_path(std::string_view bundle_path) {
  std::string path(bundle_path);
  // Adds a slash only when one is missing: "/A.app" and "/A.app/" both give
  // "/A.app/Contents/Info.plist".
  if (path.empty() || path.back() != '/') path += '/';
  path += "Contents/Info.plist";
  return path;
}

}  // namespace tidora

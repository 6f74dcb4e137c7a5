// Application bundles for tests: folders named "*.app" whose Info.plist is a two-line text
// ("name=…", "id=…"), and a reader over them that counts icon conversions.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_read.h"
#include "engine/apps/app_bundles.h"
#include "support/test_env.h"

namespace tidora::testing {

// Writes <bundle>/Contents/Info.plist in the fake form; an absent value leaves its line out.
inline void write_fake_info_plist(const std::filesystem::path& bundle, std::optional<std::string> name,
                                  std::optional<std::string> bundle_id) {
  std::string text;
  if (name) text += "name=" + *name + "\n";
  if (bundle_id) text += "id=" + *bundle_id + "\n";
  write_file(bundle / "Contents/Info.plist", text);
}

struct FakeAppBundles {
  std::shared_ptr<std::atomic<int>> icon_calls = std::make_shared<std::atomic<int>>(0);

  AppBundleReader reader() const {
    AppBundleReader r;
    r.enclosing_bundle = [](std::string_view path) -> std::optional<std::string> {
      std::string p(path);
      while (!p.empty() && p != "/") {
        const auto slash = p.find_last_of('/');
        const std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
        if (last.size() >= 4 && last.substr(last.size() - 4) == ".app") return p;
        if (slash == std::string::npos || slash == 0) break;
        p.resize(slash);
      }
      return std::nullopt;
    };
    r.read_info = [](const std::string& info_plist) {
      BundleInfo info;
      // Tests that read the live process table meet other tests' bundles, hostile ones among
      // them (a FIFO as Info.plist): read the way the product does.
      const std::string text = read_regular_file(info_plist, 1 << 20).value_or("");
      std::size_t start = 0;
      while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind("name=", 0) == 0 && line.size() > 5) info.name = line.substr(5);
        if (line.rfind("id=", 0) == 0 && line.size() > 3) info.bundle_id = line.substr(3);
        start = end + 1;
      }
      return info;
    };
    auto calls = icon_calls;
    r.app_icon = [calls](const std::string& bundle, const std::string& info_plist,
                         const std::string&) -> std::optional<std::string> {
      ++*calls;
      if (!std::filesystem::exists(info_plist)) return std::nullopt;
      return "icon:" + bundle;
    };
    r.bundle_icon = [calls](const std::string& bundle) -> std::optional<std::string> {
      ++*calls;
      if (!std::filesystem::exists(bundle + "/Contents/Info.plist")) return std::nullopt;
      return "icon:" + bundle;
    };
    return r;
  }
};

}  // namespace tidora::testing

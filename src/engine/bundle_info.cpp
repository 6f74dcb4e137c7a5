#include "engine/bundle_info.h"
#include "core/file_read.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/unicode.h"
#include "engine/icns.h"
#include "engine/paths.h"
#include "platform/temp_dir.h"

namespace tidora {
namespace {

constexpr std::uint32_t kIconSize = 64;

// Caps for files that whoever installed a bundle controls. Real Info.plists are a few KiB (the
// largest seen run to a few hundred); icns files hold up to ten images, the 1024-pixel ones a
// few MiB each, so 16 MiB passes every real icon and stops a planted giant before it is read.
// The converted icon is ours and small (64 × 64 pixels).
constexpr std::size_t kInfoPlistCap = std::size_t{1} << 20;
constexpr std::size_t kIconFileCap = std::size_t{16} << 20;
constexpr std::size_t kConvertedIconCap = std::size_t{1} << 20;

std::atomic<std::uint64_t> g_icon_counter{0};

// Creates `path` for us alone: never through a link, never over an existing file, since the
// name is predictable and the folder may be shared.
bool write_new_private_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The file name without its last extension; a name whose only dot leads keeps it.
std::optional<std::string> file_stem(std::string_view path) {
  const std::string name = last_component(path);
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The in-process stand-in for the image tool: reads the icns file and writes a PNG to `out`.
bool convert_icon(const std::string& icon_path, const std::string& out) {
  auto icns = read_regular_file(icon_path, kIconFileCap);
  if (!icns) return false;
  auto png = icns_to_png(*icns, kIconSize);
  if (!png) return false;
  return write_new_private_file(out, *png);
}

}  // namespace

std::optional<std::string> enclosing_app_bundle(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.ends_with(".app")) return std::string(rest);
    if (slash == std::string_view::npos || slash == 0) break;
    rest = rest.substr(0, slash);
  }
  return std::nullopt;
}

BundleDictionary read_bundle_dictionary(const std::string& info_plist_path) {
  BundleDictionary out;
  auto bytes = read_regular_file(info_plist_path, kInfoPlistCap);
  if (!bytes || bytes->empty()) return out;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  if (root == nullptr) return out;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return out;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root, &iter);
  if (iter == nullptr) return out;
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iter, &key, &value);
    if (key == nullptr) break;
    if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      if (text != nullptr) {
        out.insert_or_assign(key, text);
        std::free(text);
      }
    }
    std::free(key);
  }
  std::free(iter);
  return out;
}

std::optional<std::string> bundle_string_value(const BundleDictionary& dictionary,
                                               std::string_view key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  const std::string_view trimmed = trim_unicode(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

BundleInfo read_bundle_info(const std::string& info_plist_path) {
  const BundleDictionary dictionary = read_bundle_dictionary(info_plist_path);
  BundleInfo info;
  info.name = bundle_string_value(dictionary, "CFBundleDisplayName");
  if (!info.name) info.name = bundle_string_value(dictionary, "CFBundleName");
  info.bundle_id = bundle_string_value(dictionary, "CFBundleIdentifier");
  return info;
}

std::optional<std::string> bundle_icon_base64(const std::string& bundle_path) {
  const std::string info_plist = bundle_path + "/Contents/Info.plist";
  if (!path_exists(info_plist)) return std::nullopt;
  auto temp_dir = user_temp_dir();
  if (!temp_dir) return std::nullopt;
  return app_icon_base64(bundle_path, info_plist, *temp_dir);
}

std::optional<std::string> app_icon_base64(const std::string& bundle_path,
                                           const std::string& info_plist_path,
                                           const std::string& temp_dir) {
  const BundleDictionary dictionary = read_bundle_dictionary(info_plist_path);
  auto icon_name = bundle_string_value(dictionary, "CFBundleIconFile");
  if (!icon_name) icon_name = bundle_string_value(dictionary, "CFBundleIconName");
  if (!icon_name) return std::nullopt;

  std::string icon_path = bundle_path + "/Contents/Resources/" + *icon_name;
  if (!icon_name->ends_with(".icns")) icon_path += ".icns";
  if (!path_exists(icon_path)) return std::nullopt;

  const std::uint64_t n = g_icon_counter.fetch_add(1, std::memory_order_relaxed);
  const auto stem = file_stem(icon_path);
  if (!stem) return std::nullopt;
  const std::string out =
      temp_dir + "/" + fmt::format("tidora_icon_{}_{}_{}.png", ::getpid(), n, *stem);

  // A failed conversion leaves nothing behind: it removes what it created, and a name that
  // was already taken belongs to someone else and is left alone.
  if (!convert_icon(icon_path, out)) return std::nullopt;
  auto bytes = read_regular_file(out, kConvertedIconCap, O_NOFOLLOW);
  ::unlink(out.c_str());
  if (!bytes) return std::nullopt;
  return base64_encode(*bytes);
}

}  // namespace tidora

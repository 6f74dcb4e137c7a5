/*
 * Finds the files and folders an uninstalled application leaves behind and turns them into
 * JSON-ready results. Bundles take one path: the direct entries of nine Library folders, listed
 * once per batch, are matched against each application's id and lower-cased name, and a fixed
 * table adds known tool folders outside the Library. Desktop programs take the other path: the XDG
 * places are searched for folders named after the program but not after any other listed program.
 * On both paths every candidate is resolved through links and must pass a ResidueScope built from
 * the home, so a link cannot carry a leftover outside the allowed roots.
 */
#include "engine/apps/residue_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/json.h"
#include "core/unicode.h"
#include "engine/apps/installed_apps.h"
#include "engine/paths.h"
#include "engine/scan_progress.h"
#include "platform/user_folders.h"

namespace tidora {
namespace fs = std::filesystem;

namespace {

// Deleter for std::unique_ptr, so the directory handle is closed on every return and exception
// path out of the listing loops.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Compares whole components, so "a/../b" is true while a name such as "a..b" is not.
bool has_parent_component(std::string_view path) {
  for (const auto& part : fs::path(path)) {
    if (part == "..") return true;
  }
  return false;
}

// Plain concatenation with no normalisation: home "/Users/u" and "Caches" give
// "/Users/u/Library/Caches".
std::string library_folder_path(const std::string& home, std::string_view folder) {
  return home + "/Library/" + std::string(folder);
}

// The canonical form, or the path as it is when it cannot be resolved.
std::string canonical_or_same(const std::string& path) {
  auto canonical = canonicalize_item_path(path);
  return canonical ? canonical->string() : path;
}

// An XDG place searched for a desktop program's leftovers, with the label its items carry.
struct XdgPlace {
  std::string folder;
  // A view of the string literals written in xdg_places, which have static storage, so it stays
  // valid after the vector is returned.
  std::string_view label;
  bool by_id_only = false;  // ~/.var/app holds one folder per application id
};

// Five places in a fixed order, and only the last is matched by id alone; build_residue_scope adds
// these same folders as Library roots, so a found XDG leftover also passes the scope check.
std::vector<XdgPlace> xdg_places(const std::string& home) {
  const UserFolders folders = user_folders(home);
  return {{folders.config_home, "~/.config"},
          {folders.cache_root, "~/.cache"},
          {folders.data_home, "~/.local/share"},
          {folders.state_home, "~/.local/state"},
          {home + "/.var/app", "~/.var/app", true}};
}

// Folders of those places that belong to the desktop or to every program, never to one.
constexpr std::string_view kSharedXdgNames[] = {
    "applications", "autostart", "icons", "mime", "fonts", "themes", "trash", "flatpak", "desktop-directories",
    "menus", "recently-used.xbel", "user-dirs.dirs", "user-dirs.locale", "mimeapps.list", "systemd", "dconf",
    "gtk-2.0", "gtk-3.0", "gtk-4.0", "tidora", "keyrings", "sounds", "backgrounds", "thumbnails", "fontconfig",
};

// The home and the user's own folders, canonical; a leftover is never one of them or above one.
std::vector<std::string> own_folders(const std::string& home) {
  std::vector<std::string> out;
  // The empty name stands for the home itself.
  for (std::string_view name : {"", "Documents", "Desktop", "Downloads", "Pictures", "Music", "Videos", "Public", "Templates"}) {
    const std::string path = name.empty() ? home : home + "/" + std::string(name);
    // Prefix canonicalisation keeps folders that do not exist yet, placed under their nearest
    // existing ancestor; a path with no resolvable ancestor is dropped.
    if (auto canonical = canonicalize_existing_prefix(path)) out.push_back(std::move(*canonical));
  }
  return out;
}

}  // namespace

// An empty id or an empty variant is skipped, and exact duplicates are kept once. For the name "My
// App" and id "org.x.MyApp" the result is "org.x.MyApp", "My App", "my app", "My-App", "my-app",
// "MyApp", "myapp"; for "Notely" the dashed and joined forms equal the name, so only "Notely" and
// "notely" follow the id.
std::vector<std::string> xdg_leftover_names(const InstalledAppEntry& app) {
  std::vector<std::string> names;
  const auto add = [&](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  add(app.bundle_id);
  const std::string name(trim_unicode(app.name));
  std::string dashed = name, joined_name;
  // Only the ASCII blank is replaced; other whitespace inside the name stays.
  std::replace(dashed.begin(), dashed.end(), ' ', '-');
  for (char c : name) {
    if (c != ' ') joined_name += c;
  }
  for (const auto& variant : {name, dashed, joined_name}) {
    add(variant);
    add(to_lower_unicode(variant));
  }
  return names;
}

// Matching is by lower-cased whole entry name, not substring, so "notely-sync" does not count for
// "Notely". A name that any other listed application also yields is dropped for both, and each
// kept item is resolved, kept out of the user's own folders, scope-checked and added once.
std::vector<ResidueItem> scan_xdg_leftovers(const InstalledAppEntry& app, const std::vector<InstalledAppEntry>& listed,
                                            const std::string& home, const ResidueScope& scope) {
  std::vector<ResidueItem> items;
  const auto lowered = [](const std::vector<std::string>& names) {
    std::unordered_set<std::string> out;
    for (const auto& n : names) out.insert(to_lower_unicode(n));
    return out;
  };
  const auto mine = lowered(xdg_leftover_names(app));
  std::unordered_set<std::string> others;
  // Entries with the same bundle path are taken as the application itself; every other entry
  // contributes its names.
  for (const auto& other : listed) {
    if (other.bundle_path == app.bundle_path) continue;
    for (auto& n : lowered(xdg_leftover_names(other))) others.insert(std::move(n));
  }
  const auto own = own_folders(home);
  // Receives the unresolved path; the item records the resolved one, so a link appears under its
  // target's path.
  const auto add = [&](const std::string& path, std::string_view label) {
    const std::string resolved = canonical_or_same(path);
    for (const auto& folder : own) {
      if (path_within(folder, resolved)) return;  // the folder itself or one above it
    }
    if (!check_residue_in_scope(resolved, scope)) return;
    const std::string shown = utf8_lossy(resolved);
    for (const auto& item : items) {
      if (item.path == shown) return;
    }
    // Not a tool folder, selected by default, empty selection key, pinned to the object resolved
    // now.
    items.push_back({shown, std::string(label), residue_path_size(resolved), false, true, {}, pin_in_folder(resolved)});
  };

  for (const auto& place : xdg_places(home)) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(place.folder.c_str()));
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view raw = entry->d_name;
      if (raw != "." && raw != "..") names.emplace_back(raw);
    }
    // readdir order is unspecified; sorting the raw bytes makes the result order stable between
    // runs.
    std::sort(names.begin(), names.end());
    for (const auto& raw : names) {
      const std::string lower = to_lower_unicode(utf8_lossy(raw));
      // In ~/.var/app the raw name must equal the id byte for byte, and an empty id matches
      // nothing; elsewhere the lower-cased name is looked up in this application's names.
      const bool matches = place.by_id_only ? (!app.bundle_id.empty() && raw == app.bundle_id) : mine.contains(lower);
      if (!matches || others.contains(lower)) continue;
      // Compared lower-cased, so "Trash" or "Icons" is skipped as well.
      if (std::find(std::begin(kSharedXdgNames), std::end(kSharedXdgNames), lower) != std::end(kSharedXdgNames)) continue;
      // Joined from the raw bytes, not the lossy UTF-8 form, so a name with invalid UTF-8 still
      // reaches the file on disk.
      add(place.folder + "/" + raw, place.label);
    }
  }
  // Added on its own because the autostart folder is among the shared names the loop skips; the
  // file is tested without following links, and add ignores it when an earlier step already found
  // the same path.
  if (!app.bundle_id.empty()) {
    const std::string autostart = user_folders(home).config_home + "/autostart/" + app.bundle_id + ".desktop";
    if (path_exists(autostart, Links::NoFollow)) add(autostart, "~/.config/autostart");
  }
  return items;
}

const std::vector<AppExtraDataRule>& app_extra_data_rules() {
  // A function-local static is initialised once and thread-safely, which matters because batch
  // scans call this from several pool threads. Paths start with "~/" and are expanded against the
  // home at use.
  static const std::vector<AppExtraDataRule> rules = {
      {"com.apple.dt.Xcode",
       {"~/Library/Developer/Xcode/DerivedData", "~/Library/Developer/Xcode/Archives",
        "~/Library/Developer/Xcode/iOS DeviceSupport", "~/Library/Developer/Xcode/watchOS DeviceSupport",
        "~/Library/Developer/CoreSimulator"},
       "Xcode 专属数据"},
      {"com.microsoft.VSCode",
       {"~/.vscode/extensions", "~/.vscode/argv.json", "~/Library/Application Support/Code"},
       "VS Code 专属数据"},
      {"com.docker.docker",
       {"~/Library/Containers/com.docker.docker", "~/Library/Group Containers/group.com.docker", "~/.docker"},
       "Docker Desktop 专属数据"},
      {"com.jetbrains.*", {"~/Library/Application Support/JetBrains"}, "JetBrains 专属数据"},
      {"com.google.android.studio", {"~/.android", "~/Library/Android"}, "Android Studio 专属数据"},
  };
  return rules;
}

bool extra_rule_matches(std::string_view pattern, std::string_view bundle_id) {
  if (bundle_id.empty()) return false;
  // Only the "*" is cut, the dot stays: "com.jetbrains.*" needs the prefix "com.jetbrains.", so
  // "com.jetbrains" and "com.jetbrainsX.idea" fail while "com.jetbrains.idea" matches.
  if (pattern.ends_with(".*")) return bundle_id.starts_with(pattern.substr(0, pattern.size() - 1));
  return bundle_id == pattern;
}

// Climbs one component at a time until canonicalize_item_path succeeds, then appends the
// remembered names outermost first. With /h/link linking to /real, "/h/link/a/b" remembers "b"
// then "a", resolves /h/link to /real and returns "/real/a/b".
std::optional<std::string> canonicalize_existing_prefix(std::string_view path) {
  fs::path current{std::string(path)};
  std::vector<fs::path> missing;  // innermost first
  while (true) {
    if (auto resolved = canonicalize_item_path(current)) {
      fs::path out = std::move(*resolved);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out.string();
    }
    const fs::path last = current.filename();
    // An empty last component comes from an empty path or a trailing separator; "." and ".."
    // cannot be appended below a resolved ancestor without changing what they mean.
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    const fs::path parent = current.parent_path();
    // A relative single name has an empty parent, and the root is its own parent; both end the
    // climb with no result.
    if (parent.empty() || parent == current) return std::nullopt;
    missing.push_back(last);
    current = parent;
  }
}

// Without a home the scope has no roots and rejects every path. Folders that do not exist yet
// still become roots under their nearest existing ancestor, so the nine Library folders plus five
// XDG places always give fourteen roots when the home's prefix resolves.
ResidueScope build_residue_scope(std::string_view bundle_id, const std::optional<std::string>& home) {
  ResidueScope scope;
  if (!home) return scope;
  for (auto folder : residue_library_folders) {
    if (auto root = canonicalize_existing_prefix(library_folder_path(*home, folder))) {
      scope.library_roots.push_back(std::move(*root));
    }
  }
  for (const auto& place : xdg_places(*home)) {
    if (auto root = canonicalize_existing_prefix(place.folder)) scope.library_roots.push_back(std::move(*root));
  }
  for (const auto& rule : app_extra_data_rules()) {
    if (!extra_rule_matches(rule.pattern, bundle_id)) continue;
    for (auto text : rule.paths) {
      // Only home-relative rule paths with no ".." become extra roots; for "com.docker.docker"
      // that gives three.
      if (!text.starts_with("~/") || has_parent_component(text.substr(2))) continue;
      if (auto root = canonicalize_existing_prefix(expand_tilde(text, *home).string())) {
        scope.extra_roots.push_back(std::move(*root));
      }
    }
  }
  return scope;
}

// The path is canonicalised again here, so a link whose target lies outside every root is refused
// even when the link itself sits in a Library folder.
Status check_residue_in_scope(std::string_view path, const ResidueScope& scope) {
  const auto refuse = [&] {
    return std::unexpected(user_error_with_param(codes::kResiduePathOutOfScope,
                                                 fmt::format("残留路径 {} 不在允许的清理范围内，已拒绝", path),
                                                 "path", path));
  };
  // Empty, relative and ".."-bearing paths are refused before any file-system access.
  if (path.empty() || !path.starts_with('/') || has_parent_component(path)) return refuse();
  const auto canonical = canonicalize_existing_prefix(path);
  if (!canonical) return refuse();
  for (const auto& root : scope.library_roots) {
    // Strictly below: a Library folder itself such as ~/Library/Caches is refused, and the
    // comparison uses components, so "CachesX/y" is not below "Caches".
    if (path_below(*canonical, root)) return {};
  }
  for (const auto& root : scope.extra_roots) {
    // Inside or equal, so an extra root such as ~/.docker may itself be a leftover.
    if (path_within(*canonical, root)) return {};
  }
  return refuse();
}

std::uint64_t residue_path_size(const std::string& path) { return path_size_bytes(path); }

std::optional<LibraryListing> list_residue_library(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  // Without <home>/Library there is nothing to list, and callers then skip the Library branch
  // entirely, including the extra-data rules.
  if (!path_exists(*home + "/Library")) return std::nullopt;
  LibraryListing listing;
  for (auto folder : residue_library_folders) {
    const std::string folder_path = library_folder_path(*home, folder);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder_path.c_str()));
    if (!dir) continue;
    // The name views the constexpr folder table, which has static storage.
    LibraryFolder out{folder, {}};
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      // Entries keep readdir order; the shown name is made valid UTF-8 while the path keeps the
      // raw bytes needed to open it.
      out.entries.push_back({utf8_lossy(raw), folder_path + "/" + std::string(raw)});
    }
    listing.push_back(std::move(out));
  }
  return listing;
}

AppResidue scan_app_residues(const ResidueAppInput& input, const std::optional<LibraryListing>& listing,
                             const std::optional<std::string>& home, ScanProgressSink* sink,
                             const std::vector<InstalledAppEntry>& listed) {
  AppResidue residue{input.app_key, input.app.bundle_id, input.app.name, {}, 0, false};
  // Any source other than a bundle counts as a desktop program.
  const bool desktop_program = input.app.source != AppSource::Bundle;
  // With a home, desktop programs get only the XDG search and never the Library listing; without a
  // home they fall through to the Library branch.
  if (desktop_program && home) {
    residue.items = scan_xdg_leftovers(input.app, listed, *home, build_residue_scope(input.app.bundle_id, home));
    for (const auto& item : residue.items) residue.total_bytes += item.size_bytes;
    // Without an id only the name variants were looked for.
    residue.scan_complete = !input.app.bundle_id.empty();
  } else if (listing) {
    const std::string& bundle_id = input.app.bundle_id;
    const std::string lower_name = to_lower_unicode(input.app.name);
    const ResidueScope scope = build_residue_scope(bundle_id, home);

    for (const auto& folder : *listing) {
      for (const auto& entry : folder.entries) {
        // The id is a case-sensitive substring test; the name is a lower-cased substring test, so
        // "Notes" matches "com.APPLE.notes.cache". An empty id or name disables its test.
        const bool by_id = !bundle_id.empty() && entry.name.find(bundle_id) != std::string::npos;
        const bool by_name = !lower_name.empty() && to_lower_unicode(entry.name).find(lower_name) != std::string::npos;
        if (!by_id && !by_name) continue;
        const std::string resolved = canonical_or_same(entry.path);
        // The scope is built for this id, so the extra roots of a matching rule are accepted as
        // well.
        if (!check_residue_in_scope(resolved, scope)) continue;
        residue.items.push_back({utf8_lossy(resolved), std::string(folder.name), residue_path_size(resolved), false,
                                 true, {}, pin_in_folder(resolved)});
      }
    }

    if (!bundle_id.empty() && home) {
      for (const auto& rule : app_extra_data_rules()) {
        if (!extra_rule_matches(rule.pattern, bundle_id)) continue;
        for (auto text : rule.paths) {
          const std::string path = expand_tilde(text, *home).string();
          if (!path_exists(path)) continue;
          const std::string resolved = canonical_or_same(path);
          const std::string shown = utf8_lossy(resolved);
          bool duplicate = false;
          // An extra path already found in the Library keeps its Library category and stays marked
          // as no tool folder.
          for (const auto& item : residue.items) duplicate = duplicate || item.path == shown;
          if (duplicate || !check_residue_in_scope(resolved, scope)) continue;
          residue.items.push_back(
              {shown, std::string(rule.label), residue_path_size(resolved), true, true, {}, pin_in_folder(resolved)});
        }
      }
    }

    for (const auto& item : residue.items) residue.total_bytes += item.size_bytes;
    // Without an id only names were matched and no extra rule could apply, so the scan is marked
    // incomplete.
    residue.scan_complete = !bundle_id.empty();
  }
  // Under residue_batch_scan_task this runs on pool threads, so the sink may receive reports from
  // several threads at once.
  if (sink != nullptr) {
    try {
      sink->report({input.app.name, "done", residue.items.size(), residue.total_bytes});
    } catch (...) {
      // A progress event that cannot be delivered changes nothing about the result.
    }
  }
  return residue;
}

// The listing is read once and shared read-only by every task. Results are pre-sized so each task
// writes only its own index, which keeps input order regardless of finishing order.
std::vector<AppResidue> residue_batch_scan_task(const std::vector<ResidueAppInput>& inputs, ScanProgressSink* sink,
                                                const std::optional<std::string>& home,
                                                const std::vector<InstalledAppEntry>& listed) {
  const auto listing = list_residue_library(home);
  std::vector<AppResidue> results(inputs.size());
  tbb::parallel_for(std::size_t{0}, inputs.size(),
                    [&](std::size_t i) { results[i] = scan_app_residues(inputs[i], listing, home, sink, listed); });
  return results;
}

// The pin is not written; only these six fields leave the process.
Json residue_item_to_json(const ResidueItem& item) {
  Json out = Json::object();
  out["path"] = item.path;
  out["category"] = item.category;
  out["size_bytes"] = item.size_bytes;
  out["is_dev_tool"] = item.is_dev_tool;
  out["selected"] = item.selected;
  out["selection_key"] = item.selection_key;
  return out;
}

Json app_residue_to_json(const AppResidue& residue) {
  Json items = Json::array();
  for (const auto& item : residue.items) items.push_back(residue_item_to_json(item));
  Json inner = Json::object();
  inner["bundle_id"] = residue.bundle_id;
  inner["app_name"] = residue.app_name;
  inner["items"] = std::move(items);
  inner["total_bytes"] = residue.total_bytes;
  inner["scan_complete"] = residue.scan_complete;
  Json out = Json::object();
  out["app_key"] = residue.app_key;
  out["residue"] = std::move(inner);
  return out;
}

}  // namespace tidora

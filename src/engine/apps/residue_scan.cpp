#include "engine/apps/residue_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/json.h"
#include "core/unicode.h"
#include "engine/cache/cache_scan.h"
#include "engine/apps/installed_apps.h"
#include "engine/operation/snapshot_registry.h"

namespace tidora {
namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The components of a path split on "/", empty ones dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool has_parent_component(std::string_view path) {
  for (auto part : components(path)) {
    if (part == "..") return true;
  }
  return false;
}

// `root` is a component-wise prefix of `path`; `strict` also refuses the root itself.
bool lies_under(std::string_view path, std::string_view root, bool strict) {
  const auto p = components(path);
  const auto r = components(root);
  if (p.size() < r.size() || (strict && p.size() == r.size())) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::string library_folder_path(const std::string& home, std::string_view folder) {
  return home + "/Library/" + std::string(folder);
}

// "~/x" under the home, "~" the home itself, anything else as written.
std::string expand_tilde(std::string_view text, const std::string& home) {
  if (text == "~") return home;
  if (text.starts_with("~/")) return home + "/" + std::string(text.substr(2));
  return std::string(text);
}

UserError selection_error(ErrorCode code, std::string_view message) { return user_error_new(code, message); }

const KeyedItems<InstalledAppEntry>* installed_apps_of(const SnapshotEntry& entry) {
  return std::get_if<KeyedItems<InstalledAppEntry>>(&entry.payload);
}

// Phase one, under the registry lock: the applications behind the keys.
Result<std::vector<ResidueAppInput>> resolve_inputs(SnapshotRegistry& registry, const std::string& snapshot_id,
                                                    const std::vector<std::string>& app_keys) {
  std::unordered_set<std::string_view> seen;
  for (const auto& key : app_keys) {
    if (trim_unicode(key).empty()) return std::unexpected(selection_error(codes::kSelectionEmpty, "选择不能为空"));
    if (!seen.insert(key).second) {
      return std::unexpected(selection_error(codes::kSelectionDuplicated, "选择项不能重复"));
    }
  }
  TRY(require_selection(app_keys));

  const SnapshotEntry* entry = TRY(registry.get_snapshot(snapshot_id, SnapshotKind::InstalledApps));
  if (registry.now() >= entry->expires_at_ms) {
    return std::unexpected(user_error_new(codes::kSnapshotStale, "快照不存在或已失效"));
  }
  const auto* apps = installed_apps_of(*entry);
  if (apps == nullptr) {
    return std::unexpected(user_error_new(codes::kSnapshotPayloadMismatch, "快照类型与载荷不匹配"));
  }
  std::vector<ResidueAppInput> inputs;
  inputs.reserve(app_keys.size());
  for (const auto& key : app_keys) {
    const auto it = apps->find(key);
    if (it == apps->end()) return std::unexpected(selection_error(codes::kSelectionMissing, "选择项不存在"));
    inputs.push_back({key, it->second});
  }
  return inputs;
}

UserError unknown_app_key_error() {
  return user_error_new(codes::kResidueUnknownAppKey, "残留快照引用了未知应用选择项");
}

// Phase three, under the registry lock: tie the leftovers to live application keys, re-check
// their scope and register them; the keys go back into the items.
Result<Json> register_residues(SnapshotRegistry& registry, std::vector<AppResidue> results) {
  if (results.empty()) return std::unexpected(user_error_new(codes::kResidueBatchEmpty, "残留批次不能为空"));

  std::vector<ResidueSnapshotEntry> entries;
  std::optional<std::unordered_map<std::string, std::string>> index;
  for (const auto& result : results) {
    if (trim_unicode(result.app_key).empty()) {
      return std::unexpected(user_error_new(codes::kResidueBatchMissingAppKey, "残留批次缺少应用选择项"));
    }
    if (result.items.empty()) continue;
    if (!index) index = TRY(registry.installed_app_key_index());
    if (!index->contains(result.app_key)) return std::unexpected(unknown_app_key_error());
    for (const auto& item : result.items) {
      entries.push_back({result.app_key, item.path, item.category, item.size_bytes});
    }
  }

  // Every path again, with the scope of the application as the live snapshot names it.
  if (!entries.empty()) {
    const auto fresh = TRY(registry.installed_app_key_index());
    std::unordered_map<std::string, ResidueScope> scopes;
    for (const auto& entry : entries) {
      const auto app = fresh.find(entry.app_key);
      if (app == fresh.end()) return std::unexpected(unknown_app_key_error());
      auto scope = scopes.find(app->second);
      if (scope == scopes.end()) scope = scopes.emplace(app->second, build_residue_scope(app->second)).first;
      TRY_VOID(check_residue_in_scope(entry.path, scope->second));
    }
  }

  const auto registration = TRY(registry.register_keyed_snapshot(SnapshotKind::Residues, std::move(entries)));
  std::size_t next = 0;
  for (auto& result : results) {
    for (auto& item : result.items) {
      if (next >= registration.keys.size()) {
        return std::unexpected(user_error_new(codes::kInternal, "残留选择 key 数量与快照不一致"));
      }
      item.selection_key = registration.keys[next++];
    }
  }
  if (next != registration.keys.size()) {
    return std::unexpected(user_error_new(codes::kResidueSelectionCountMismatch, "残留选择 key 数量与快照不一致"));
  }

  const auto expires_at_ms = TRY(registry.current_snapshot_expiry(SnapshotKind::Residues));
  Json value = Json::array();
  for (const auto& result : results) value.push_back(app_residue_to_json(result));
  return snapshot_envelope(registration.snapshot_id, expires_at_ms, std::move(value));
}

}  // namespace

const std::vector<AppExtraDataRule>& app_extra_data_rules() {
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
  if (pattern.ends_with(".*")) return bundle_id.starts_with(pattern.substr(0, pattern.size() - 1));
  return bundle_id == pattern;
}

std::optional<std::string> canonicalize_existing_prefix(std::string_view path) {
  fs::path current{std::string(path)};
  std::vector<fs::path> missing;  // innermost first
  while (true) {
    if (auto resolved = real_path(current.string())) {
      fs::path out(*resolved);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out.string();
    }
    const fs::path last = current.filename();
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    const fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    missing.push_back(last);
    current = parent;
  }
}

ResidueScope build_residue_scope(std::string_view bundle_id, const std::optional<std::string>& home) {
  ResidueScope scope;
  if (!home) return scope;
  for (auto folder : residue_library_folders) {
    if (auto root = canonicalize_existing_prefix(library_folder_path(*home, folder))) {
      scope.library_roots.push_back(std::move(*root));
    }
  }
  for (const auto& rule : app_extra_data_rules()) {
    if (!extra_rule_matches(rule.pattern, bundle_id)) continue;
    for (auto text : rule.paths) {
      if (!text.starts_with("~/")) continue;
      const auto rest = text.substr(2);
      if (has_parent_component(rest)) continue;
      if (auto root = canonicalize_existing_prefix(*home + "/" + std::string(rest))) {
        scope.extra_roots.push_back(std::move(*root));
      }
    }
  }
  return scope;
}

Status check_residue_in_scope(std::string_view path, const ResidueScope& scope) {
  const auto refuse = [&] {
    return std::unexpected(user_error_with_param(codes::kResiduePathOutOfScope,
                                                 fmt::format("残留路径 {} 不在允许的清理范围内，已拒绝", path),
                                                 "path", path));
  };
  if (path.empty() || !path.starts_with('/') || has_parent_component(path)) return refuse();
  const auto canonical = canonicalize_existing_prefix(path);
  if (!canonical) return refuse();
  for (const auto& root : scope.library_roots) {
    if (lies_under(*canonical, root, true)) return {};
  }
  for (const auto& root : scope.extra_roots) {
    if (lies_under(*canonical, root, false)) return {};
  }
  return refuse();
}

std::uint64_t residue_path_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return path_size_bytes(path);
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<LibraryListing> list_residue_library(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  struct stat st {};
  if (::stat((*home + "/Library").c_str(), &st) != 0) return std::nullopt;
  LibraryListing listing;
  for (auto folder : residue_library_folders) {
    const std::string folder_path = library_folder_path(*home, folder);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder_path.c_str()));
    if (!dir) continue;
    LibraryFolder out{folder, {}};
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      out.entries.push_back({utf8_lossy(raw), folder_path + "/" + std::string(raw)});
    }
    listing.push_back(std::move(out));
  }
  return listing;
}

AppResidue scan_app_residues(const ResidueAppInput& input, const std::optional<LibraryListing>& listing,
                             const std::optional<std::string>& home, ScanProgressSink* sink) {
  AppResidue residue{input.app_key, input.app.bundle_id, input.app.name, {}, 0, false};
  if (listing) {
    const std::string& bundle_id = input.app.bundle_id;
    const std::string lower_name = to_lower_unicode(input.app.name);
    const ResidueScope scope = build_residue_scope(bundle_id, home);

    for (const auto& folder : *listing) {
      for (const auto& entry : folder.entries) {
        const bool by_id = !bundle_id.empty() && entry.name.find(bundle_id) != std::string::npos;
        const bool by_name = !lower_name.empty() && to_lower_unicode(entry.name).find(lower_name) != std::string::npos;
        if (!by_id && !by_name) continue;
        const std::string resolved = real_path(entry.path).value_or(entry.path);
        if (!check_residue_in_scope(resolved, scope)) continue;
        residue.items.push_back(
            {utf8_lossy(resolved), std::string(folder.name), residue_path_size(resolved), false, true, {}});
      }
    }

    if (!bundle_id.empty() && home) {
      for (const auto& rule : app_extra_data_rules()) {
        if (!extra_rule_matches(rule.pattern, bundle_id)) continue;
        for (auto text : rule.paths) {
          const std::string path = expand_tilde(text, *home);
          struct stat st {};
          if (::stat(path.c_str(), &st) != 0) continue;
          const std::string resolved = real_path(path).value_or(path);
          const std::string shown = utf8_lossy(resolved);
          bool duplicate = false;
          for (const auto& item : residue.items) duplicate = duplicate || item.path == shown;
          if (duplicate || !check_residue_in_scope(resolved, scope)) continue;
          residue.items.push_back({shown, std::string(rule.label), residue_path_size(resolved), true, true, {}});
        }
      }
    }

    for (const auto& item : residue.items) residue.total_bytes += item.size_bytes;
    residue.scan_complete = !bundle_id.empty();
  }
  if (sink != nullptr) {
    try {
      sink->report({input.app.name, "done", residue.items.size(), residue.total_bytes});
    } catch (...) {
      // A progress event that cannot be delivered changes nothing about the result.
    }
  }
  return residue;
}

std::vector<AppResidue> residue_batch_scan_task(const std::vector<ResidueAppInput>& inputs, ScanProgressSink* sink,
                                                const std::optional<std::string>& home) {
  const auto listing = list_residue_library(home);
  std::vector<AppResidue> results(inputs.size());
  tbb::parallel_for(std::size_t{0}, inputs.size(),
                    [&](std::size_t i) { results[i] = scan_app_residues(inputs[i], listing, home, sink); });
  return results;
}

Result<Json> scan_app_residues_batch(Guarded<SnapshotRegistry>& registry, Runtime& runtime, ScanProgressSink* sink,
                                     const std::string& app_snapshot_id, const std::vector<std::string>& app_keys) {
  std::vector<ResidueAppInput> inputs;
  {
    auto guard = TRY(registry.lock());
    inputs = TRY(resolve_inputs(*guard, app_snapshot_id, app_keys));
  }

  std::vector<AppResidue> results;
  try {
    results = runtime.spawn_blocking([&inputs, sink] { return residue_batch_scan_task(inputs, sink); }).get();
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    return std::unexpected(user_error_with_param(codes::kResidueScanFailed, "扫描残留失败: " + reason, "reason", reason));
  } catch (...) {
    const std::string reason = "unknown failure";
    return std::unexpected(user_error_with_param(codes::kResidueScanFailed, "扫描残留失败: " + reason, "reason", reason));
  }

  auto guard = TRY(registry.lock());
  return register_residues(*guard, std::move(results));
}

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

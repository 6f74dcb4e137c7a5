#include "engine/apps/desktop_apps.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "core/base64.h"
#include "core/file_read.h"
#include "core/home.h"
#include "core/unicode.h"
#include "engine/apps/desktop_entry.h"
#include "engine/dir_size.h"
#include "engine/icns.h"
#include "engine/paths.h"
#include "platform/process_env.h"
#include "platform/user_folders.h"

namespace tidora {
namespace fs = std::filesystem;

namespace {

// Entries and icons are small; anything larger is not one.
constexpr std::size_t kEntryCap = 256 * 1024;
constexpr std::size_t kIconCap = 4 * 1024 * 1024;
constexpr std::uint32_t kIconEdge = 64;
constexpr std::uint32_t kLargestIconTheme = 256;

// Programs that start other programs; a process of one says nothing about which entry ran it.
constexpr std::string_view kLaunchers[] = {
    "env",    "sh",   "bash",  "dash",    "zsh",    "fish",   "ksh",  "csh",   "tcsh",   "busybox",
    "python", "perl", "ruby",  "node",    "nodejs", "java",   "mono", "wine",  "flatpak", "snap",
    "xdg-open", "gio", "gtk-launch", "sudo", "pkexec", "exo-open", "kioclient", "sensible-browser", "x-terminal-emulator",
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string joined(std::string base, std::string_view rest) {
  if (base.empty() || base.back() != '/') base += '/';
  return base + std::string(rest);
}

// Entries of a folder: names and whether each is a folder (links followed).
std::vector<std::pair<std::string, bool>> folder_entries(const std::string& folder) {
  std::vector<std::pair<std::string, bool>> out;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool is_dir = ::stat(joined(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.emplace_back(name, is_dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// The canonical path when it lies inside (or at) the home, else none.
std::optional<std::string> canonical_in_home(const std::string& path, const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  auto canonical = canonicalize_item_path(path);
  auto home_canonical = canonicalize_item_path(*home);
  if (!canonical || !home_canonical) return std::nullopt;
  if (!path_below(*canonical, *home_canonical)) return std::nullopt;
  return canonical->string();
}

// An executable file named `name` in one of the PATH folders (empty entries skipped).
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_env) {
  while (!path_env.empty()) {
    const auto colon = path_env.find(':');
    const std::string_view folder = path_env.substr(0, colon);
    path_env = colon == std::string_view::npos ? std::string_view() : path_env.substr(colon + 1);
    if (folder.empty()) continue;
    const std::string candidate = joined(std::string(folder), name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

// The Exec program: a path as written (a leading "~/" in the home), else looked up on PATH;
// then every link followed.
std::optional<std::string> resolve_program(std::string_view exec, const DesktopAppPlaces& places) {
  const auto words = split_exec(exec);
  if (!words || words->empty()) return std::nullopt;
  std::string program = words->front();
  if (program.starts_with("~/") && places.home) program = joined(*places.home, program.substr(2));
  std::optional<std::string> found;
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/') found = program;
  } else {
    found = find_on_path(program, places.path_env);
  }
  if (!found) return std::nullopt;
  auto canonical = canonicalize_item_path(*found);
  if (!canonical) return std::nullopt;
  return canonical->string();
}

bool has_appimage_header(const std::string& path) {
  // An ELF file that carries "AI" and the AppImage type (1 or 2) in its identification padding.
  const auto head = read_regular_file_head(path, 11);
  return head && head->size() == 11 && head->compare(0, 4, "\x7f" "ELF") == 0 && head->compare(8, 2, "AI") == 0 &&
         ((*head)[10] == 1 || (*head)[10] == 2);
}

bool is_appimage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ends_with_nocase(path, ".AppImage") || has_appimage_header(path);
}

// What the program is inside the home: an AppImage file, the top folder of ~/Applications that
// holds it, or the program file itself. Never a folder shared with other programs.
void place_payload(DesktopApp& app, const DesktopAppPlaces& places) {
  if (!app.program) return;
  const auto in_home = canonical_in_home(*app.program, places.home);
  if (!in_home) return;
  app.payload = *in_home;
  app.payload_is_dir = false;
  if (auto apps_folder = canonical_in_home(joined(*places.home, "Applications"), places.home)) {
    const fs::path program(*in_home);
    const fs::path root(*apps_folder);
    if (path_below(program, root) && !is_appimage(*in_home)) {
      // ~/Applications/<Foo>/…/program: the whole <Foo> folder is the program's own.
      const auto rel = program.lexically_relative(root);
      const fs::path top = root / *rel.begin();
      if (top != program) {
        app.payload = top.string();
        app.payload_is_dir = true;
      }
    }
  }
}

bool shown_on_some_desktop(const DesktopEntry& entry) {
  const auto only = entry.list("OnlyShowIn");
  return !only || !only->empty();
}

// "Foo-1.2.3-x86_64.AppImage" → name "Foo", version "1.2.3".
std::pair<std::string, std::string> appimage_name(std::string_view file) {
  std::string stem(file);
  if (ends_with_nocase(stem, ".AppImage")) stem.resize(stem.size() - 9);
  for (std::string_view arch : {"x86_64", "x86-64", "amd64", "aarch64", "arm64", "armhf", "i386", "i686"}) {
    if (stem.size() > arch.size() + 1 && ends_with_nocase(stem, arch) &&
        (stem[stem.size() - arch.size() - 1] == '-' || stem[stem.size() - arch.size() - 1] == '_')) {
      stem.resize(stem.size() - arch.size() - 1);
      break;
    }
  }
  std::string version;
  for (std::size_t i = 1; i + 1 < stem.size(); ++i) {
    if ((stem[i] == '-' || stem[i] == '_') &&
        (std::isdigit(static_cast<unsigned char>(stem[i + 1])) ||
         (stem[i + 1] == 'v' && i + 2 < stem.size() && std::isdigit(static_cast<unsigned char>(stem[i + 2]))))) {
      version = stem.substr(i + 1);
      stem.resize(i);
      break;
    }
  }
  return {stem.empty() ? std::string(file) : utf8_lossy(stem), utf8_lossy(version)};
}

struct EntryFile {
  std::string path;
  std::string id;
  bool system = false;
};

// Every "*.desktop" below `root`, sub-folders included, with its id; first place wins per id.
void collect_entries(const std::string& folder, const std::string& prefix, bool system,
                     std::map<std::string, EntryFile>& by_id, std::vector<std::string>& order, int depth) {
  if (depth > 8) return;
  for (const auto& [name, is_dir] : folder_entries(folder)) {
    const std::string path = joined(folder, name);
    if (is_dir) {
      collect_entries(path, prefix + name + "/", system, by_id, order, depth + 1);
    } else if (name.ends_with(".desktop")) {
      const std::string id = desktop_file_id(prefix + name);
      if (by_id.emplace(id, EntryFile{path, id, system}).second) order.push_back(id);
    }
  }
}

// The entry file, parsed; none when it cannot be read or is no entry.
std::optional<DesktopEntry> read_entry(const EntryFile& file) {
  const auto text = read_regular_file(file.path, kEntryCap);
  return text ? parse_desktop_entry(*text) : std::nullopt;
}

// The program of `entry` when it is listed; `program`, when given, is its Exec already resolved.
std::optional<DesktopApp> app_of_entry(const EntryFile& file, const DesktopEntry& entry, const DesktopAppPlaces& places,
                                       const std::optional<std::string>* program = nullptr) {
  if (entry.string("Type") != "Application" || entry.boolean("NoDisplay") || entry.boolean("Hidden") ||
      !shown_on_some_desktop(entry)) {
    return std::nullopt;
  }
  DesktopApp app;
  app.source = AppSource::DesktopEntry;
  app.path = file.path;
  app.id = file.id;
  const auto name = entry.localized("Name", places.locales);
  app.name = name && !trim_unicode(*name).empty() ? std::string(trim_unicode(*name)) : file.id;
  app.version = entry.string("X-AppImage-Version").value_or("");
  app.icon = entry.string("Icon").value_or("");
  if (program != nullptr) {
    app.program = *program;
  } else if (auto exec = entry.string("Exec")) {
    app.program = resolve_program(*exec, places);
  }
  app.is_system = file.system;
  if (!app.is_system) place_payload(app, places);
  return app;
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::move(fallback);
}

}  // namespace

std::vector<std::string> process_name_locales() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string_view first(value);
    first = first.substr(0, first.find(':'));
    return locale_variants(first);
  }
  return {};
}

DesktopAppPlaces system_desktop_app_places() {
  DesktopAppPlaces places;
  places.home = user_home_dir();
  places.path_env = env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  places.locales = process_name_locales();
  std::vector<std::string> data_dirs;
  const std::string dirs_text = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::string_view dirs_env = dirs_text;
  while (!dirs_env.empty()) {
    const auto colon = dirs_env.find(':');
    const std::string_view dir = dirs_env.substr(0, colon);
    dirs_env = colon == std::string_view::npos ? std::string_view() : dirs_env.substr(colon + 1);
    if (!dir.empty() && dir.front() == '/') data_dirs.emplace_back(dir);
  }
  std::vector<std::string> system_data = data_dirs;
  if (places.home) {
    const UserFolders folders = user_folders(*places.home);
    places.user_entries = joined(folders.data_home, "applications");
    places.icon_data_dirs.push_back(folders.data_home);
    // Flatpak's per-user installation exports entries inside the home, but Flatpak owns them.
    system_data.push_back(joined(folders.data_home, "flatpak/exports/share"));
    places.appimage_folders = {joined(*places.home, "Applications"), joined(*places.home, ".local/bin")};
  }
  system_data.push_back("/var/lib/flatpak/exports/share");
  system_data.push_back("/var/lib/snapd/desktop");
  std::set<std::string> seen;
  for (const auto& dir : system_data) {
    const std::string entries = joined(dir, "applications");
    if (entries != places.user_entries && seen.insert(entries).second) places.system_entries.push_back(entries);
  }
  places.icon_data_dirs.insert(places.icon_data_dirs.end(), data_dirs.begin(), data_dirs.end());
  return places;
}

std::string desktop_file_id(std::string_view relative_path) {
  std::string id(relative_path);
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

std::vector<DesktopApp> find_desktop_apps(const DesktopAppPlaces& places) {
  std::map<std::string, EntryFile> by_id;
  std::vector<std::string> order;
  if (!places.user_entries.empty()) collect_entries(places.user_entries, "", false, by_id, order, 0);
  for (const auto& folder : places.system_entries) collect_entries(folder, "", true, by_id, order, 0);

  std::vector<DesktopApp> apps;
  std::unordered_set<std::string> covered;  // programs some entry of the user's starts
  for (const auto& id : order) {
    const EntryFile& file = by_id.at(id);
    const auto entry = read_entry(file);
    if (!entry) continue;
    if (file.system) {
      if (auto app = app_of_entry(file, *entry, places)) apps.push_back(std::move(*app));
      continue;
    }
    // A hidden entry still has a program; an AppImage it starts is not listed on its own.
    std::optional<std::string> program;
    if (auto exec = entry->string("Exec")) program = resolve_program(*exec, places);
    if (program) covered.insert(*program);
    if (auto app = app_of_entry(file, *entry, places, &program)) apps.push_back(std::move(*app));
  }

  // A program several entries start, or one that only launches another, tells none of them.
  std::map<std::string, int> starts;
  for (const auto& app : apps) {
    if (app.program) ++starts[*app.program];
  }
  for (auto& app : apps) {
    if (!app.program) continue;
    std::string base = fs::path(*app.program).filename().string();
    while (!base.empty() && (std::isdigit(static_cast<unsigned char>(base.back())) || base.back() == '.')) base.pop_back();
    app.program_is_own = starts[*app.program] == 1 && std::find(std::begin(kLaunchers), std::end(kLaunchers), base) == std::end(kLaunchers);
  }

  for (const auto& folder : places.appimage_folders) {
    for (const auto& [name, is_dir] : folder_entries(folder)) {
      const std::string path = joined(folder, name);
      if (is_dir || !is_appimage(path)) continue;
      const auto canonical = canonical_in_home(path, places.home);
      if (!canonical || covered.contains(*canonical)) continue;
      covered.insert(*canonical);
      DesktopApp app;
      app.source = AppSource::AppImage;
      app.path = path;
      std::tie(app.name, app.version) = appimage_name(name);
      app.program = *canonical;
      app.payload = *canonical;
      apps.push_back(std::move(app));
    }
  }
  return apps;
}

std::optional<DesktopApp> find_desktop_app(const std::string& path, const DesktopAppPlaces& places) {
  for (auto& app : find_desktop_apps(places)) {
    if (app.path == path) return std::move(app);
  }
  return std::nullopt;
}

std::optional<DesktopApp> read_desktop_app(const std::string& path, const DesktopAppPlaces& places) {
  if (!path.ends_with(".desktop")) {
    if (!is_appimage(path)) return std::nullopt;
    const auto canonical = canonical_in_home(path, places.home);
    if (!canonical) return std::nullopt;
    DesktopApp app;
    app.source = AppSource::AppImage;
    app.path = path;
    std::tie(app.name, app.version) = appimage_name(fs::path(path).filename().string());
    app.program = app.payload = *canonical;
    return app;
  }
  std::vector<std::pair<std::string, bool>> roots{{places.user_entries, false}};
  for (const auto& folder : places.system_entries) roots.emplace_back(folder, true);
  for (const auto& [root, system] : roots) {
    if (root.empty() || !path_below(fs::path(path), fs::path(root))) continue;
    const std::string relative = fs::path(path).lexically_relative(root).string();
    const EntryFile file{path, desktop_file_id(relative), system};
    const auto entry = read_entry(file);
    return entry ? app_of_entry(file, *entry, places) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> desktop_app_icon(std::string_view icon, const DesktopAppPlaces& places) {
  if (icon.empty()) return std::nullopt;
  std::optional<std::string> file;
  if (icon.front() == '/') {
    file = std::string(icon);
  } else if (icon.find('/') == std::string_view::npos) {
    const std::string name = ends_with_nocase(icon, ".png") ? std::string(icon) : std::string(icon) + ".png";
    std::uint32_t best = 0;
    for (const auto& dir : places.icon_data_dirs) {
      const std::string theme = joined(dir, "icons/hicolor");
      for (const auto& [size_dir, is_dir] : folder_entries(theme)) {
        unsigned width = 0, height = 0;
        char rest = 0;
        if (!is_dir || std::sscanf(size_dir.c_str(), "%ux%u%c", &width, &height, &rest) != 2) continue;
        if (width != height || width > kLargestIconTheme || width <= best) continue;
        const std::string candidate = joined(theme, size_dir + "/apps/" + name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          best = width;
          file = candidate;
        }
      }
    }
    if (!file) {
      for (const auto& dir : places.icon_data_dirs) {
        const std::string candidate = joined(dir, "pixmaps/" + name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          file = candidate;
          break;
        }
      }
    }
  }
  if (!file) return std::nullopt;
  const auto bytes = read_regular_file(*file, kIconCap);
  if (!bytes) return std::nullopt;
  auto png = png_to_square_png(*bytes, kIconEdge);
  if (!png) return std::nullopt;
  return base64_encode(*png);
}

InstalledApp installed_desktop_app(const DesktopApp& app, const DesktopAppPlaces& places) {
  InstalledApp out;
  out.bundle_path = utf8_lossy(app.path);
  out.name = app.name;
  out.bundle_id = app.id;
  out.source = app.source;
  out.icon_base64 = desktop_app_icon(app.icon, places);
  out.is_system = app.is_system;
  out.match = app.process_match();
  std::uint64_t size = 0;
  if (app.source == AppSource::DesktopEntry) {
    struct stat st {};
    if (::lstat(app.path.c_str(), &st) == 0) size += static_cast<std::uint64_t>(st.st_size);
    // The entry itself is moved, never what a link in its place points at.
    out.pin = pin_entry_in_folder(app.path);
    if (app.payload) {
      size += cache_dir_size(*app.payload);
      out.payload = app.payload;
      out.payload_pin = pin_in_folder(*app.payload);
    } else if (app.program) {
      struct stat prog {};
      if (::stat(app.program->c_str(), &prog) == 0) size += static_cast<std::uint64_t>(prog.st_size);
    }
  } else {
    size = app.payload ? cache_dir_size(*app.payload) : 0;
    out.pin = app.payload ? pin_in_folder(*app.payload) : std::nullopt;
  }
  out.bundle_size_bytes = size;
  return out;
}

AppProcessMatch DesktopApp::process_match() const {
  AppProcessMatch match;
  if (source == AppSource::DesktopEntry) match.entry = path;
  match.payload = payload;
  match.payload_is_dir = payload_is_dir;
  if (is_system && program_is_own) match.program = program;
  return match;
}

bool desktop_app_runs(const AppProcessMatch& app, std::string_view exe, const std::optional<std::string>& launched_entry) {
  if (launched_entry && !app.entry.empty() && *launched_entry == app.entry) return true;
  if (exe.empty()) return false;
  if (app.payload) {
    if (exe == *app.payload) return true;
    if (app.payload_is_dir && path_below(fs::path(std::string(exe)), fs::path(*app.payload))) return true;
  }
  return app.program && exe == *app.program;
}

std::optional<std::string> launched_desktop_entry(std::uint32_t pid) {
  return process_environment_value(pid, "GIO_LAUNCHED_DESKTOP_FILE");
}

bool is_app_bundle_path(std::string_view path) { return path.ends_with(".app") || path.ends_with(".app/"); }

}  // namespace tidora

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
#include "engine/apps/desktop_programs.h"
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

// What goes to the Trash with a user's entry: its program when that is the application's own
// and may move (movable_program_path), as the entry reaches it (a link stays a link); or, for a
// program installed below ~/Applications/<Foo>/, that whole <Foo> folder.
void place_payload(DesktopApp& app, const DesktopAppPlaces& places) {
  if (!app.program || !app.program_is_own || !places.home) return;
  const auto placed = movable_program_path(app.reached, *places.home, places.own_folders);
  if (!placed) return;
  app.payload = *placed;
  app.payload_is_dir = false;
  if (auto apps_folder = canonical_in_home(joined(*places.home, "Applications"), places.home)) {
    const fs::path program(*placed);
    const fs::path root(*apps_folder);
    if (path_below(program, root) && !is_appimage(*placed)) {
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

// Folders and entry files already taken, by device and inode: links back up the tree (or across
// places) would otherwise list the same entries again at every turn.
using SeenFiles = std::set<std::pair<dev_t, ino_t>>;

bool first_visit(const std::string& path, SeenFiles& seen) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && seen.emplace(st.st_dev, st.st_ino).second;
}

// Every "*.desktop" below `folder`, sub-folders included, with its id; first place wins per id.
void collect_entries(const std::string& folder, const std::string& prefix, bool system,
                     std::map<std::string, EntryFile>& by_id, std::vector<std::string>& order, int depth,
                     SeenFiles& seen) {
  if (depth > 8 || !first_visit(folder, seen)) return;
  for (const auto& [name, is_dir] : folder_entries(folder)) {
    const std::string path = joined(folder, name);
    if (is_dir) {
      collect_entries(path, prefix + name + "/", system, by_id, order, depth + 1, seen);
    } else if (name.ends_with(".desktop") && !by_id.contains(desktop_file_id(prefix + name)) &&
               first_visit(path, seen)) {
      const std::string id = desktop_file_id(prefix + name);
      by_id.emplace(id, EntryFile{path, id, system});
      order.push_back(id);
    }
  }
}

// The entry file, parsed; none when it cannot be read or is no entry.
std::optional<DesktopEntry> read_entry(const EntryFile& file) {
  const auto text = read_regular_file(file.path, kEntryCap);
  return text ? parse_desktop_entry(*text) : std::nullopt;
}

// The program an entry's Exec names, when it names one (exec_program).
std::optional<ExecProgram> program_of_entry(const DesktopEntry& entry, const DesktopAppPlaces& places) {
  const auto exec = entry.string("Exec");
  return exec ? exec_program(*exec, places.home, places.path_env) : std::nullopt;
}

// The program of `entry` when it is listed; `program` is its Exec already resolved. Its payload
// is placed by the caller, once it knows whether another entry starts the same program.
std::optional<DesktopApp> app_of_entry(const EntryFile& file, const DesktopEntry& entry, const DesktopAppPlaces& places,
                                       const std::optional<ExecProgram>& program) {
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
  if (program) {
    app.program = program->resolved;
    app.reached = program->reached;
    // A launcher or an interpreter, by the name written or by the file it is, serves many.
    app.program_is_own = !is_launcher_program(program->word) && !is_launcher_program(program->resolved);
  } else {
    app.program_is_own = false;
  }
  app.is_system = file.system;
  return app;
}

// An AppImage without an entry: its own file, moved as found in its folder (a link as the link).
DesktopApp bare_appimage(const std::string& path, const std::string& canonical) {
  DesktopApp app;
  app.source = AppSource::AppImage;
  app.path = path;
  std::tie(app.name, app.version) = appimage_name(fs::path(path).filename().string());
  app.program = canonical;
  app.reached = path;
  app.payload = path;
  return app;
}

// A program file as itself (a link counts as the link); a folder with all it holds.
std::uint64_t payload_size(const std::string& path, bool is_dir) {
  if (is_dir) return cache_dir_size(path);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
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
    places.own_folders = user_own_folders(*places.home, folders.config_home);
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
  SeenFiles seen;
  if (!places.user_entries.empty()) collect_entries(places.user_entries, "", false, by_id, order, 0, seen);
  for (const auto& folder : places.system_entries) collect_entries(folder, "", true, by_id, order, 0, seen);

  std::vector<DesktopApp> apps;
  std::unordered_set<std::string> covered;  // programs some entry of the user's starts
  for (const auto& id : order) {
    const EntryFile& file = by_id.at(id);
    const auto entry = read_entry(file);
    if (!entry) continue;
    // A hidden entry of the user's still has a program; an AppImage it starts is not listed on its own.
    const auto program = program_of_entry(*entry, places);
    if (program && !file.system) covered.insert(program->resolved);
    if (auto app = app_of_entry(file, *entry, places, program)) apps.push_back(std::move(*app));
  }

  // A program several listed entries start tells none of them and goes with none.
  std::map<std::string, int> starts;
  for (const auto& app : apps) {
    if (app.program) ++starts[*app.program];
  }
  for (auto& app : apps) {
    if (app.program && starts[*app.program] != 1) app.program_is_own = false;
    if (!app.is_system) place_payload(app, places);
  }

  for (const auto& folder : places.appimage_folders) {
    for (const auto& [name, is_dir] : folder_entries(folder)) {
      const std::string path = joined(folder, name);
      if (is_dir || !is_appimage(path)) continue;
      const auto canonical = canonical_in_home(path, places.home);
      if (!canonical || covered.contains(*canonical)) continue;
      covered.insert(*canonical);
      apps.push_back(bare_appimage(path, *canonical));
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
    return bare_appimage(path, *canonical);
  }
  std::vector<std::pair<std::string, bool>> roots{{places.user_entries, false}};
  for (const auto& folder : places.system_entries) roots.emplace_back(folder, true);
  for (const auto& [root, system] : roots) {
    if (root.empty() || !path_below(fs::path(path), fs::path(root))) continue;
    const std::string relative = fs::path(path).lexically_relative(root).string();
    const EntryFile file{path, desktop_file_id(relative), system};
    const auto entry = read_entry(file);
    return entry ? app_of_entry(file, *entry, places, program_of_entry(*entry, places)) : std::nullopt;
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
      size += payload_size(*app.payload, app.payload_is_dir);
      out.payload = app.payload;
      out.payload_pin = app.payload_is_dir ? pin_in_folder(*app.payload) : pin_entry_in_folder(*app.payload);
    } else if (app.program && app.program_is_own) {
      struct stat prog {};
      if (::stat(app.program->c_str(), &prog) == 0) size += static_cast<std::uint64_t>(prog.st_size);
    }
  } else {
    size = app.payload ? payload_size(*app.payload, false) : 0;
    out.pin = app.payload ? pin_entry_in_folder(*app.payload) : std::nullopt;
  }
  out.bundle_size_bytes = size;
  return out;
}

AppProcessMatch DesktopApp::process_match() const {
  AppProcessMatch match;
  if (source == AppSource::DesktopEntry) match.entry = path;
  // Only a folder payload tells processes on its own; a program file tells them when it is the
  // application's own, wherever it lies, and a link to it shows as its target.
  if (payload_is_dir) {
    match.payload = payload;
    match.payload_is_dir = true;
  }
  if (program_is_own) match.program = program;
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
  static constexpr std::string_view kNames[] = {"GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"};
  auto values = process_environment_values(pid, kNames);
  if (values.size() != 2 || !values[0] || !values[1] || *values[1] != std::to_string(pid)) return std::nullopt;
  return std::move(values[0]);
}

bool is_app_bundle_path(std::string_view path) { return path.ends_with(".app") || path.ends_with(".app/"); }

}  // namespace tidora

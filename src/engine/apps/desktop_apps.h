// The programs a Linux user has: desktop entries from the user's and the system's data folders
// (Flatpak and Snap exports among them) and AppImages without an entry, as installed
// applications beside the ".app" bundles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/apps/app_types.h"

namespace tidora {

class ProcessTable;

// Where the programs are looked for. The system setup reads the environment; tests build their own.
struct DesktopAppPlaces {
  std::optional<std::string> home;
  // The user's own entries: $XDG_DATA_HOME/applications.
  std::string user_entries;
  // Then every data folder of $XDG_DATA_DIRS (default /usr/local/share:/usr/share) with
  // "applications", then the Flatpak and Snap exports; all of them system places.
  std::vector<std::string> system_entries;
  // Data folders whose "icons/hicolor" and "pixmaps" hold icons: the user's first.
  std::vector<std::string> icon_data_dirs;
  // Folders searched for AppImages without an entry: ~/Applications, ~/.local/bin.
  std::vector<std::string> appimage_folders;
  // Locale keys for Name, most specific first.
  std::vector<std::string> locales;
  // Where a bare program name of Exec is looked for.
  std::string path_env;
  // The user's own folders (Documents, Downloads, ...): a program in one of them stays there.
  std::vector<std::string> own_folders;
};

DesktopAppPlaces system_desktop_app_places();

// The message locale of the process: the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set.
std::vector<std::string> process_name_locales();

// One program as found, before it is measured and drawn.
struct DesktopApp {
  AppSource source = AppSource::DesktopEntry;
  std::string path;      // the entry, or the AppImage for one without an entry
  std::string id;        // the desktop-file id without ".desktop"; empty for a bare AppImage
  std::string name;      // never empty
  std::string version;   // X-AppImage-Version, else empty
  std::string icon;      // Icon as written
  std::optional<std::string> program;  // Exec's program file, links followed (exec_program)
  std::string reached;                 // the same as Exec reaches it, a link kept
  // What goes to the Trash with the entry: the program as reached, or its ~/Applications folder.
  std::optional<std::string> payload;
  bool payload_is_dir = false;
  bool is_system = false;
  // The program is this application's alone: no launcher or interpreter (env, a shell, flatpak,
  // snap, python, ...) and no other listed entry starts it; only then do its processes tell it,
  // and only then may it go with the entry.
  bool program_is_own = true;

  AppProcessMatch process_match() const;
};

// "kde/org.example.Foo.desktop" → "kde-org.example.Foo".
std::string desktop_file_id(std::string_view relative_path);

// The visible programs: entries of type Application that are neither NoDisplay nor Hidden and
// whose OnlyShowIn does not leave out every desktop, the first place winning per id (a hidden
// entry there still hides the ones after it), then the AppImages that no entry points at.
std::vector<DesktopApp> find_desktop_apps(const DesktopAppPlaces& places);

// The program listed at `path` as find_desktop_apps finds it now, or none.
std::optional<DesktopApp> find_desktop_app(const std::string& path, const DesktopAppPlaces& places);

// One visible entry read on its own (its identity for the re-check before an uninstall), or none.
std::optional<DesktopApp> read_desktop_app(const std::string& path, const DesktopAppPlaces& places);

// The icon named by an entry: an absolute path as given, else the largest hicolor PNG up to
// 256 px of the icon data folders, else a PNG in their pixmaps; as a 64 × 64 PNG in Base64.
std::optional<std::string> desktop_app_icon(std::string_view icon, const DesktopAppPlaces& places);

// Measured and drawn: size = the entry plus the payload (a program file as itself, a link as the
// link), or the entry plus its own program's file when that stays where it is.
InstalledApp installed_desktop_app(const DesktopApp& app, const DesktopAppPlaces& places);

// Whether a process runs this program: its executable is the application's own program or lies
// in its payload folder, or it is the process a launch of the entry started. `launched_entry` is
// launched_desktop_entry of the process.
bool desktop_app_runs(const AppProcessMatch& app, std::string_view exe, const std::optional<std::string>& launched_entry);

// The entry a process was launched for, when it is the launched process itself: its environment
// names the entry (GIO_LAUNCHED_DESKTOP_FILE) and its own pid (GIO_LAUNCHED_DESKTOP_FILE_PID).
// Every program started from the launched one inherits both, so a process whose pid is not the
// one named, or that names none, is none; so is one whose environment cannot be read.
std::optional<std::string> launched_desktop_entry(std::uint32_t pid);

// Whether `path` names an application bundle (a ".app" folder) rather than a desktop entry.
bool is_app_bundle_path(std::string_view path);

}  // namespace tidora

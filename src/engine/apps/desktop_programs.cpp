/*
 * Finds the program file a desktop entry's Exec starts and decides whether it may move with the
 * entry. exec_program runs split_exec, skips leading NAME=value words, strips field codes, expands
 * "~/", checks an absolute path or searches PATH, and canonicalizes the hit. is_launcher_program
 * matches a base name against a fixed list. user_own_folders builds the list that
 * movable_program_path takes as own_folders.
 */
#include "engine/apps/desktop_programs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/file_read.h"
#include "engine/apps/desktop_entry.h"
#include "engine/paths.h"

namespace tidora {
namespace fs = std::filesystem;

namespace {

// Programs that start or run other programs; a trailing version (python3.11) is dropped first.
constexpr std::string_view kLaunchers[] = {
    // shells and process wrappers
    "env", "sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "csh", "tcsh", "busybox", "nohup", "setsid",
    "nice", "ionice", "taskset", "timeout", "stdbuf", "sudo", "doas", "pkexec", "firejail", "bwrap",
    "systemd-run", "dbus-launch", "dbus-run-session",
    // openers and sandboxes
    "flatpak", "snap", "xdg-open", "gio", "gtk-launch", "exo-open", "kioclient", "kstart", "sensible-browser",
    "x-terminal-emulator", "xdg-terminal-exec", "appimage-run", "steam", "wine", "electron",
    // interpreters and runtimes
    "python", "pypy", "perl", "ruby", "node", "nodejs", "deno", "bun", "java", "javaw", "mono", "dotnet", "php",
    "lua", "luajit", "tclsh", "wish", "Rscript", "julia", "gjs", "guile",
};

// Each pair is a user-dirs.dirs key and that folder's default name under the home.
constexpr std::string_view kOwnFolderKeys[][2] = {
    {"XDG_DESKTOP_DIR", "Desktop"},     {"XDG_DOCUMENTS_DIR", "Documents"}, {"XDG_DOWNLOAD_DIR", "Downloads"},
    {"XDG_MUSIC_DIR", "Music"},         {"XDG_PICTURES_DIR", "Pictures"},   {"XDG_VIDEOS_DIR", "Videos"},
    {"XDG_PUBLICSHARE_DIR", "Public"}, {"XDG_TEMPLATES_DIR", "Templates"},
};

constexpr std::size_t kUserDirsCap = 64 * 1024;

std::string joined(std::string base, std::string_view rest) {
  // At most one separator is added, so joined(home, "") spells the home as "$HOME/" does, with a
  // trailing slash.
  if (base.empty() || base.back() != '/') base += '/';
  return base + std::string(rest);
}

// Example: "LANG=C" and "_X1=a b" (quotes already removed by split_exec) are assignments; "=x" and
// "1A=x" are not.
bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  const auto name = word.substr(0, eq);
  if (std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// "%%" is a percent sign; any other field code leaves no program.
std::optional<std::string> without_field_codes(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
    } else if (i + 1 < word.size() && word[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an executable counts; any one execute bit suffices.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_env) {
  while (!path_env.empty()) {
    const auto colon = path_env.find(':');
    const std::string_view folder = path_env.substr(0, colon);
    path_env = colon == std::string_view::npos ? std::string_view() : path_env.substr(colon + 1);
    // Empty entries, as from a leading ':', are skipped rather than meaning the current folder;
    // the first hit wins.
    if (folder.empty()) continue;
    const std::string candidate = joined(std::string(folder), name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// `value` of a user-dirs.dirs line: "$HOME/Dokumente" or "/abs/path", quoted.
std::optional<std::string> user_dir_value(std::string_view value, const std::string& home) {
  // Only double-quoted values are read; anything not starting with "$HOME/" or '/' gives none.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  if (value.starts_with("$HOME/")) return joined(home, value.substr(6));
  if (value.starts_with('/')) return std::string(value);
  return std::nullopt;
}

}  // namespace

std::optional<ExecProgram> exec_program(std::string_view exec, const std::optional<std::string>& home,
                                        std::string_view path_env) {
  const auto words = split_exec(exec);
  if (!words) return std::nullopt;
  // Only leading assignments are skipped; if every word is one, there is no program.
  auto first = std::find_if_not(words->begin(), words->end(), [](const std::string& w) { return is_assignment(w); });
  if (first == words->end()) return std::nullopt;
  auto word = without_field_codes(*first);
  if (!word || word->empty()) return std::nullopt;
  std::string path = *word;
  // Only path is expanded; word keeps the "~/" form as the Exec line wrote it.
  if (path.starts_with("~/")) {
    if (!home) return std::nullopt;
    path = joined(*home, path.substr(2));
  }
  std::optional<std::string> reached;
  // A word with a slash must be absolute after expansion; ".local/bin/tool" is never looked up on
  // PATH.
  if (path.find('/') != std::string::npos) {
    if (path.front() == '/' && is_executable_file(path)) reached = path;
  } else {
    reached = find_on_path(path, path_env);
  }
  if (!reached) return std::nullopt;
  auto canonical = canonicalize_item_path(*reached);
  if (!canonical) return std::nullopt;
  return ExecProgram{std::move(*word), std::move(*reached), canonical->string()};
}

bool is_launcher_program(std::string_view name_or_path) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is used.
  std::string_view base = name_or_path.substr(name_or_path.rfind('/') + 1);
  // "python3.11" becomes "python" and "wine64" becomes "wine"; "gimp-2.10" becomes "gimp-", which
  // is not listed, and matching is case-sensitive, so "Python3" is no launcher.
  while (!base.empty() && (std::isdigit(static_cast<unsigned char>(base.back())) || base.back() == '.')) {
    base.remove_suffix(1);
  }
  return std::find(std::begin(kLaunchers), std::end(kLaunchers), base) != std::end(kLaunchers);
}

std::vector<std::string> user_own_folders(const std::string& home, const std::string& config_home) {
  std::vector<std::string> folders;
  // The default names always enter, so a folder moved by user-dirs.dirs adds to them rather than
  // replacing them.
  for (const auto& key : kOwnFolderKeys) folders.push_back(joined(home, key[1]));
  if (const auto text = read_regular_file(joined(config_home, "user-dirs.dirs"), kUserDirsCap)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      for (const auto& key : kOwnFolderKeys) {
        if (line.substr(0, eq) != key[0]) continue;
        // "$HOME/" alone is the desktop's way of switching a folder off: the home is no user folder.
        auto value = user_dir_value(line.substr(eq + 1), home);
        // Lexically normal forms make "$HOME/" equal to the home spelled with a trailing slash, so
        // the home itself never becomes an own folder.
        if (value && fs::path(*value).lexically_normal() != fs::path(joined(home, "")).lexically_normal()) {
          folders.push_back(std::move(*value));
        }
      }
    }
  }
  for (auto& folder : folders) {
    // Folders that canonicalize_item_path resolves take their canonical form, others stay as
    // built; sort and unique then drop duplicates such as two names for one place.
    if (auto canonical = canonicalize_item_path(folder)) folder = canonical->string();
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

std::optional<std::string> movable_program_path(const std::string& reached, const std::string& home,
                                                const std::vector<std::string>& own_folders) {
  const fs::path given(reached);
  const fs::path name = given.filename();
  // A path ending in '/' has an empty file name, so "~/.local/bin/" gives none.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Only the folder is canonicalized and the name is appended unresolved, so a link like
  // .local/bin/tool stays the link while a linked folder on the way is replaced by its target.
  const auto folder = canonicalize_item_path(given.parent_path());
  const auto home_canonical = canonicalize_item_path(home);
  if (!folder || !home_canonical) return std::nullopt;
  const fs::path placed = *folder / name;
  if (!path_below(placed, *home_canonical)) return std::nullopt;
  struct stat st {};
  // lstat checks the entry itself, not a link's target; a missing entry or a folder gives none.
  if (::lstat(placed.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  for (const auto& own : own_folders) {
    if (path_within(placed, own)) return std::nullopt;
  }
  return placed.string();
}

}  // namespace tidora

/*
 * Turns start at login on and off through a per-user autostart entry file. An Autostart holds the
 * entry's name, the program path and the folder. The entry path is built once as
 * <dir>/<name>.desktop. enable renders the entry text, whose Exec value comes from
 * desktop_exec_argument, and writes it whole. is_enabled reads the entry back and decides whether
 * the session would run it. disable removes it.
 */
#include "desktop/services/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/error.h"
#include "core/file_read.h"
#include "core/home.h"
#include "desktop/whole_file.h"
#include "engine/apps/desktop_entry.h"

namespace tidora {

namespace {

std::string errno_text(int err) { return IoError::from_errno(err).text(); }

// Entries are a few hundred bytes; a larger file is not one we wrote.
constexpr std::size_t kEntryCap = 64 * 1024;

}  // namespace

// Two escaping passes. First the path is quoted, with quote-level escapes and % doubled. Then
// every backslash is doubled for the key file. Traced: a"b becomes "a\"b" and then "a\\"b".
// back\slash becomes "back\\slash" and then "back\\\\slash". 100% becomes "100%%". Any byte below
// 0x20 or equal to 0x7f is refused, because a newline would end the Exec line early.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view program) {
  std::string quoted = "\"";
  for (const char c : program) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected("the program path holds a control character");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The key file reads backslash escapes before the Exec line is split into arguments.
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::expected<std::string, std::string> autostart_entry(std::string_view name,
                                                        std::string_view program) {
  std::expected<std::string, std::string> exec = desktop_exec_argument(program);
  if (!exec) return std::unexpected(exec.error());
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  entry += name;
  entry += "\nExec=";
  entry += *exec;
  entry += "\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

Autostart::Autostart(std::string name, std::filesystem::path program,
                     std::filesystem::path autostart_dir)
    : name_(std::move(name)),
      program_(std::move(program)),
      dir_(std::move(autostart_dir)),
      entry_(dir_ / (name_ + ".desktop")) {}

// XDG_CONFIG_HOME is used only when it starts with '/'; an unset or relative value falls back to
// the home folder's .config. The program path is read from /proc/self/exe, so it names the running
// executable.
std::expected<Autostart, std::string> Autostart::for_current_user(std::string name) {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const std::optional<std::string> home = user_home_dir();
    if (!home) return std::unexpected("no home folder to keep the login entry in");
    config = std::filesystem::path(*home) / ".config";
  }
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's own path is unknown: " + ec.message());
  return Autostart(std::move(name), std::move(program), config / "autostart");
}

// Returns false and never an error for every failure: a missing, unreadable, oversized or
// non-regular file, or text that does not parse as a desktop entry. A missing key reads as "",
// which counts as on. So only "true" or "1" for Hidden, and "false" or "0" for the enabled key,
// turn it off.
std::expected<bool, std::string> Autostart::is_enabled() const {
  // What the session starts: a readable regular entry that is neither hidden (the autostart
  // rules ignore it then) nor switched off. A dangling link, a folder or a FIFO starts nothing.
  const std::optional<std::string> text = read_regular_file(entry_.string(), kEntryCap);
  if (!text) return false;
  const std::optional<DesktopEntry> entry = parse_desktop_entry(*text);
  if (!entry) return false;
  // Booleans as the session's key-file reader takes them.
  const auto value = [&](std::string_view key) { return entry->string(key).value_or(""); };
  const std::string hidden = value("Hidden"), enabled = value("X-GNOME-Autostart-enabled");
  return hidden != "true" && hidden != "1" && enabled != "false" && enabled != "0";
}

// The entry text is built and checked before the folder is created, so a refused path leaves
// nothing on disk. The file is written whole with mode 0644.
std::expected<void, std::string> Autostart::enable() const {
  std::expected<std::string, std::string> entry = autostart_entry(name_, program_.string());
  if (!entry) return std::unexpected(entry.error());
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(ec.message());
  return replace_file_whole(entry_, *entry, 0644);
}

std::expected<void, std::string> Autostart::disable() const {
  // unlink removes a symbolic link itself, not its target. A missing entry (ENOENT) counts as
  // already disabled.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace tidora

// Start at login: a per-user XDG autostart entry ("<config>/autostart/<name>.desktop") that
// runs the program without arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tidora {

// `program` as one quoted argument of an Exec line, escaped for the key file: inside the double
// quotes `"`, `` ` ``, `$` and `\` get a backslash, `%` is doubled, and then every backslash is
// doubled again for the key file's string rules. A path with control characters has no safe
// form and is refused.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view program);

// The whole entry that starts `program` at login.
std::expected<std::string, std::string> autostart_entry(std::string_view name,
                                                        std::string_view program);

class Autostart {
 public:
  // `autostart_dir` is the folder of autostart entries; `program` the executable to start.
  Autostart(std::string name, std::filesystem::path program, std::filesystem::path autostart_dir);

  // For this user: $XDG_CONFIG_HOME/autostart (when absolute) or $HOME/.config/autostart, and
  // the running program's own executable.
  static std::expected<Autostart, std::string> for_current_user(std::string name);

  const std::filesystem::path& entry_path() const { return entry_; }
  // Whether the session will start the program: only for a readable regular entry (a link to
  // one included) that is neither Hidden nor X-GNOME-Autostart-enabled=false.
  std::expected<bool, std::string> is_enabled() const;
  // Writes the entry (replacing an older one whole); creates the folder when needed.
  std::expected<void, std::string> enable() const;
  // Removes the entry; nothing to do when there is none.
  std::expected<void, std::string> disable() const;

 private:
  std::string name_;
  std::filesystem::path program_;
  std::filesystem::path dir_;
  std::filesystem::path entry_;
};

}  // namespace tidora

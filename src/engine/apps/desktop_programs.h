// What a desktop entry's Exec starts, and when that program is the application's own: what
// tells its processes and what may go to the Trash with the entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// The program an Exec line names.
struct ExecProgram {
  std::string word;      // the program word, after assignments, quoting and field codes
  std::string reached;   // the file as the word names it, directly or on PATH (a link kept)
  std::string resolved;  // the same file, canonical, every link followed
};

// The first word of `exec` that is not an environment assignment (NAME=value), as a path ("~/"
// meaning the home) or a name looked up on `path_env`; only when it names a regular file with
// an execute bit. A word with a field code other than "%%" names no program.
std::optional<ExecProgram> exec_program(std::string_view exec, const std::optional<std::string>& home,
                                        std::string_view path_env);

// A program that starts or runs others (a shell, env, sudo, flatpak, an interpreter: python,
// node, ruby, perl, java, ...), also by a versioned name (python3.11, ruby3.1, perl5.36): its
// process says nothing about which application it serves. Takes a file name or a path.
bool is_launcher_program(std::string_view name_or_path);

// The user's own folders (Desktop, Documents, Downloads, Music, Pictures, Videos, Public,
// Templates) in the home, by their usual names and as $XDG_CONFIG_HOME/user-dirs.dirs places
// them; canonical where they exist.
std::vector<std::string> user_own_folders(const std::string& home, const std::string& config_home);

// Where the program goes with its entry, when it may: `reached` with its folder made canonical
// and its own name kept, lying below the home, not a folder, not inside one of `own_folders`.
// Else none: the program stays where it is.
std::optional<std::string> movable_program_path(const std::string& reached, const std::string& home,
                                                const std::vector<std::string>& own_folders);

}  // namespace tidora

// The user's home Trash as the Linux desktops share it: the item under "files/", a
// ".trashinfo" record under "info/" saying where it came from and when.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tidora {

// rename(2) that fails with EEXIST rather than replace an existing entry.
IoResult<void> rename_without_replacing(const std::string& from, const std::string& to);

// <home>/.local/share/Trash
std::string home_trash_dir(const std::string& home);

// The path with every byte outside A-Z a-z 0-9 - . _ ~ / written as %XX.
std::string trash_percent_encode(std::string_view path);

// "[Trash Info]\nPath=<encoded path>\nDeletionDate=<local time YYYY-MM-DDThh:mm:ss>\n"
std::string trashinfo_text(std::string_view absolute_path, std::time_t deleted_at);

// Moves `path` into the home Trash under the first free name ("Foo.app", "Foo 2.app", ...).
// The record is created first and exclusively, so two moves never share a name; the item is
// renamed without replacing anything, and the record is removed again when that fails. Gives
// the item's new path.
IoResult<std::string> move_to_home_trash(const std::string& path, const std::string& home, std::time_t now);

}  // namespace tidora

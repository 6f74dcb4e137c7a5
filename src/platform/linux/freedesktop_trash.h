// The freedesktop layout of the home Trash: items under "files/", a ".trashinfo" record per item
// under "info/", and a "directorysizes" cache beside them. The interface is platform/home_trash.h.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tidora {

// The path with every byte outside A-Z a-z 0-9 - . _ ~ / written as %XX.
std::string trash_percent_encode(std::string_view path);

// "[Trash Info]\nPath=<encoded path>\nDeletionDate=<local time YYYY-MM-DDThh:mm:ss>\n"
std::string trashinfo_text(std::string_view absolute_path, std::time_t deleted_at);

}  // namespace tidora

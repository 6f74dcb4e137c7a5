// Replacing a file in one step.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tidora {

// Writes `content` to a fresh file beside `target` with `mode`, flushes it to disk and renames
// it over `target`: readers see the old file or the new one, never half of either. On failure
// nothing is left behind and the error is the system's text.
std::expected<void, std::string> replace_file_whole(const std::filesystem::path& target,
                                                    std::string_view content, mode_t mode);

}  // namespace tidora

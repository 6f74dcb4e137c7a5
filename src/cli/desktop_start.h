// tidora-cli started without arguments: the desktop program `Tidora` installed beside it takes
// over the process (same pid), so the desktop application runs in the process the user started
// while the command line itself links no GUI library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tidora {

inline constexpr std::string_view kDesktopProgramName = "Tidora";

// The desktop program in the folder of `own_file` (this program's file, links resolved).
std::string desktop_program_beside(std::string_view own_file);

// The argument list the desktop program is started with: its own path alone, as when it is
// started directly, so that its restart after an update starts the same program again.
std::vector<std::string> desktop_program_args(const std::string& program);

// The "[tidora]" line (with its line feed) for a desktop program that could not be started.
std::string desktop_start_error(std::string_view program, const IoError& error);

// Hands the process to the desktop program beside this one. When that program is missing or
// cannot be run, one line goes to standard error and the process ends with status 1.
[[noreturn]] void start_desktop_program();

}  // namespace tidora

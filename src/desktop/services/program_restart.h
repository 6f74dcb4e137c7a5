// Starting the program anew after an update: how this process was started, and the restart.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/services/service_router.h"

namespace tidora {

// How this process was started: the program file and the arguments.
struct ProgramStart {
  std::filesystem::path program;
  std::vector<std::string> argv;
};
// Read once at start-up: after an update has replaced the program file, /proc/self/exe still
// names the old, deleted image, while this path names the new one.
std::expected<ProgramStart, std::string> this_program_start();

// Replaces the process with a new start of the program; returns only on failure.
ServiceResult restart_program(const ProgramStart& start);

}  // namespace tidora

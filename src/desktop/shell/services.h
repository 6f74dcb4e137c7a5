// The system-facing parts of the page's platform services on Linux.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/service_router.h"

namespace tidora {

// A desktop notification through the session's notification service.
ServiceResult show_notification(const std::string& app_name, const std::string& title,
                                const std::string& body);

// Opens `url` in the user's default application for it.
ServiceResult open_in_default_app(const std::string& url);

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

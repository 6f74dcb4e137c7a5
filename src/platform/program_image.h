// This process's own program file, and handing the process over to another program.
#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace tidora {

// The file this process runs, with every link resolved, as the kernel knows it.
IoResult<std::string> this_program_file();

// Runs `program` in this process (same pid, same environment, same open descriptors) with
// `args` as its argument list, the first being the new program's argv[0]. Returns only when
// the program could not be started.
IoError replace_process_image(const std::string& program, std::span<const std::string> args);

}  // namespace tidora

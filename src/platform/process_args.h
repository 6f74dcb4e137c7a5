// The command-line arguments of a running process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tidora {

// The arguments as the process shows them, first the program as it was started; empty when
// the process is gone, shows none (kernel threads) or cannot be read.
std::vector<std::string> process_arguments(std::uint32_t pid);

}  // namespace tidora

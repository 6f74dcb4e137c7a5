// The desktop program's lines on standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/text.h"

namespace tidora {

// Log lines can carry what a page sent (a command name, an address): control characters are
// written visibly so that they cannot drive the terminal.
inline void log_line(std::string_view raw) {
  const std::string text = escape_control_chars(raw);
  std::fprintf(stderr, "[tidora] %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace tidora

// Quoting a text as one word of a POSIX shell command.
#pragma once

#include <string>
#include <string_view>

namespace tidora {

// The text in single quotes, every single quote inside closed, escaped and reopened ('\''), so
// the shell sees exactly one word with exactly these characters.
std::string shell_single_quote(std::string_view text);

}  // namespace tidora

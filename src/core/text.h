// Small text helpers shared across the product.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidora {

// A text in double quotes with quotes, backslashes and control characters escaped
// (\t \r \n \0, others as \u{1b} in lowercase hex), and so are characters that print nothing
// (format, private-use and unassigned code points, line and paragraph separators); printable
// non-ASCII text is kept. Invalid UTF-8 bytes are written as \u{fffd}. This is the product's
// one debug quoting.
std::string debug_quote(std::string_view text);

// Name/value pairs in the debug form: [("name", "value"), ("a", "b")], "[]" when empty.
std::string debug_pair_list(const std::vector<std::pair<std::string, std::string>>& pairs);

// `text` made safe for a terminal, without surrounding quotes: control characters (tab, CR and
// LF included, C1 controls too) and the characters that print nothing or reorder text (as in
// debug_quote: format characters such as U+202E, line and paragraph separators, private-use
// and unassigned code points) in the \u{…} form; invalid UTF-8 bytes as \u{fffd}; everything
// else unchanged. The one escaping of outside text printed bare (names, paths, messages).
std::string escape_control_chars(std::string_view text);

// ASCII white space trimmed from both ends.
std::string_view trim_ascii(std::string_view text);

// The lines of a program's output, split at line feeds; a final line feed ends the last line
// rather than starting an empty one. Carriage returns are kept.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tidora

// Texts that other programs can put into names, paths, messages and the store, each with the
// form tidora-cli shows it in: nothing that drives, hides or reorders text in a terminal gets
// through bare.
#pragma once

#include <string>
#include <utility>

namespace tidora::testing {

inline const std::pair<std::string, std::string> kHostileTerminalText[] = {
    {"x\x1b]0;title\x07\x1b[2J", "x\\u{1b}]0;title\\u{7}\\u{1b}[2J"},  // ESC, BEL
    {"a\rb\nc\td", "a\\u{d}b\\u{a}c\\u{9}d"},                          // CR, LF, TAB
    {"evil\xe2\x80\xaegnp.sh", "evil\\u{202e}gnp.sh"},                 // right-to-left override
    {"\xc2\x9b" "31m\xe2\x80\xa8", "\\u{9b}31m\\u{2028}"},              // a C1 control, a line separator
};

}  // namespace tidora::testing

// Unicode-aware text helpers (backed by ICU) for names and values that come from other
// programs and from disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode white space (the White_Space property) trimmed from both ends. Ill-formed bytes
// count as non-space.
std::string_view trim_unicode(std::string_view text);

// Full Unicode lower-casing, independent of the locale (final sigma included). Ill-formed bytes
// are replaced first.
std::string to_lower_unicode(std::string_view text);

// The pieces of `text` between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace tidora

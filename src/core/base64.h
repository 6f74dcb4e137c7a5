// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidora {

std::string base64_encode(std::string_view bytes);
// The decoded bytes, or none when the text is not padded Base64 of the standard alphabet
// (white space is not accepted).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tidora

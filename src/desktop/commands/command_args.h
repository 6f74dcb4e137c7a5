// Reading a page call's arguments. A refused argument ends the call with a plain text (not an
// error record) before any command body runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"

namespace tidora {

// "invalid args `{key}` for command `{command}`: {problem}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view problem);

// A required text argument of `args` (the call's JSON object). Refused when absent, when not a
// string, and when it holds a NUL character: text from the page ends up in C strings of the
// platform, where a NUL would cut it short or stop the program.
std::expected<std::string, std::string> read_text_argument(const Json& args,
                                                           std::string_view command,
                                                           std::string_view key);

// The problem of a call that carried raw bytes where `command` expects the JSON value `key`:
// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
std::string bytes_payload_problem(std::string_view command, std::string_view key);

// An optional unsigned integer: none when absent or null. Refused for negative numbers,
// numbers with a fraction or exponent, and values of other types.
std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64_argument(
    const Json& args, std::string_view command, std::string_view key);

// A required JSON integer that fits a signed 64-bit integer. Numbers written with a fraction or
// an exponent, larger values and other types are refused.
std::expected<std::int64_t, std::string> read_i64_argument(const Json& args, std::string_view command,
                                                           std::string_view key);

// A required array of texts (each refused as read_text_argument refuses one).
std::expected<std::vector<std::string>, std::string> read_text_list_argument(const Json& args,
                                                                             std::string_view command,
                                                                             std::string_view key);

struct GrantFolderAccessArgs {
  std::string target_key;
  std::string prompt;
};
// "targetKey", then "prompt".
std::expected<GrantFolderAccessArgs, std::string> read_grant_folder_access_args(const Json& args);
// "targetKey" of `revoke_folder_access`.
std::expected<std::string, std::string> read_revoke_folder_access_args(const Json& args);

}  // namespace tidora

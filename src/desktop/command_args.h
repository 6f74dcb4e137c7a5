// Reading a page call's arguments. A refused argument ends the call with a plain text (not an
// error record) before any command body runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

struct GrantFolderAccessArgs {
  std::string target_key;
  std::string prompt;
};
// "targetKey", then "prompt".
std::expected<GrantFolderAccessArgs, std::string> read_grant_folder_access_args(const Json& args);
// "targetKey" of `revoke_folder_access`.
std::expected<std::string, std::string> read_revoke_folder_access_args(const Json& args);

}  // namespace tidora

/*
 * Reads and checks text arguments of page calls. Each refusal becomes one plain text built by
 * invalid_args_text, and the folder-access readers take their keys through the shared text reader.
 */
#include "desktop/command_args.h"

#include <fmt/format.h>

#include "core/json.h"

namespace tidora {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

std::expected<std::string, std::string> read_text_argument(const Json& args,
                                                           std::string_view command,
                                                           std::string_view key) {
  auto refuse = [&](std::string_view problem) {
    return std::unexpected(invalid_args_text(key, command, problem));
  };
  // Args that are not an object count as missing the key, so they give the same text as an absent
  // member: "invalid args `prompt` for command `grant_folder_access`: command grant_folder_access
  // missing required key prompt".
  const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) {
    return refuse(fmt::format("command {} missing required key {}", command, key));
  }
  if (!it->is_string()) {
    return refuse(fmt::format("invalid type: {}, expected a string", it->type_name()));
  }
  const auto& text = it->get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) return refuse("a string without NUL characters was expected");
  return text;
}

std::expected<GrantFolderAccessArgs, std::string> read_grant_folder_access_args(const Json& args) {
  constexpr std::string_view kCommand = "grant_folder_access";
  // targetKey is read first, so when both keys are bad only its refusal is returned.
  auto key = read_text_argument(args, kCommand, "targetKey");
  if (!key) return std::unexpected(std::move(key).error());
  auto prompt = read_text_argument(args, kCommand, "prompt");
  if (!prompt) return std::unexpected(std::move(prompt).error());
  return GrantFolderAccessArgs{std::move(*key), std::move(*prompt)};
}

std::expected<std::string, std::string> read_revoke_folder_access_args(const Json& args) {
  return read_text_argument(args, "revoke_folder_access", "targetKey");
}

}  // namespace tidora

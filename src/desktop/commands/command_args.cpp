/*
 * Reads the typed arguments of page calls out of their JSON object: texts, text lists, an optional
 * unsigned integer, a required signed integer, and the folder-access argument pairs. Each reader
 * returns either the value or one plain text built by invalid_args_text, whose problem part comes
 * from the small helpers here. The dispatcher's ARG macro hands that text back to the page as the
 * reply.
 */
#include "desktop/commands/command_args.h"

#include <cstdint>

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
  // Args that are not an object count as missing the key, giving the same text as an absent
  // member.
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

namespace {

// The member `key` of an object, or null when `args` is no object or has no such member.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string missing_key_problem(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The problem carries the JSON value's own type name, as in "invalid type: <type name>, expected a
// string".
std::string type_problem(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

}  // namespace

// The dispatcher uses this when a call carried raw bytes instead of JSON; it refuses the call
// before any key is looked up.
std::string bytes_payload_problem(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64_argument(
    const Json& args, std::string_view command, std::string_view key) {
  constexpr std::string_view kExpected = "an unsigned integer";
  const Json* value = member(args, key);
  // An absent member, an explicit null and args that are no object all give none rather than a
  // refusal.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Integers stored as signed reach this branch. Zero and positive values are kept, while -3 is
  // refused as "invalid value: -3, expected an unsigned integer". Numbers with a fraction fall
  // through to the type refusal.
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
    return std::unexpected(
        invalid_args_text(key, command, fmt::format("invalid value: {}, expected {}", number, kExpected)));
  }
  return std::unexpected(invalid_args_text(key, command, type_problem(*value, kExpected)));
}

std::expected<std::int64_t, std::string> read_i64_argument(const Json& args, std::string_view command,
                                                           std::string_view key) {
  constexpr std::string_view kExpected = "a signed 64-bit integer";
  const Json* value = member(args, key);
  // Only an absent member counts as missing here; an explicit null falls through to the type
  // refusal.
  if (value == nullptr) return std::unexpected(invalid_args_text(key, command, missing_key_problem(command, key)));
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // Unsigned values up to 9223372036854775807 convert; 9223372036854775808 is refused with its
    // value in the text.
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
    return std::unexpected(
        invalid_args_text(key, command, fmt::format("invalid value: {}, expected {}", number, kExpected)));
  }
  return std::unexpected(invalid_args_text(key, command, type_problem(*value, kExpected)));
}

std::expected<std::vector<std::string>, std::string> read_text_list_argument(const Json& args,
                                                                             std::string_view command,
                                                                             std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr) return std::unexpected(invalid_args_text(key, command, missing_key_problem(command, key)));
  if (!value->is_array()) return std::unexpected(invalid_args_text(key, command, type_problem(*value, "an array")));
  std::vector<std::string> texts;
  // An empty array is accepted and yields an empty list.
  texts.reserve(value->size());
  for (const auto& element : *value) {
    // The first bad element ends the read; the refusal names the key but not the element's
    // position.
    if (!element.is_string()) {
      return std::unexpected(invalid_args_text(key, command, type_problem(element, "a string")));
    }
    const auto& text = element.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) {
      return std::unexpected(invalid_args_text(key, command, "a string without NUL characters was expected"));
    }
    texts.push_back(text);
  }
  return texts;
}

std::expected<GrantFolderAccessArgs, std::string> read_grant_folder_access_args(const Json& args) {
  constexpr std::string_view kCommand = "grant_folder_access";
  // targetKey is read before prompt, so when both are bad only the targetKey refusal comes back.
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

/*
 * Parses a JSON prepare-operation request into one of six request variants, chosen by a "type"
 * member. read_prepare_operation_request splits the tag from the other members and maps it to a
 * variant index. read_body then picks that variant's field list and per-field reader, and
 * read_fields insists on each field exactly once with no extras. Enum values are decoded by their
 * position in fixed name tables, and every failure is returned as a single text with fixed wording
 * naming what was found and what was expected.
 */
#include "engine/operation/operation_request.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "core/json.h"
#include "core/text.h"

namespace tidora {
namespace {

using Names = std::span<const std::string_view>;
// A field reader's failure text, or none when the value was taken.
using FieldError = std::optional<std::string>;

// A name's position here is the variant number that read_body switches on, so this order must
// match its cases 0 to 5.
constexpr std::array<std::string_view, 6> kVariantNames = {
    "cache", "process", "app_terminate", "app_graceful_quit", "uninstall", "docker"};
// read_enum casts a position to TerminationMode and termination_mode_name indexes back by the
// enumerator value, so this order must follow the enumerator values.
constexpr std::array<std::string_view, 2> kModeNames = {"graceful", "force"};
// Positions map to DockerAction values both ways, as with the mode names.
constexpr std::array<std::string_view, 4> kActionNames = {"remove_image", "remove_container",
                                                          "remove_volume", "prune"};

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string names_list(Names names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  // With three or more names the list reads, for example, "one of `a`, `b`, `c`".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// What a value is, as the invalid-type text names it.
std::string found_text(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "boolean `true`" : "boolean `false`";
  // Floats are tested before the general number check, so 1.5 reads "floating point `1.5`", while
  // any remaining number is reported as an integer.
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string " + debug_quote(v.get_ref<const std::string&>());
  if (v.is_array()) return "sequence";
  // Every other kind of value, which is an object, is called a map.
  return "map";
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string unknown_field(std::string_view key, Names allowed) {
  return "unknown field `" + std::string(key) + "`, expected " + names_list(allowed);
}
std::string unknown_variant(std::string_view text, Names allowed) {
  return "unknown variant `" + std::string(text) + "`, expected " + names_list(allowed);
}
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + found_text(v) + ", expected " + std::string(expected);
}

FieldError read_text(const Json& v, std::string& out) {
  // On failure out is left untouched.
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

FieldError read_keys(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  // out is cleared only after the array check, and an element of the wrong type stops the read
  // midway: ["a", 1] gives "invalid type: integer `1`, expected a string".
  out.clear();
  for (const auto& element : v) {
    if (!element.is_string()) return invalid_type(element, "a string");
    out.push_back(element.get<std::string>());
  }
  return std::nullopt;
}

FieldError read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// Index of `text` among `names`, compared exactly (case included).
std::optional<std::size_t> index_of(std::string_view text, Names names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

template <typename E>
FieldError read_enum(const Json& v, Names names, std::string_view enum_name, E& out) {
  // A non-string is reported against "enum TerminationMode" or "enum DockerAction"; an unknown
  // string such as "Force" gives "unknown variant `Force`, expected `graceful` or `force`",
  // because the match is case-sensitive.
  if (!v.is_string()) return invalid_type(v, "enum " + std::string(enum_name));
  const auto& text = v.get_ref<const std::string&>();
  const auto i = index_of(text, names);
  if (!i) return unknown_variant(text, names);
  out = static_cast<E>(*i);
  return std::nullopt;
}

using Member = std::pair<const std::string, Json>;

// Reads the members set aside for a variant, in their order: an unknown or repeated key fails
// at once, each value is read by `read_one(field index, value)`; afterwards the first missing
// field in declaration order fails.
template <typename ReadOne>
FieldError read_fields(const std::vector<const Member*>& members, Names fields, ReadOne&& read_one) {
  // seen is indexed by field position, so one flag stands for each declared field.
  std::vector<bool> seen(fields.size(), false);
  for (const Member* m : members) {
    const auto i = index_of(m->first, fields);
    if (!i) return unknown_field(m->first, fields);
    if (seen[*i]) return duplicate_field(fields[*i]);
    seen[*i] = true;
    // The first reader error ends the read, and the members after it are left unread.
    if (auto err = read_one(*i, m->second)) return err;
  }
  // Missing fields are checked only after every present member has been read successfully, so an
  // unknown field or a bad value is reported before a missing one; an empty cache body gives
  // "missing field `snapshot_id`".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return missing_field(fields[i]);
  }
  return std::nullopt;
}

using ReadResult = std::expected<PrepareOperationRequest, std::string>;

template <typename R, std::size_t N, typename ReadOne>
ReadResult read_variant(const std::vector<const Member*>& members,
                        const std::array<std::string_view, N>& fields, ReadOne&& read_one) {
  // request starts default-constructed, and on success read_fields guarantees every field was
  // assigned.
  R request;
  auto err = read_fields(members, fields, [&](std::size_t i, const Json& v) { return read_one(request, i, v); });
  if (err) return std::unexpected(std::move(*err));
  return PrepareOperationRequest{std::move(request)};
}

// variant comes from index_of over kVariantNames, so it is in 0 to 5, and the default branch
// serves 5, docker.
ReadResult read_body(std::size_t variant, const std::vector<const Member*>& members) {
  switch (variant) {
    case 0: {
      static constexpr std::array<std::string_view, 2> f = {"snapshot_id", "item_keys"};
      return read_variant<CacheRequest>(members, f, [](CacheRequest& r, std::size_t i, const Json& v) {
        // With two fields, any index other than 0 is item_keys.
        return i == 0 ? read_text(v, r.snapshot_id) : read_keys(v, r.item_keys);
      });
    }
    case 1: {
      static constexpr std::array<std::string_view, 3> f = {"snapshot_id", "process_keys", "mode"};
      return read_variant<ProcessRequest>(members, f, [](ProcessRequest& r, std::size_t i, const Json& v) {
        if (i == 0) return read_text(v, r.snapshot_id);
        if (i == 1) return read_keys(v, r.process_keys);
        // Index 2 is the only one left, which is mode.
        return read_enum(v, kModeNames, "TerminationMode", r.mode);
      });
    }
    case 2: {
      static constexpr std::array<std::string_view, 3> f = {"snapshot_id", "app_keys", "mode"};
      return read_variant<AppTerminateRequest>(members, f, [](AppTerminateRequest& r, std::size_t i, const Json& v) {
        if (i == 0) return read_text(v, r.snapshot_id);
        if (i == 1) return read_keys(v, r.app_keys);
        return read_enum(v, kModeNames, "TerminationMode", r.mode);
      });
    }
    case 3: {
      static constexpr std::array<std::string_view, 2> f = {"snapshot_id", "app_keys"};
      return read_variant<AppGracefulQuitRequest>(members, f,
                                                  [](AppGracefulQuitRequest& r, std::size_t i, const Json& v) {
                                                    return i == 0 ? read_text(v, r.snapshot_id)
                                                                  : read_keys(v, r.app_keys);
                                                  });
    }
    case 4: {
      static constexpr std::array<std::string_view, 5> f = {"app_snapshot_id", "residue_snapshot_id", "app_keys",
                                                            "residue_keys", "quit_running"};
      return read_variant<UninstallRequest>(members, f, [](UninstallRequest& r, std::size_t i, const Json& v) {
        switch (i) {
          case 0: return read_text(v, r.app_snapshot_id);
          case 1: return read_text(v, r.residue_snapshot_id);
          case 2: return read_keys(v, r.app_keys);
          case 3: return read_keys(v, r.residue_keys);
          // The default case is index 4, quit_running.
          default: return read_bool(v, r.quit_running);
        }
      });
    }
    default: {
      static constexpr std::array<std::string_view, 3> f = {"snapshot_id", "action", "target_keys"};
      return read_variant<DockerRequest>(members, f, [](DockerRequest& r, std::size_t i, const Json& v) {
        if (i == 0) return read_text(v, r.snapshot_id);
        if (i == 1) return read_enum(v, kActionNames, "DockerAction", r.action);
        return read_keys(v, r.target_keys);
      });
    }
  }
}

}  // namespace

std::string_view termination_mode_name(TerminationMode mode) {
  // This is the inverse of read_enum's cast: the enumerator value indexes the name table.
  return kModeNames[static_cast<std::size_t>(mode)];
}

std::string_view docker_action_name(DockerAction action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

std::expected<PrepareOperationRequest, std::string> read_prepare_operation_request(const Json& value) {
  // A request that is not an object, such as an array, gives "invalid type: sequence, expected
  // internally tagged enum PrepareOperationRequest".
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, "internally tagged enum PrepareOperationRequest"));
  }
  // The tag may stand anywhere; everything else waits for the variant.
  const Json* tag = nullptr;
  // These pointers point into value, which must outlive the call to read_body below.
  std::vector<const Member*> rest;
  for (const Member& m : value.get_ref<const Json::object_t&>()) {
    if (m.first == "type") {
      if (tag != nullptr) return std::unexpected(duplicate_field("type"));
      tag = &m.second;
    } else {
      rest.push_back(&m);
    }
  }
  if (tag == nullptr) return std::unexpected(missing_field("type"));
  // A tag that is present but not a string, such as 3, gives "invalid type: integer `3`, expected
  // variant identifier".
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const auto& tag_text = tag->get_ref<const std::string&>();
  const auto variant = index_of(tag_text, kVariantNames);
  if (!variant) return std::unexpected(unknown_variant(tag_text, kVariantNames));
  // "type" was held back from rest, so it is never reported as an unknown field of the variant.
  return read_body(*variant, rest);
}

}  // namespace tidora

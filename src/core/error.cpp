/*
 * Builds and renders the UserError record. Constructors fill its code, message and name-value
 * params, and helpers produce a JSON form and a debug form. IoError pairs an errno with its text,
 * and user_error_with_reason folds that text into a single 'reason' param. Scan progress gets a
 * JSON form here too.
 */
#include "core/error.h"

#include <cstring>
#include <string>

#include "core/json.h"
#include "core/text.h"

namespace tidora {

std::string_view UserError::param(std::string_view name) const {
  // Searches in insertion order, so with duplicate names the first one wins. A missing name gives
  // an empty view.
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

std::string IoError::text() const {
  // An os_error of 0 means there is no OS failure, so no number is appended.
  if (os_error == 0) return description;
  return description + " (os error " + std::to_string(os_error) + ")";
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text is copied into the std::string description before buf goes out of scope.
  return IoError{err, text};
}

IoError IoError::other(std::string description) { return IoError{0, std::move(description)}; }

UserError user_error_new(ErrorCode code, std::string_view message) {
  return UserError{code, std::string(message), {}};
}

UserError user_error_new(const FixedError& error) { return user_error_new(error.code, error.message); }

UserError user_error_with_param(ErrorCode code, std::string message, std::string_view name,
                                std::string_view value) {
  return UserError{code, std::move(message), {{std::string(name), std::string(value)}}};
}

UserError user_error_with_display_param(ErrorCode code, std::string message,
                                        std::string_view name, std::string_view value) {
  // Builds the same record as user_error_with_param.
  return user_error_with_param(code, std::move(message), name, value);
}

UserError user_error_with_reason(ErrorCode code, std::string message, IoError error) {
  return UserError{code, std::move(message), {{"reason", error.text()}}};
}

UserError poisoned_lock_error() { return user_error_new(codes::kInternal, kPoisonedLockMessage); }

Json user_error_to_json(const UserError& error) {
  Json out = Json::object();
  out["code"] = std::string(error.code.text());
  out["message"] = error.message;
  // The params key is left out entirely when there are no params.
  if (!error.params.empty()) out["params"] = text_pairs_to_json(error.params);
  return out;
}

std::string user_error_debug(const UserError& error) {
  std::string out = "UserError { code: ErrorCode(";
  out += debug_quote(error.code.text());
  out += "), message: ";
  out += debug_quote(error.message);
  out += ", params: ";
  out += debug_pair_list(error.params);
  out += " }";
  return out;
}

Json scan_progress_to_json(const ScanProgress& progress) {
  Json out = Json::object();
  out["stage"] = progress.stage;
  // state is a string_view and is copied into a std::string for the JSON value.
  out["state"] = std::string(progress.state);
  out["item_count"] = progress.item_count;
  out["found_bytes"] = progress.found_bytes;
  return out;
}

}  // namespace tidora

// The error record every fallible step of Tidora returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.h"

namespace tidora {

// A stable snake_case code. Codes are compile-time constants; two codes are equal when their
// texts are.
class ErrorCode {
 public:
  constexpr explicit ErrorCode(std::string_view text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(ErrorCode a, ErrorCode b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

namespace codes {
inline constexpr ErrorCode kInternal{"internal"};
}  // namespace codes

inline constexpr std::string_view kPoisonedLockMessage = "poisoned lock: another task failed inside";

using ErrorParams = std::vector<std::pair<std::string, std::string>>;

struct UserError {
  ErrorCode code{codes::kInternal};
  std::string message;
  ErrorParams params;

  // A param's value by name, or empty when absent (handy in tests and reports).
  std::string_view param(std::string_view name) const;
  friend bool operator==(const UserError&, const UserError&) = default;
};

template <typename T>
using Result = std::expected<T, UserError>;
using Status = Result<void>;

// An operating-system or I/O failure: the errno (0 when there is none) and its text.
struct IoError {
  int os_error = 0;
  std::string description;

  // strerror text plus " (os error N)" for errno failures, the description otherwise.
  std::string text() const;
  static IoError from_errno(int err);
  static IoError other(std::string description);
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// An error that always reads the same and carries no params: its code and its text, typed
// once as one constant.
struct FixedError {
  ErrorCode code;
  std::string_view message;
};

UserError user_error_new(ErrorCode code, std::string_view message);
UserError user_error_new(const FixedError& error);
UserError user_error_with_param(ErrorCode code, std::string message, std::string_view name,
                                std::string_view value);
UserError user_error_with_display_param(ErrorCode code, std::string message,
                                        std::string_view name, std::string_view value);
UserError user_error_with_reason(ErrorCode code, std::string message, IoError error);

// "internal" / "poisoned lock: another task failed inside", no params.
UserError poisoned_lock_error();

// The record as JSON: "code", "message", then "params" as [[name, value], ...] when not empty.
Json user_error_to_json(const UserError& error);
// The record's debug form: UserError { code: ErrorCode("x"), message: "…", params: [("a", "1")] }
std::string user_error_debug(const UserError& error);

// Payload of "cache-scan-progress" and "residue-scan-progress".
struct ScanProgress {
  std::string stage;
  std::string_view state;  // "running" or "done"
  std::uint64_t item_count = 0;
  std::uint64_t found_bytes = 0;
};
Json scan_progress_to_json(const ScanProgress& progress);

}  // namespace tidora

// Propagates the error of a Result in one line; yields the value otherwise (GNU statement
// expression, which g++ and clang both accept).
#define TRY(expr)                                                    \
  ({                                                                 \
    auto&& tidora_try_result_ = (expr);                              \
    if (!tidora_try_result_) {                                       \
      return std::unexpected(std::move(tidora_try_result_).error()); \
    }                                                                \
    std::move(tidora_try_result_).value();                           \
  })

// Same for a Result<void>.
#define TRY_VOID(expr)                                               \
  do {                                                               \
    auto&& tidora_try_result_ = (expr);                              \
    if (!tidora_try_result_) {                                       \
      return std::unexpected(std::move(tidora_try_result_).error()); \
    }                                                                \
  } while (0)

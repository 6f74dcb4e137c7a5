// Random ids: 32 bytes from the operating system written as 64 lowercase hex digits.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kRandomIdFailed{"random_id_failed"};
}  // namespace codes

// Fills the buffer with random bytes; false when the source fails. Replaceable in tests.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// getentropy(3).
bool system_random_bytes(std::span<unsigned char> out);

// `source` drawn on 256 bytes at a time, each byte handed out once and wiped from the store as
// it goes: one call of the source serves eight ids. Safe to share between threads.
RandomSource pooled_random(RandomSource source);

// A fresh id, or "random_id_failed" / "生成随机 ID 失败" when the source fails.
Result<std::string> random_id(const RandomSource& source);
Result<std::string> random_id();

}  // namespace tidora

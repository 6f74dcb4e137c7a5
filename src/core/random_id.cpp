#include "core/random_id.h"

#include <unistd.h>

#include <array>

namespace tidora {

bool system_random_bytes(std::span<unsigned char> out) {
  return getentropy(out.data(), out.size()) == 0;
}

Result<std::string> random_id(const RandomSource& source) {
  std::array<unsigned char, 32> bytes{};
  if (!source || !source(bytes)) {
    return std::unexpected(user_error_new(codes::kRandomIdFailed, "生成随机 ID 失败"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

Result<std::string> random_id() { return random_id(system_random_bytes); }

}  // namespace tidora

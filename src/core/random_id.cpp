/*
 * Supplies random bytes from getentropy, either directly or through a shared pool that draws 256
 * bytes at a time under a mutex and wipes each byte as it is handed out. random_id turns 32 drawn
 * bytes into 64 lowercase hex digits.
 */
#include "core/random_id.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace tidora {

bool system_random_bytes(std::span<unsigned char> out) {
  // getentropy returns 0 on success and fails on requests over 256 bytes; the pool's refills are
  // exactly that size.
  return getentropy(out.data(), out.size()) == 0;
}

RandomSource pooled_random(RandomSource source) {
  struct Pool {
    RandomSource source;
    std::mutex lock;
    std::array<unsigned char, 256> bytes{};
    std::size_t left = 0;  // the unused bytes, at the end of `bytes`
  };
  auto pool = std::make_shared<Pool>();
  pool->source = std::move(source);
  return [pool](std::span<unsigned char> out) {
    const std::lock_guard hold(pool->lock);
    std::size_t done = 0;
    while (done < out.size()) {
      if (pool->left == 0) {
        // When a refill fails, bytes already copied into `out` stay spent, and `left` is still 0,
        // so the next call tries to refill again.
        if (!pool->source || !pool->source(pool->bytes)) return false;
        pool->left = pool->bytes.size();
      }
      const std::size_t take = std::min(pool->left, out.size() - done);
      // Unused bytes sit at the end of the store: with left = 224, reading starts at index 32.
      unsigned char* from = pool->bytes.data() + (pool->bytes.size() - pool->left);
      std::copy_n(from, take, out.data() + done);
      ::explicit_bzero(from, take);
      pool->left -= take;
      done += take;
    }
    return true;
  };
}

Result<std::string> random_id(const RandomSource& source) {
  std::array<unsigned char, 32> bytes{};
  // An empty RandomSource counts as a failure, just like a source that returns false.
  if (!source || !source(bytes)) {
    return std::unexpected(user_error_new(codes::kRandomIdFailed, "生成随机 ID 失败"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high nibble comes first, so byte 0xa7 is written as "a7".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

// This path reads the system directly, without a pool.
Result<std::string> random_id() { return random_id(system_random_bytes); }

}  // namespace tidora

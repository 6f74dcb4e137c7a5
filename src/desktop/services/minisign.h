// Checks minisign signatures (Ed25519, optionally over a BLAKE2b-512 digest of the file) of
// downloaded update packages.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tidora {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from the text of a public-key file (an "untrusted comment:" line, then the Base64
// key line), or from the key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The trusted comment of a signature file, once the key id and the global signature (over the
// signature and the comment) show that the comment is the signer's. Says nothing of the data.
std::expected<std::string, std::string> minisign_trusted_comment(const MinisignPublicKey& key,
                                                                 std::string_view signature_file);

// Checks `data` against the text of a signature file: the signature (plain or over the
// BLAKE2b-512 digest of the data) must come from `key` (same key id), and the global signature
// must cover the signature and the trusted comment. Returns the trusted comment.
std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                        std::string_view signature_file,
                                                        std::string_view data);

}  // namespace tidora

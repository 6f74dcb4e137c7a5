// Makes minisign keys and signatures with libsodium, for tests of the signature check.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace tidora::testing {

// Holds an Ed25519 key pair and an 8-byte random key id. Every public-key and signature output
// embeds the key id, so a verifier can match a signature to its key.
class MinisignSigner {
 public:
  MinisignSigner() {
    // libsodium must be initialized before keypair generation or randombytes_buf; a failure aborts
    // the process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The key pair and key id as one Base64 line, for a signer in another process.
  std::string secret_key_line() const {
    std::string raw(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(secret_key_.data()), secret_key_.size());
    return base64_encode(raw);
  }
  // The signer of a secret_key_line(); none when the line is not one.
  static std::optional<MinisignSigner> from_secret_key_line(std::string_view line) {
    const std::optional<std::string> raw = base64_decode(line);
    // A fresh signer is created first, with a throwaway key pair that is overwritten below. Its
    // arrays give the expected decoded size, 8 + 64 = 72 bytes; any other size yields no signer.
    MinisignSigner signer;
    if (!raw || raw->size() != signer.key_id_.size() + signer.secret_key_.size()) return std::nullopt;
    std::memcpy(signer.key_id_.data(), raw->data(), signer.key_id_.size());
    std::memcpy(signer.secret_key_.data(), raw->data() + signer.key_id_.size(), signer.secret_key_.size());
    // An Ed25519 secret key in libsodium carries the public key in its second half, so it is
    // recovered here and public_key_file() matches the restored key.
    crypto_sign_ed25519_sk_to_pk(signer.public_key_.data(), signer.secret_key_.data());
    return signer;
  }

  // The two-line public-key file.
  std::string public_key_file() const {
    // Raw layout: the two-byte "Ed" tag, the key id, then the 32-byte public key, 42 bytes before
    // Base64.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return "untrusted comment: minisign public key\n" + base64_encode(raw) + "\n";
  }

  // A signature file over `data`; `prehashed` signs the BLAKE2b-512 digest ("ED").
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:package") const {
    std::string signed_part(data);
    if (prehashed) {
      // crypto_generichash_BYTES_MAX is 64, so this is the BLAKE2b-512 digest with no key.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      // In prehashed mode only the 64-byte digest is signed, not the data itself.
      signed_part.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string signature = detached(signed_part);
    // The tag must match what was signed: "ED" for the digest, "Ed" for the raw data.
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw += signature;
    // The global signature covers the 64-byte signature followed by the trusted comment. This
    // binds the comment to this particular signature.
    const std::string global = detached(signature + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(raw) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global) +
           "\n";
  }

  // Returns a mutable reference, so a caller can change the id that later outputs embed.
  std::array<std::uint8_t, 8>& key_id() { return key_id_; }

 private:
  // Produces a 64-byte detached Ed25519 signature; the message is not included in the result.
  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key_.data());
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace tidora::testing

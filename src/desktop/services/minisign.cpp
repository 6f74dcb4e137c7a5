/*
 * Checks minisign signatures with libsodium. A public key file is reduced to one base64 line
 * holding an 8-byte key id and a 32-byte Ed25519 key. A signature file is four lines.
 * check_signature_file reads the signature and the trusted comment, makes sure the key id matches,
 * and verifies the global signature that binds the two together. minisign_trusted_comment stops
 * there. minisign_verify also checks the data, either as given or through its BLAKE2b digest, and
 * returns the trusted comment only when everything matches.
 */
#include "desktop/services/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/text.h"

namespace tidora {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Runs sodium_init once, on first use, through a function-local static. Every check calls this
// before touching the library.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their line ends ("\r\n" too).
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::optional<std::string> decode_line(std::string_view line) {
  return base64_decode(trim_ascii(line));
}

}  // namespace

// Blank lines and one leading untrusted comment line are dropped, and exactly one line must
// remain. The decoded 42 bytes are laid out as 2 bytes "Ed", then the 8-byte key id at offset 2,
// then the 32-byte key at offset 10 (2 + 8 + 32 = 42).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::vector<std::string_view> lines = text_lines(text);
  std::erase_if(lines, [](std::string_view line) { return trim_ascii(line).empty(); });
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected("the public key is not a minisign public key");
  const std::optional<std::string> raw = decode_line(lines.front());
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the public key is not a minisign Ed25519 key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

// A signature file's parts, its trusted comment checked against the key.
struct CheckedSignature {
  std::string algorithm;  // "Ed" plain, "ED" over the BLAKE2b-512 digest
  std::string signature;  // the 64 bytes over the data
  std::string trusted_comment;
};

std::expected<CheckedSignature, std::string> check_signature_file(const MinisignPublicKey& key,
                                                                  std::string_view signature_file) {
  if (!sodium_ready()) return std::unexpected("the signature library could not start");
  const std::vector<std::string_view> lines = text_lines(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signature is not a minisign signature");
  }
  const std::optional<std::string> sig = decode_line(lines[1]);
  // The decoded 74 bytes hold 2 bytes of algorithm, 8 bytes of key id at offset 2, and the 64-byte
  // signature from offset 10 to the end. The trusted comment is everything after its prefix, with
  // a trailing \r already stripped.
  if (!sig || sig->size() != 74) return std::unexpected("the signature is not a minisign signature");
  CheckedSignature checked{sig->substr(0, 2), sig->substr(10), std::string(lines[2].substr(kTrusted.size()))};
  if (checked.algorithm != "Ed" && checked.algorithm != "ED") {
    return std::unexpected("the signature uses an unknown algorithm");
  }
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("the signature was made with another key");
  }
  // The global signature covers the signature and the trusted comment, so that neither can be
  // swapped for another.
  const std::optional<std::string> global = decode_line(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the signature's trusted comment is not signed");
  }
  const std::string covered = checked.signature + checked.trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0) {
    return std::unexpected("the signature's trusted comment does not match");
  }
  return checked;
}

}  // namespace

// Proves only that the comment was signed with this key, together with some signature. It says
// nothing about any data, so it must not stand in for minisign_verify.
std::expected<std::string, std::string> minisign_trusted_comment(const MinisignPublicKey& key,
                                                                 std::string_view signature_file) {
  auto checked = check_signature_file(key, signature_file);
  if (!checked) return std::unexpected(checked.error());
  return std::move(checked->trusted_comment);
}

std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                        std::string_view signature_file,
                                                        std::string_view data) {
  auto checked = check_signature_file(key, signature_file);
  if (!checked) return std::unexpected(checked.error());
  const auto* signature = reinterpret_cast<const unsigned char*>(checked->signature.data());
  int bad = 0;
  if (checked->algorithm == "ED") {
    // The pre-hashed form signs the BLAKE2b-512 digest of the file.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The digest is crypto_generichash_BYTES_MAX bytes long and made with no key. It must match
    // the length the signer hashed to, or every "ED" signature fails.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), key.key.data());
  }
  // On success the trusted comment is returned, so callers can read what was signed alongside the
  // package.
  if (bad != 0) return std::unexpected("the signature does not match the package");
  return std::move(checked->trusted_comment);
}

}  // namespace tidora

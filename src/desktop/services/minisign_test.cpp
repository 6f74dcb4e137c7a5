/*
 * Tests the minisign checks against signatures made by a test signer. One table-driven test runs
 * minisign_verify over signature and data pairs that must be accepted or refused. Another shows
 * that a whole public-key file and its bare key line parse to the same key, and that malformed
 * texts are refused. with_line builds the altered signature files that the table needs.
 */
#include "desktop/services/minisign.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/minisign_signer.h"

namespace tidora {
namespace {

using testing::MinisignSigner;

// Replaces line `index` of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Splits on '\n' and rejoins with a '\n' after each line, so the result always ends in a
  // newline; at() throws if `index` is past the last line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, VerifiesOnlyTheSignedPackageUnderTheRightKeyAndComment) {
  MinisignSigner signer;
  MinisignSigner other;
  const std::string package = "package bytes \x01\x02\x03";
  const auto key = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();

  std::string flipped = package;
  flipped[3] ^= 0x01;

  // Same key material, different key id.
  MinisignSigner relabelled = signer;
  // The copy keeps the key material, so only the key id check can tell its signatures apart.
  relabelled.key_id()[0] ^= 0xff;

  const std::string good = signer.sign(package);
  // Index 2 holds the trusted comment; the global signature still covers the old comment, and that
  // mismatch is what must be caught.
  const std::string tampered_comment = with_line(good, 2, "trusted comment: timestamp:1\tfile:other");

  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::string error;  // empty: accepted
  };
  // An empty error means the pair must be accepted and return the signer's trusted comment; each
  // refusal must give exactly the listed text.
  const Case cases[] = {
      {"pre-hashed", good, package, ""},
      {"plain", signer.sign(package, false), package, ""},
      {"flipped byte", good, flipped, "the signature does not match the package"},
      {"flipped byte, plain", signer.sign(package, false), flipped,
       "the signature does not match the package"},
      {"wrong key id", relabelled.sign(package), package, "the signature was made with another key"},
      {"other key", other.sign(package), package, "the signature was made with another key"},
      {"tampered trusted comment", tampered_comment, package,
       "the signature's trusted comment does not match"},
      {"not a signature", "hello\n", package, "the signature is not a minisign signature"},
      {"truncated", with_line(good, 1, "RUQ="), package, "the signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = minisign_verify(*key, c.signature, c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, "timestamp:1700000000\tfile:package");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(Minisign, PublicKeyFileOrBareLine) {
  MinisignSigner signer;
  const std::string file = signer.public_key_file();
  // Everything after the first newline: the key line alone.
  const std::string line = file.substr(file.find('\n') + 1);
  const auto from_file = parse_minisign_public_key(file);
  const auto from_line = parse_minisign_public_key(line);
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->key_id, from_line->key_id);

  EXPECT_FALSE(parse_minisign_public_key(""));
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nnot base64!\n"));
  // The 40 bytes after a two-byte tag match the 8-byte key id plus the 32-byte key, so only the
  // tag can make this fail.
  EXPECT_FALSE(parse_minisign_public_key(base64_encode("Xx" + std::string(40, 'a'))));
  EXPECT_FALSE(parse_minisign_public_key(file + line));  // two key lines
}

}  // namespace
}  // namespace tidora

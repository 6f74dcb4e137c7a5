// Signs update packages for the updater's end-to-end test, with a key made for the build:
//   update_signer new-key KEY_FILE HEADER   makes a key; HEADER defines TIDORA_UPDATER_PUBKEY
//                                           as the Base64 of its public-key file
//   update_signer sign KEY_FILE PACKAGE COMMENT
//                                           prints the signature file of PACKAGE, whose trusted
//                                           comment is COMMENT
// Test use only.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/minisign_signer.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_all(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  using tidora::testing::MinisignSigner;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "new-key" && argc == 4) {
    const MinisignSigner signer;
    const std::string define = "#define TIDORA_UPDATER_PUBKEY \"" + tidora::base64_encode(signer.public_key_file()) + "\"\n";
    return write_all(argv[2], signer.secret_key_line() + "\n") && write_all(argv[3], define) ? 0 : 1;
  }
  if (command == "sign" && argc == 5) {
    std::string line = read_all(argv[2]);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const auto signer = MinisignSigner::from_secret_key_line(line);
    if (!signer) {
      std::cerr << "update_signer: " << argv[2] << " holds no key\n";
      return 1;
    }
    std::cout << signer->sign(read_all(argv[3]), true, argv[4]);
    return 0;
  }
  std::cerr << "usage: update_signer new-key KEY_FILE HEADER | sign KEY_FILE PACKAGE COMMENT\n";
  return 2;
}

/*
 * Checks that the capped reader and the header reader give bytes only for regular files. FIFOs,
 * devices, folders, sockets, missing names and files over the cap are all refused without waiting,
 * and an extra O_NOFOLLOW flag reaches the open.
 */
#include "core/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ReadRegularFile, TakesOnlySmallRegularFilesAndNeverWaits) {
  TempDir dir;
  const fs::path root = dir.path();
  std::ofstream(root / "small") << "hello";
  std::ofstream(root / "big") << std::string(2048, 'x');
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);  // no writer: a blocking open waits
  fs::create_symlink("/dev/zero", root / "zero");
  fs::create_directory(root / "dir");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "sock").string();
  // The path must fit sun_path with room for a terminator; addr was zeroed, so copying without one
  // still ends the name.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_EQ(read_regular_file((root / "small").string(), 1024), "hello");
  // A cap equal to the size is enough, since the check is size <= cap: here 5 <= 5.
  EXPECT_EQ(read_regular_file((root / "small").string(), 5), "hello");
  struct Case {
    const char* name;
    std::size_t cap;
  };
  // Each of these must give none. "small" is 5 bytes against a cap of 4 and "big" is 2048 against
  // 1024; the FIFO, the link to /dev/zero, the folder, the bound socket and the missing name fail
  // the open or the regular-file check.
  for (const Case c : {Case{"small", 4}, Case{"big", 1024}, Case{"fifo", 1024},
                       Case{"zero", 1 << 20}, Case{"dir", 1024}, Case{"sock", 1024},
                       Case{"missing", 1024}}) {
    EXPECT_EQ(read_regular_file((root / c.name).string(), c.cap), std::nullopt) << c.name;
  }
  // O_NOFOLLOW still refuses the link itself.
  std::error_code ec;
  // The error-code form keeps a failed link from throwing.
  fs::create_symlink(root / "small", root / "link", ec);
  EXPECT_EQ(read_regular_file((root / "link").string(), 1024, O_NOFOLLOW), std::nullopt);
  ::close(sock);
}

TEST(ReadRegularFileHead, TakesTheStartOfAnyRegularFileAndNothingElse) {
  TempDir dir;
  const fs::path root = dir.path();
  std::ofstream(root / "big") << std::string(4096, 'x') << "tail";
  std::ofstream(root / "short") << "ab";
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "zero");
  // The header reader applies no size cap, so a 4100-byte file still gives its first 3 bytes.
  EXPECT_EQ(read_regular_file_head((root / "big").string(), 3), "xxx");  // larger than any cap
  EXPECT_EQ(read_regular_file_head((root / "short").string(), 11), "ab");
  for (const char* name : {"fifo", "zero", "missing"}) {
    EXPECT_EQ(read_regular_file_head((root / name).string(), 11), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace tidora

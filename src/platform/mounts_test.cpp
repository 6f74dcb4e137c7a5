#include "platform/mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/pinned_fs.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(MountPoints, ReadsTheFifthFieldAndUndoesTheKernelsEscapes) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "41 22 0:36 / /home/u/.cache/my\\040disk rw - fuse.sshfs host: rw\n"
      "42 22 8:1 /srv/data /home/u/.cache/tab\\011and\\134back rw - ext4 /dev/vda rw\n"
      "43 22 0:40 / /home/u/.cache/not\\08octal rw - tmpfs tmpfs rw\n"
      "short line\n"
      "\n"
      "44 22 0:41 / /last rw - tmpfs tmpfs rw";
  EXPECT_EQ(parse_mount_points(text),
            (std::vector<std::string>{"/", "/home/u/.cache/my disk", "/home/u/.cache/tab\tand\\back",
                                      "/home/u/.cache/not\\08octal", "/last"}));
  EXPECT_TRUE(parse_mount_points("").empty());
}

TEST(MountPoints, AMountCountsAtOrBelowAPathByWholeNames) {
  const std::vector<std::string> mounts = {"/", "/home/u/.cache/go-build/x", "/home/u/.cache/npm2", "/srv"};
  const struct {
    const char* path;
    std::optional<std::string> found;
  } cases[] = {
      {"/home/u/.cache/go-build", "/home/u/.cache/go-build/x"},
      {"/home/u/.cache/go-build/x", "/home/u/.cache/go-build/x"},
      {"/home/u/.cache/go-build/", "/home/u/.cache/go-build/x"},
      {"/home/u/.cache/npm", std::nullopt},  // "npm2" is another name
      {"/home/u/.cache/go-build/x2", std::nullopt},
      {"/home/u/.cache/go-build/x/y", std::nullopt},  // inside a mount is not at or below one
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_at_or_below(c.path, mounts), c.found) << c.path;
}

// Runs `body` in a child process with a mount namespace of its own, every mount in it private:
// what the body mounts never reaches the machine and is gone when the child ends. Gives back
// the body's report (empty when every check held), or none when this user may not have such a
// namespace.
std::optional<std::string> in_private_mounts(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report = "\x01";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      report = body();
    }
    const char* at = report.data();
    std::size_t left = report.size();
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
  if (report == "\x01") return std::nullopt;
  return report;
}

// A cache folder with a bind mount of a folder of the same file system (same device, so the
// device number alone tells nothing) and a tmpfs below it, plus a bound file: every act that
// would reach into them is refused before anything moves, and a removal of a tree that holds
// one anyway (a staged tree) leaves the mount whole.
TEST(MountsBelowAnItem, AreNeverCrossedNorCarriedAlongAsRoot) {
  TempDir temp;
  // The mount table names real paths.
  const fs::path dir = fs::canonical(temp.str());
  const fs::path root = dir / "root";
  const fs::path item = root / "cache/item";
  write_file(item / "own", "cache");
  write_file(dir / "victim/keep", "victim");
  write_file(dir / "victim/deep/keep", "victim deep");
  write_file(dir / "victim-file", "victim file");

  const auto report = in_private_mounts([&]() -> std::string {
    std::string failures;
    const auto check = [&](bool held, const std::string& what) {
      if (!held) failures += what + "\n";
    };
    const auto victim_untouched = [&](const std::string& when) {
      check(fs::exists(dir / "victim/keep") && read_file(dir / "victim/keep") == "victim" &&
                read_file(dir / "victim/deep/keep") == "victim deep" &&
                read_file(dir / "victim-file") == "victim file",
            when + ": the mounted data changed");
    };
    const auto refused_naming = [&](const IoResult<void>& outcome, const fs::path& mount, const std::string& what) {
      check(!outcome && outcome.error().os_error == kHoldsMountErrno && outcome.error().description == mount.string(),
            what + ": " + (outcome ? std::string("done") : outcome.error().text()));
    };
    const PinnedFs files;
    const auto pin = [&](const fs::path& at) { return *pin_path(root.string(), at.string()); };

    struct Case {
      const char* label;
      fs::path mount;
      std::function<bool(const fs::path&)> make;
    } cases[] = {
        {"a bind mount of the same device", item / "sub/bound",
         [&](const fs::path& at) { return ::mount((dir / "victim").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; }},
        {"a tmpfs", item / "sub/tmp",
         [&](const fs::path& at) {
           if (::mount("tidora-test", at.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
           write_file(at / "keep", "victim");
           return true;
         }},
        {"the item itself", item,
         [&](const fs::path& at) { return ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; }},
    };
    for (const auto& c : cases) {
      fs::create_directories(c.mount);
      if (!c.make(c.mount)) return failures + c.label + ": the kernel refused the mount\n";
      const std::string label = c.label;
      const PinnedPath item_pin = pin(item);
      refused_naming(files.remove(item_pin), c.mount, label + ": remove");
      fs::create_directories(dir / "staging");
      const OwnedFd staging(::open((dir / "staging").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      refused_naming(files.move(item_pin, staging.get(), "moved"), c.mount, label + ": move");
      // Nothing moved and nothing of the item went.
      check(read_file(item / "own") == "cache" && fs::is_empty(dir / "staging"), label + ": the item changed");
      const OwnedFd cache(::open((root / "cache").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      refused_naming(refuse_held_mount(cache.get(), "item"), c.mount, label + ": the check");
      if (c.mount != item) {
        // A tree holding a mount that reached removal anyway is emptied around it.
        auto removed = files.remove_at(cache.get(), "item");
        check(!removed && removed.error().os_error == kHoldsMountErrno, label + ": remove_at was not refused");
        check(!fs::exists(item / "own") && fs::exists(c.mount / "keep"), label + ": remove_at did not empty around the mount");
        write_file(item / "own", "cache");
      }
      victim_untouched(label);
      check(::umount2(c.mount.c_str(), MNT_DETACH) == 0, label + ": umount");
    }

    // A bound file is refused as well, and the check passes once nothing is mounted.
    write_file(item / "bound-file", "");
    check(::mount((dir / "victim-file").c_str(), (item / "bound-file").c_str(), nullptr, MS_BIND, nullptr) == 0,
          "bind-mounting a file");
    refused_naming(files.remove(pin(item)), item / "bound-file", "a bound file: remove");
    victim_untouched("a bound file");
    check(::umount2((item / "bound-file").c_str(), MNT_DETACH) == 0, "umount of the file");
    check(static_cast<bool>(files.remove(pin(item))), "the item without mounts was not removed");
    check(!fs::exists(item), "the item without mounts is still there");
    victim_untouched("the final removal");
    return failures;
  });
  if (!report) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*report, "");
}

}  // namespace
}  // namespace tidora

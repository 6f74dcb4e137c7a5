#include "platform/pinned_fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Every case runs with both walks: openat2 and the name-by-name fallback.
class PinnedWalk : public ::testing::TestWithParam<BeneathWalk> {
 protected:
  PinnedWalk() : files_(GetParam()) {
    write_file(root() / "a/b/item/file", "item");
    write_file(root() / "a/b/item/sub/deep", "deep");
    write_file(dir_ / "victim/keep", "victim");
    write_file(dir_ / "victim/item/file", "victim's");
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path victim() const { return dir_ / "victim"; }
  PinnedPath pin(const std::string& below = "a/b/item") const {
    auto pinned = pin_path(root().string(), (root() / below).string());
    EXPECT_TRUE(pinned) << below;
    return *pinned;
  }
  void expect_victim_untouched() const {
    EXPECT_EQ(read_file(victim() / "keep"), "victim");
    EXPECT_EQ(read_file(victim() / "item/file"), "victim's");
  }

  TempDir dir_;
  PinnedFs files_;
};

TEST_P(PinnedWalk, RemovesThePinnedTreeAndOnlyIt) {
  fs::create_symlink(victim(), root() / "a/b/item/link-to-victim");
  ASSERT_TRUE(files_.remove(pin()));
  EXPECT_FALSE(fs::exists(root() / "a/b/item"));
  EXPECT_TRUE(fs::exists(root() / "a/b"));
  expect_victim_untouched();  // the link inside went as a link
}

// A link or a look-alike in any place of the path, swapped in after the scan pinned it.
TEST_P(PinnedWalk, SwapsAfterThePinAreRefused) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& root, const fs::path& victim)> swap;
    int error;
  } cases[] = {
      {"the root is a link", [](const fs::path& r, const fs::path& v) {
         fs::rename(r, r.string() + ".real");
         fs::create_symlink(v, r);
       }, ELOOP},
      {"the root is a look-alike folder", [](const fs::path& r, const fs::path&) {
         fs::rename(r, r.string() + ".real");
         fs::create_directories(r / "a/b/item");
       }, ESTALE},
      {"a folder above the item is a link", [](const fs::path& r, const fs::path& v) {
         fs::rename(r / "a", r / "a.real");
         fs::create_directories(v / "b");
         fs::create_symlink(v, r / "a");
       }, ELOOP},
      {"the item's own folder is a link", [](const fs::path& r, const fs::path& v) {
         fs::rename(r / "a/b", r / "b.real");
         fs::create_symlink(v, r / "a/b");
       }, ELOOP},
      {"the item is a link", [](const fs::path& r, const fs::path& v) {
         fs::rename(r / "a/b/item", r / "item.real");
         fs::create_symlink(v / "item", r / "a/b/item");
       }, ESTALE},
      {"the item is another folder", [](const fs::path& r, const fs::path&) {
         fs::rename(r / "a/b/item", r / "item.real");
         fs::create_directories(r / "a/b/item");
       }, ESTALE},
      {"the item is gone", [](const fs::path& r, const fs::path&) { fs::remove_all(r / "a/b/item"); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path r = dir / "root", v = dir / "victim";
    write_file(r / "a/b/item/file", "item");
    write_file(v / "keep", "victim");
    write_file(v / "item/file", "victim's");
    const auto pinned = pin_path(r.string(), (r / "a/b/item").string());
    ASSERT_TRUE(pinned);
    c.swap(r, v);
    const PinnedFs files(GetParam());
    auto removed = files.remove(*pinned);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().os_error, c.error);
    auto tmp = open_folder_no_follow(dir.str());
    ASSERT_TRUE(tmp);
    auto moved = files.move(*pinned, tmp->get(), "staged");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().os_error, c.error);
    EXPECT_EQ(read_file(v / "keep"), "victim");
    EXPECT_EQ(read_file(v / "item/file"), "victim's");
  }
}

TEST_P(PinnedWalk, AnItemThatIsTheRootIsCheckedInItsOwnFolder) {
  const auto whole = pin_path(root().string(), root().string());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->below.empty());
  fs::rename(root(), dir_ / "root.real");
  fs::create_symlink(victim(), root());
  EXPECT_EQ(files_.remove(*whole).error().os_error, ELOOP);
  fs::remove(root());
  fs::create_directory(root());  // a look-alike under the same name
  EXPECT_EQ(files_.remove(*whole).error().os_error, ESTALE);
  fs::remove(root());
  fs::rename(dir_ / "root.real", root());
  ASSERT_TRUE(files_.remove(*whole));
  EXPECT_FALSE(fs::exists(root()));
  expect_victim_untouched();
}

TEST_P(PinnedWalk, MoveArrivesUnderTheNewNameAndNeverReplaces) {
  auto into = open_folder_no_follow(dir_.str());
  ASSERT_TRUE(into);
  write_file(dir_ / "taken", "someone's");
  EXPECT_EQ(files_.move(pin(), into->get(), "taken").error().os_error, EEXIST);
  EXPECT_EQ(read_file(dir_ / "taken"), "someone's");
  ASSERT_TRUE(files_.move(pin(), into->get(), "staged"));
  EXPECT_EQ(read_file(dir_ / "staged/file"), "item");
  EXPECT_FALSE(fs::exists(root() / "a/b/item"));
}

// A flipper exchanges the item's folder with a look-alike as fast as it can while the pinned
// object is moved: whatever the timing, the look-alike never moves and the victim stays whole.
TEST_P(PinnedWalk, AConcurrentExchangeNeverRedirectsAMove) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    write_file(dir / "root/a/item/file", "item");
    write_file(dir / "root/look/item/file", "look-alike");
    const auto pinned = pin_path((dir / "root").string(), (dir / "root/a/item").string());
    ASSERT_TRUE(pinned);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      const std::string a = (dir / "root/a").string(), look = (dir / "root/look").string();
      while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, look.c_str(), RENAME_EXCHANGE);
    });
    auto into = open_folder_no_follow(dir.str());
    ASSERT_TRUE(into);
    auto moved = files_.move(*pinned, into->get(), "staged");
    stop = true;
    flipper.join();
    if (moved) {
      EXPECT_EQ(read_file(dir / "staged/file"), "item");
    } else {
      EXPECT_TRUE(moved.error().os_error == ESTALE || moved.error().os_error == ENOENT) << moved.error().text();
      EXPECT_FALSE(fs::exists(dir / "staged"));
    }
    // The look-alike is where one of the two names is, untouched.
    const bool look_in_place = fs::exists(dir / "root/look/item/file") && read_file(dir / "root/look/item/file") == "look-alike";
    const bool look_swapped = fs::exists(dir / "root/a/item/file") && read_file(dir / "root/a/item/file") == "look-alike";
    EXPECT_TRUE(look_in_place || look_swapped);
  }
}

TEST_P(PinnedWalk, RemoveAtCountsAVanishedEntryAsRemoved) {
  auto folder = open_folder_no_follow((root() / "a/b").string());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(files_.remove_at(folder->get(), "no-such-entry"));
  ASSERT_TRUE(files_.remove_at(folder->get(), "item"));
  EXPECT_FALSE(fs::exists(root() / "a/b/item"));
}

TEST_P(PinnedWalk, OpenBeneathRefusesDotDotAndLinks) {
  auto top = open_folder_no_follow(root().string());
  ASSERT_TRUE(top);
  EXPECT_TRUE(files_.open_beneath(top->get(), "a/b"));
  EXPECT_EQ(files_.open_beneath(top->get(), "a/../../victim").error().os_error, ELOOP);
  fs::create_symlink(victim(), root() / "a/link");
  EXPECT_EQ(files_.open_beneath(top->get(), "a/link").error().os_error, ELOOP);
  EXPECT_EQ(files_.open_beneath(top->get(), "a/b/item/file").error().os_error, ENOTDIR);
}

// Another object exchanged for the pinned one right after its check: removal and move both see
// it at their second check, refuse, and put it back. When its name was taken meanwhile, it goes
// beside it under a "returned" name and the refusal says where.
TEST_P(PinnedWalk, AnObjectSwappedInAfterTheCheckIsNeverRemovedNorKept) {
  struct Case {
    const char* label;
    bool move;
    bool is_folder;     // the pinned item and the foreign object
    bool name_retaken;  // something takes the item's name once the wrong object left it
  } cases[] = {
      {"remove a file", false, false, false},
      {"remove an empty folder", false, true, false},
      {"move a file", true, false, false},
      {"move a file whose name is taken meanwhile", true, false, true},
      {"move a folder whose name is taken meanwhile", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path item = dir / "root/a/item", foreign = dir / "root/foreign";
    if (c.is_folder) {
      fs::create_directories(item);
      fs::create_directories(foreign);
    } else {
      write_file(item, "item");
      write_file(foreign, "foreign");
    }
    const auto pinned = pin_path((dir / "root").string(), item.string());
    ASSERT_TRUE(pinned);
    const auto foreign_id = file_identity(foreign.string());
    ASSERT_TRUE(foreign_id);
    PinnedFs files(GetParam());
    files.set_step_hook([&](ActStep at) {
      if (at == ActStep::BeforeRename) {
        ASSERT_EQ(::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, foreign.c_str(), RENAME_EXCHANGE), 0);
      } else if (c.name_retaken) {
        write_file(item, "retaken");
      }
    });
    auto into = open_folder_no_follow(dir.str());
    ASSERT_TRUE(into);
    auto acted = c.move ? files.move(*pinned, into->get(), "staged") : files.remove(*pinned);
    ASSERT_FALSE(acted);
    EXPECT_EQ(acted.error().os_error, ESTALE);
    EXPECT_FALSE(fs::exists(dir / "staged"));
    // The pinned object is where the exchange put it, untouched.
    EXPECT_EQ(file_identity(foreign.string()).value_or(FileIdentity{}), pinned->identity);
    const fs::path returned = dir / "root/a/tidora-returned-1-item";
    const fs::path foreign_now = c.name_retaken ? returned : item;
    EXPECT_EQ(file_identity(foreign_now.string()).value_or(FileIdentity{}), *foreign_id);
    if (!c.is_folder) {
      EXPECT_EQ(read_file(foreign_now), "foreign");
    }
    if (c.name_retaken) {
      EXPECT_EQ(read_file(item), "retaken");
      EXPECT_NE(acted.error().description.find(returned.filename().string()), std::string::npos)
          << acted.error().description;
    }
    // No private name is left behind.
    for (const auto& entry : fs::directory_iterator(dir / "root/a")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tidora-removing-")) << entry.path();
    }
  }
}

TEST_P(PinnedWalk, RemovingAFileOrAnEmptyFolderLeavesNoPrivateName) {
  write_file(root() / "a/b/single", "one");
  fs::create_directories(root() / "a/b/empty");
  ASSERT_TRUE(files_.remove(pin("a/b/single")));
  ASSERT_TRUE(files_.remove(pin("a/b/empty")));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root() / "a/b")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"item"});
}

INSTANTIATE_TEST_SUITE_P(Walks, PinnedWalk, ::testing::Values(BeneathWalk::Openat2, BeneathWalk::PerComponent),
                         [](const auto& info) { return info.param == BeneathWalk::Openat2 ? "Openat2" : "PerComponent"; });

// Go's module cache leaves its folders 0555; `rm -rf` users expect such a tree to go.
TEST(PinnedRemoval, FoldersOfOursWithoutOurRightsStillGoAsOrdinaryUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder modes; tests/e2e/clean_rows.sh runs this as uid 65534";
  TempDir dir;
  write_file(dir / "root/item/mod@v1/file.go", "package x");
  write_file(dir / "root/item/locked/inner/file", "x");
  fs::permissions(dir / "root/item/mod@v1", fs::perms(0555));
  fs::permissions(dir / "root/item/locked/inner", fs::perms(0));
  fs::permissions(dir / "root/item", fs::perms(0555));  // the item itself too
  auto pinned = pin_path((dir / "root").string(), (dir / "root/item").string());
  ASSERT_TRUE(pinned);
  auto removed = PinnedFs().remove(*pinned);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(dir / "root/item"));
  EXPECT_TRUE(fs::is_empty(dir / "root"));
}

// Lowers the soft limit of open descriptors to `spare` above those open now, for its lifetime.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
    struct rlimit few = saved_;
    few.rlim_cur = open + spare;
    ::setrlimit(RLIMIT_NOFILE, &few);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

// A chain of `depth` folders "d" below `top`, made through descriptors (its path is longer than
// any path the system takes); `at_depth` is called in each with the open folder.
void make_chain(const fs::path& top, int depth, const std::function<void(int dir, int level)>& at_depth) {
  fs::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    at_depth(dir, level);
  }
  ::close(dir);
}

void write_at(int dir, const char* name, const std::string& text) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A tree far deeper than the descriptors a program may hold goes entirely, a link deep inside
// going as a link; a file that cannot go deep inside keeps only its own chain of folders.
TEST(PinnedRemoval, ATreeDeeperThanTheDescriptorLimitGoesWithAFewDescriptors) {
  TempDir dir;
  write_file(dir / "victim/keep", "victim");
  int stuck_level = 0;
  bool immutable = false;
  make_chain(dir / "root/item", 1500, [&](int folder, int level) {
    if (level % 100 == 0) {
      write_at(folder, "file", "level " + std::to_string(level));
      ::mkdirat(folder, "side", 0755);  // a sibling the walk meets again after climbing back
      ASSERT_EQ(::symlinkat((dir / "victim").c_str(), folder, "side/link"), 0);
    }
    // Root can mark a file immutable: nothing removes it, so the walk meets a failure deep down.
    if (level == 1200 && ::geteuid() == 0) {
      write_at(folder, "stuck", "stays");
      const int fd = ::openat(folder, "stuck", O_RDONLY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      }
      if (fd >= 0) ::close(fd);
      if (immutable) stuck_level = level;
    }
  });
  auto pinned = pin_path((dir / "root").string(), (dir / "root/item").string());
  ASSERT_TRUE(pinned);

  IoResult<void> removed;
  {
    const FewDescriptors few(48);
    removed = PinnedFs().remove(*pinned);
  }
  EXPECT_EQ(read_file(dir / "victim/keep"), "victim");
  if (stuck_level == 0) {
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(fs::is_empty(dir / "root"));
    return;
  }
  // The item fails with the file's error; under its own name again, the chain down to the file is
  // all that is left.
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().os_error, EPERM);
  int folder = ::open((dir / "root/item").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int level = 1; level <= stuck_level; ++level) {
    std::vector<std::string> names;
    for (auto& name : entry_names(folder).value_or(std::vector<std::string>{"unreadable"})) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"d"}) << "level " << level - 1;
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(next, 0);
    folder = next;
  }
  EXPECT_EQ(entry_names(folder).value_or(std::vector<std::string>{}), std::vector<std::string>{"stuck"});
  int fd = ::openat(folder, "stuck", O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  ::close(folder);
  const OwnedFd top(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(PinnedFs().remove_at(top.get(), "item"));
}

// Climbing back to a folder whose listing was closed, the walk opens ".." of the folder it has
// just emptied. When that folder was moved meanwhile (into a victim's folder), ".." is another
// folder: the walk stops there and touches nothing of the victim's.
TEST(PinnedRemoval, ClimbingBackIntoAnotherFolderStopsTheRemoval) {
  TempDir dir;
  write_file(dir / "victim/keep", "victim");
  make_chain(dir / "root/item", 100, [](int folder, int level) {
    if (level % 10 == 0) write_at(folder, "file", "level " + std::to_string(level));
  });
  auto pinned = pin_path((dir / "root").string(), (dir / "root/item").string());
  ASSERT_TRUE(pinned);
  PinnedFs files;
  int climbs = 0;
  files.set_step_hook([&](ActStep at) {
    if (at != ActStep::ClimbBack || climbs++ != 0) return;
    // The item lies under its private name now; the deepest folder left is the one just emptied.
    const OwnedFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto names = entry_names(root.get());
    ASSERT_TRUE(names && names->size() == 1);
    fs::path deepest = dir / "root" / names->front();
    while (fs::exists(deepest / "d")) deepest /= "d";
    fs::rename(deepest, dir / "victim/moved");
  });
  auto removed = files.remove(*pinned);
  EXPECT_EQ(climbs, 1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().os_error, ESTALE);
  EXPECT_EQ(read_file(dir / "victim/keep"), "victim");
  EXPECT_TRUE(fs::is_directory(dir / "victim/moved"));
}

TEST(RemovalLeftovers, OnlyOurNamesOfEndedProcessesAreFinished) {
  const struct {
    const char* name;
    bool leftover;
  } names[] = {
      {".tidora-removing-123-0", true},     {".tidora-removing-4194303-17", true},
      {".tidora-removing--1", false},       {".tidora-removing-12", false},
      {".tidora-removing-12-", false},      {".tidora-removing-1x-2", false},
      {"tidora-removing-12-3", false},      {".tidora-removing-1234567890-1", false},
  };
  for (const auto& c : names) EXPECT_EQ(is_removal_leftover_name(c.name), c.leftover) << c.name;

  // A process that has ended: a child of ours, reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  TempDir dir;
  const std::string ended = ".tidora-removing-" + std::to_string(child) + "-0";
  const std::string running = ".tidora-removing-" + std::to_string(::getpid()) + "-0";
  const std::string ended_file = ".tidora-removing-" + std::to_string(child) + "-1";
  write_file(dir / ended / "deep/file", "half removed");
  write_file(dir / ended_file, "half removed");
  write_file(dir / running / "file", "being removed now");
  write_file(dir / "cache/file", "a cache");
  write_file(dir / ".tidora-removing-x/file", "not ours by name");
  auto folder = open_folder_no_follow(dir.str());
  ASSERT_TRUE(folder);
  EXPECT_EQ(finish_removal_leftovers(folder->get()), 2u);
  EXPECT_FALSE(fs::exists(dir / ended));
  EXPECT_FALSE(fs::exists(dir / ended_file));
  EXPECT_TRUE(fs::exists(dir / running / "file"));
  EXPECT_TRUE(fs::exists(dir / "cache/file"));
  EXPECT_TRUE(fs::exists(dir / ".tidora-removing-x/file"));
}

TEST(PinPath, KeepsTheExactBytesAndRefusesWhatLiesElsewhere) {
  TempDir dir;
  const std::string odd = "\xff" "app";  // not valid UTF-8
  write_file(dir / "root" / odd / "file", "exact");
  write_file(dir / "root" / "\xef\xbf\xbd" "app" / "file", "the look-alike after repair");
  auto pinned = pin_path((dir / "root").string(), (dir / "root" / odd).string());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->below, odd);
  ASSERT_TRUE(PinnedFs().remove(*pinned));
  EXPECT_FALSE(fs::exists(dir / "root" / odd));
  EXPECT_EQ(read_file(dir / "root" / "\xef\xbf\xbd" "app" / "file"), "the look-alike after repair");

  EXPECT_EQ(pin_path((dir / "root").string(), (dir / "rootless").string()).error().os_error, EINVAL);
  EXPECT_EQ(pin_path((dir / "root").string(), (dir / "root/../x").string()).error().os_error, EINVAL);
  EXPECT_EQ(pin_path((dir / "root").string(), (dir / "root/none").string()).error().os_error, ENOENT);
}

}  // namespace
}  // namespace tidora

#include "engine/cache/staged_delete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using tidora::testing::read_file;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

constexpr auto kWait = std::chrono::seconds(30);
constexpr std::time_t kNow = 1767323045;

// Marks a file immutable for its lifetime, so that not even root can rename or remove it.
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) { ok_ = set(true); }
  ~ImmutableFile() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

// A home with a cache folder and a private temporary folder on the same volume.
class StagedDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "Library/Caches");
    fs::create_directory(tmp_);
    fs::permissions(tmp_, fs::perms::owner_all);
  }
  fs::path cache(const std::string& rel) const { return home_ / ("Library/Caches/" + rel); }
  fs::path staging(const std::string& name) const { return staging_path_for(cache(name), kNow, tmp_); }
  // The path as a scan pins it, under the cache root.
  PinnedPath pinned(const fs::path& path) const {
    auto pin = pin_path((home_ / "Library/Caches").string(), path.string());
    if (!pin) pin = pin_path(home_.string(), path.string());
    EXPECT_TRUE(pin) << path;
    return pin.value_or(PinnedPath{});
  }
  DeletionEnv env(StagedRemovals* removals = nullptr) {
    DeletionEnv deletion;
    deletion.temp_dir = tmp_;
    deletion.now = kNow;
    deletion.grants = counting_grants();
    deletion.removals = removals;
    return deletion;
  }
  // Counts activations and releases of the folder grants.
  FolderGrantActivation counting_grants() {
    return [this]() -> std::shared_ptr<void> {
      ++activated_;
      return std::shared_ptr<void>(nullptr, [this](void*) { ++released_; });
    };
  }

  TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path tmp_ = root_ / "tmp";
  ScopedEnv home_env_{"HOME", home_.string()};
  int activated_ = 0;
  int released_ = 0;
};

TEST_F(StagedDelete, StagingName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-01-02 03:04:05 UTC.
  const StagingOwner owner{4321, 987654};
  EXPECT_EQ(staging_path_for("/h/Library/Caches/com.app", 1767323045, "/t", owner),
            fs::path("/t/tidora-trash-4321-987654-20260102-030405-com.app"));
  EXPECT_EQ(staging_path_for("/", 1767323045, "/t", owner), fs::path("/t/tidora-trash-4321-987654-20260102-030405-"));
  // Without an owner given, it is this process.
  const std::string ours = staging_path_for("/h/x", 1767323045, "/t").filename().string();
  EXPECT_EQ(staging_owner_of(ours), this_staging_owner());
  EXPECT_EQ(this_staging_owner().pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(this_staging_owner().start_ticks, 0u);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(StagingOwnerOf, ReadsTheOwnerOnlyFromNamesThatCarryOne) {
  const struct {
    std::string_view name;
    std::optional<StagingOwner> owner;
  } cases[] = {
      {"tidora-trash-4321-987654-20260102-030405-com.app", StagingOwner{4321, 987654}},
      {"tidora-trash-4321-987654-20260102-030405-", StagingOwner{4321, 987654}},
      {"tidora-trash-4321-0-20260102-030405-a-1-2", StagingOwner{4321, 0}},
      // An earlier version's names: the time stamp first, even when the item's name is numbers.
      {"tidora-trash-20260102-030405-com.app", std::nullopt},
      {"tidora-trash-20260102-030405-12-34-x", std::nullopt},
      {"tidora-trash-20260102-030405-12345678-123456-x", StagingOwner{20260102, 30405}},
      {"tidora-trash-4321-987654-2026012-030405-x", std::nullopt},
      {"tidora-trash-43x1-987654-20260102-030405-x", std::nullopt},
      {"tidora-trash-0-987654-20260102-030405-x", std::nullopt},
      {"tidora-trash-99999999999-1-20260102-030405-x", std::nullopt},
      {"tidora-trash--1-20260102-030405-x", std::nullopt},
      {"other-4321-987654-20260102-030405-x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(staging_owner_of(c.name), c.owner) << c.name;
}

TEST_F(StagedDelete, FolderAndSingleFileAreStagedAndThenReallyRemoved) {
  write_file(cache("app/a/b.bin"), std::string(4096, 'x'));
  write_file(cache("big.db"), "single file cache");

  ASSERT_TRUE(blocking_delete(pinned(cache("app")), env()));
  ASSERT_TRUE(blocking_delete(pinned(cache("big.db")), env()));
  EXPECT_FALSE(fs::exists(cache("app")));
  EXPECT_FALSE(fs::exists(cache("big.db")));

  ASSERT_TRUE(wait_for_background_removals(kWait));
  EXPECT_EQ(pending_background_removals(), 0u);
  EXPECT_FALSE(fs::exists(staging("app")));
  EXPECT_FALSE(fs::exists(staging("big.db")));  // a staged file is not left behind
  EXPECT_EQ(activated_, 2);
  EXPECT_EQ(released_, 2);

  // The removal thread's own work, on a staged file and a staged tree.
  write_file(staging("file"), "staged");
  write_file(staging("tree/a/b"), "staged");
  EXPECT_TRUE(background_remove(staging("file")));
  EXPECT_TRUE(background_remove(staging("tree")));
  EXPECT_TRUE(background_remove(staging("vanished")));  // gone meanwhile: removed all the same
  EXPECT_FALSE(fs::exists(staging("file")));
  EXPECT_FALSE(fs::exists(staging("tree")));
}

TEST_F(StagedDelete, ExistingStagingNameIsNeverReplacedAndTheItemGoesInPlace) {
  write_file(cache("app/inner/x"), "x");
  write_file(cache("app/top"), "y");
  fs::create_symlink(home_ / "outside", cache("app/link"));
  write_file(home_ / "outside/keep", "keep");
  write_file(cache("one.bin"), "file");
  // Empty folders of the same names already wait in the staging area (same second, same name).
  fs::create_directory(staging("app"));
  write_file(staging("one.bin"), "earlier");

  ASSERT_TRUE(blocking_delete(pinned(cache("app")), env()));
  ASSERT_TRUE(blocking_delete(pinned(cache("one.bin")), env()));
  EXPECT_FALSE(fs::exists(cache("app")));
  EXPECT_FALSE(fs::exists(cache("one.bin")));
  EXPECT_TRUE(fs::is_directory(staging("app")));
  EXPECT_EQ(read_file(staging("one.bin")), "earlier");
  EXPECT_EQ(read_file(home_ / "outside/keep"), "keep");  // the link was removed, not followed
  EXPECT_EQ(released_, 2);
}

TEST_F(StagedDelete, AlreadyGoneSucceeds) {
  write_file(cache("gone/x"), "x");
  const PinnedPath pin = pinned(cache("gone"));
  fs::remove_all(cache("gone"));
  EXPECT_TRUE(blocking_delete(pin, env()));
  EXPECT_EQ(released_, 1);
}

// A link or a look-alike put in the item's place after the scan: refused, nothing outside
// touched, one line printed.
TEST_F(StagedDelete, ASwappedItemIsRefusedAndTheVictimKept) {
  write_file(home_ / "Documents/report.txt", "mine");
  struct Case {
    const char* label;
    bool as_link;
    ErrorCode code;
  } cases[] = {{"a link", true, codes::kPreDeleteRecheckFailed}, {"a look-alike", false, codes::kPreDeleteRecheckFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(cache("app/file"), "cache");
    const PinnedPath pin = pinned(cache("app"));
    fs::remove_all(cache("app"));
    if (c.as_link) {
      fs::create_symlink(home_ / "Documents", cache("app"));
    } else {
      write_file(cache("app/report.txt"), "someone else's");
    }
    ::testing::internal::CaptureStderr();
    auto result = blocking_delete(pin, env());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_THAT(err, ::testing::StartsWith("[tidora] 清理失败 path=" + cache("app").string()));
    EXPECT_EQ(read_file(home_ / "Documents/report.txt"), "mine");
    fs::remove_all(cache("app"));
  }
}

// The removal of a staged tree fails (a file nothing may remove): whoever waits gets the
// failure, naming where the remains lie, and the line is printed.
TEST_F(StagedDelete, AFailedStagedRemovalIsReportedWithWhereTheRemainsLieAsRoot) {
  write_file(cache("app/stuck.bin"), "stuck");
  write_file(cache("app/other"), "goes");
  std::optional<ImmutableFile> immutable(std::in_place, cache("app/stuck.bin"));
  if (!immutable->ok()) GTEST_SKIP() << "this file system or user cannot mark files immutable";
  StagedRemovals removals;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(blocking_delete(pinned(cache("app")), env(&removals)));
  auto failures = removals.wait();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, codes::kDeleteRemainsLeft);
  EXPECT_THAT(failures[0].message, ::testing::HasSubstr(staging("app").string()));
  EXPECT_EQ(failures[0].param("path"), staging("app").string());
  EXPECT_THAT(err, ::testing::HasSubstr("[tidora] 清理失败 path=" + staging("app").string()));
  EXPECT_TRUE(fs::exists(staging("app") / "stuck.bin"));
  EXPECT_FALSE(fs::exists(staging("app") / "other"));
  // The guard knows the old path only: the flag is cleared under the staged name.
  immutable.reset();
  { ImmutableFile under_staged_name(staging("app") / "stuck.bin"); }
  fs::remove_all(staging("app"));
}

TEST_F(StagedDelete, TheSweepTakesOnlyOurOwnLeftoverStagedTrees) {
  write_file(tmp_ / "tidora-trash-20250101-000000-old/deep/x", "left by a stopped run");
  write_file(tmp_ / "tidora-trash-20250101-000000-file", "a staged file");
  write_file(tmp_ / "not-ours/x", "keep");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    write_file(tmp_ / "tidora-trash-20250101-000000-foreign/x", "another user's");
    ASSERT_EQ(::lchown((tmp_ / "tidora-trash-20250101-000000-foreign").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(sweep_stale_staging(tmp_), 2u);
  EXPECT_FALSE(fs::exists(tmp_ / "tidora-trash-20250101-000000-old"));
  EXPECT_FALSE(fs::exists(tmp_ / "tidora-trash-20250101-000000-file"));
  EXPECT_EQ(read_file(tmp_ / "not-ours/x"), "keep");
  if (as_root) {
    EXPECT_TRUE(fs::exists(tmp_ / "tidora-trash-20250101-000000-foreign/x"));
  }
}

// The start of process `pid` in clock ticks after boot, as /proc shows it (field 22 of stat).
std::uint64_t start_ticks_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
  }
  return std::stoull(field);
}

TEST_F(StagedDelete, TheSweepSparesTreesThatAnotherLivingProgramStaged) {
  testing::SpawnedChild running({"/bin/sleep", "30"});
  testing::SpawnedChild ended({"/bin/sleep", "30"});
  const auto running_pid = static_cast<std::uint32_t>(running.pid());
  const auto ended_pid = static_cast<std::uint32_t>(ended.pid());
  const std::uint64_t running_ticks = start_ticks_of(running.pid());
  const std::uint64_t ended_ticks = start_ticks_of(ended.pid());
  ::kill(ended.pid(), SIGKILL);
  ASSERT_TRUE(ended.wait_for_zombie());
  const struct {
    const char* label;
    StagingOwner owner;
    bool kept;
  } cases[] = {
      {"another program, running", {running_pid, running_ticks}, true},
      // Its pid held by a later process: the one that staged it is gone.
      {"another program, its pid reused", {running_pid, running_ticks + 1}, false},
      {"another program, ended but not yet reaped", {ended_pid, ended_ticks}, false},
      // This process's own tree that no removal of its own is working on: left by a failed one.
      {"this process, no removal running", this_staging_owner(), false},
  };
  for (const auto& c : cases) {
    write_file(staging_path_for(cache(c.label), kNow, tmp_, c.owner) / "deep/x", c.label);
  }
  ended.kill_and_reap();
  {
    const StagingOwner gone{ended_pid, ended_ticks};
    write_file(staging_path_for(cache("another program, ended and reaped"), kNow, tmp_, gone) / "x", "gone");
  }
  EXPECT_EQ(sweep_stale_staging(tmp_), 4u);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(staging_path_for(cache(c.label), kNow, tmp_, c.owner) / "deep/x"), c.kept) << c.label;
  }
  EXPECT_FALSE(fs::exists(staging_path_for(cache("another program, ended and reaped"), kNow, tmp_,
                                           StagingOwner{ended_pid, ended_ticks})));
}

TEST_F(StagedDelete, RefusedRecheckLeavesThePathAndPrintsOneLine) {
  write_file(home_ / "Documents/report.txt", "mine");
  const fs::path target = home_ / "Documents";

  ::testing::internal::CaptureStderr();
  auto result = blocking_delete(pinned(target), env());
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, codes::kPreDeleteRecheckFailed);
  EXPECT_EQ(result.error().message, "执行前二次校验失败，拒绝删除: " + target.string());
  EXPECT_EQ(result.error().param("path"), target.string());
  EXPECT_EQ(err, "[tidora] 清理失败 path=" + target.string() + " code=ErrorCode(\"pre_delete_recheck_failed\") message=执行前二次校验失败，拒绝删除: " +
                     target.string() + "\n");
  EXPECT_EQ(read_file(target / "report.txt"), "mine");
  EXPECT_EQ(released_, 1);
}

TEST_F(StagedDelete, FailedInPlaceRemovalIsReportedAndPrintedAsRoot) {
  const fs::path locked = cache("locked.bin");
  write_file(locked, "locked");
  ImmutableFile immutable(locked);
  if (!immutable.ok()) GTEST_SKIP() << "this file system or user cannot mark files immutable";

  ::testing::internal::CaptureStderr();
  auto result = blocking_delete(pinned(locked), env());
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result);
  const std::string reason = "Operation not permitted (os error 1)";
  EXPECT_EQ(result.error().code, codes::kDeleteFailed);
  EXPECT_EQ(result.error().message, "删除失败: " + reason);
  EXPECT_EQ(result.error().params, (ErrorParams{{"reason", reason}}));
  EXPECT_EQ(err, "[tidora] 清理失败 path=" + locked.string() + " code=ErrorCode(\"delete_failed\") message=删除失败: " + reason + "\n");
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_FALSE(fs::exists(staging("locked.bin")));
  EXPECT_EQ(released_, 1);
}

// Folders that removals in place of a run that was stopped renamed aside are finished where
// cleaning is allowed (and beside an item that is an allowed folder itself), nowhere else.
TEST_F(StagedDelete, StoppedRemovalsAreFinishedInTheCleaningFoldersOnly) {
  const pid_t child = ::fork();  // a process that has ended: its leftovers are nobody's work now
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string aside = ".tidora-removing-" + std::to_string(child) + "-0";
  const ScopedEnv xdg_cache("XDG_CACHE_HOME", std::nullopt);
  const ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
  const fs::path finished[] = {
      cache(aside),                                         // an application cache
      home_ / ".cache" / aside,                             // the user cache root
      home_ / "Library/Developer/Xcode" / aside,           // DerivedData itself, removed in place
  };
  const fs::path kept = home_ / "Documents" / aside;      // not a cleaning folder
  for (const auto& path : finished) write_file(path / "deep/file", "half removed");
  write_file(kept / "file", "the user's");
  EXPECT_EQ(finish_stopped_removals(home_), std::size(finished));
  for (const auto& path : finished) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(kept / "file"));
}

TEST(StagedDeleteText, FailureLineQuotesTheCodeAndEscapesPathAndMessage) {
  UserError error = user_error_new(codes::kDeleteFailed, "删除失败: Device or resource busy (os error 16)");
  EXPECT_EQ(clean_failure_line("/h/x y", error),
            "[tidora] 清理失败 path=/h/x y code=ErrorCode(\"delete_failed\") message=删除失败: Device or resource busy (os error 16)\n");
  error.message = "删除失败: /h/a\x1b]0;t\a";
  EXPECT_EQ(clean_failure_line("/h/a\x1b]0;t\a\nb", error),
            "[tidora] 清理失败 path=/h/a\\u{1b}]0;t\\u{7}\\u{a}b code=ErrorCode(\"delete_failed\") "
            "message=删除失败: /h/a\\u{1b}]0;t\\u{7}\n");
}

}  // namespace
}  // namespace tidora

namespace tidora {
namespace {

// The Trash, or a folder above it, swapped for a link to a folder that looks like a Trash: before
// the empty starts it is refused; after the empty has opened the Trash it acts on the opened one.
TEST_F(StagedDelete, EmptyingTheTrashNeverFollowsASwappedFolder) {
  struct Case {
    const char* label;
    const char* swapped;  // below the home folder
    bool after_open;
    ErrorCode refusal;  // when swapped before the empty starts: not the pinned Trash, or a link on the way
  } cases[] = {
      {"the Trash before", ".local/share/Trash", false, codes::kPreDeleteRecheckFailed},
      {"a parent before", ".local/share", false, codes::kRefuseSymlinkAncestor},
      {"the Trash once opened", ".local/share/Trash", true, codes::kDeleteFailed},
      {"a parent once opened", ".local/share", true, codes::kDeleteFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path home = dir / "home", trash = home / ".local/share/Trash";
    write_file(trash / "files/old.txt", "trashed");
    write_file(trash / "info/old.txt.trashinfo", "[Trash Info]\n");
    write_file(trash / "directorysizes", "7 1700000000 old\n");
    // The victim holds a Trash-like tree both at its top and one level down.
    const fs::path victim = dir / "victim";
    for (const fs::path& t : {victim, victim / "Trash"}) {
      write_file(t / "files/keep.txt", "victim's");
      write_file(t / "info/keep.txt.trashinfo", "[Trash Info]\n");
      write_file(t / "directorysizes", "victim sizes");
    }
    const fs::path moved = dir / "moved";
    const auto swap = [&] {
      fs::rename(home / c.swapped, moved);
      fs::create_directory_symlink(victim, home / c.swapped);
    };
    auto pin = pin_path(home.string(), trash.string());
    ASSERT_TRUE(pin);
    DeletionEnv deletion = env();
    if (c.after_open) {
      deletion.trash_opened = swap;
    } else {
      swap();
    }
    const Status emptied = empty_trash(*pin, deletion);
    ASSERT_TRUE(wait_for_background_removals(kWait));
    for (const fs::path& t : {victim, victim / "Trash"}) {
      EXPECT_EQ(read_file(t / "files/keep.txt"), "victim's");
      EXPECT_TRUE(fs::exists(t / "info/keep.txt.trashinfo"));
      EXPECT_EQ(read_file(t / "directorysizes"), "victim sizes");
    }
    const fs::path real = std::string(c.swapped) == ".local/share" ? moved / "Trash" : moved;
    if (c.after_open) {
      // The Trash that was opened is the one emptied.
      ASSERT_TRUE(emptied) << emptied.error().message;
      EXPECT_FALSE(fs::exists(real / "files/old.txt"));
      EXPECT_FALSE(fs::exists(real / "info/old.txt.trashinfo"));
      EXPECT_EQ(read_file(real / "directorysizes"), "");
    } else {
      ASSERT_FALSE(emptied);
      EXPECT_EQ(emptied.error().code, c.refusal);
      EXPECT_EQ(read_file(real / "files/old.txt"), "trashed");
    }
  }
}

}  // namespace
}  // namespace tidora

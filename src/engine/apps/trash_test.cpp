/*
 * Tests the uninstall path that moves an app bundle and its leftovers into the desktop Trash,
 * along with the text builders, the quitting logic and bundle-identity reading that surround it.
 * FakeAutomation stands in for Automation and records every trash, administrator, process and quit
 * call. It fails chosen paths with a given errno and moves the rest into the real Trash under a
 * temporary HOME. The TrashMove fixture sets HOME to a temp folder and clears XDG_DATA_HOME, so
 * the Trash sits at home/.local/share/Trash. It then calls move_to_trash with a volume-stats
 * callback. Other tests use the real disk, the cache scan's view of the Trash, and quitting real
 * processes.
 */
#include "engine/apps/trash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <filesystem>
#include <map>

#include "engine/cache/cache_cleaner.h"
#include "engine/cache/cache_paths.h"
#include "engine/paths.h"
#include "platform/home_trash.h"
#include "platform/user_folders.h"
#include "core/home.h"
#include "engine/cache/library_scanners.h"
#include "platform/linux/freedesktop_trash.h"
#include "support/cache_fixtures.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::allocated_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each case pairs a path with its expected AppleScript literal. The output is always wrapped in
// double quotes, so the empty string becomes a pair of quotes and never nothing.
TEST(TrashText, QuotingForScriptsAndShell) {
  struct Case {
    std::string text, applescript;
  } cases[] = {
      {"/Applications/Foo.app", R"("/Applications/Foo.app")"},
      {R"(/tmp/say "hi".app)", R"("/tmp/say \"hi\".app")"},
      {R"(/tmp/back\slash)", R"("/tmp/back\\slash")"},
      {R"(\")", R"("\\\"")"},  // backslashes doubled first, then quotes escaped
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_quote(c.text), c.applescript) << c.text;

  // The trash script embeds the path through the same quoting, so a"b\c appears as "/tmp/a\"b\\c"
  // in the fileURLWithPath line. The script raises the error's description when the trash call
  // answers false.
  const std::string script = trash_script(R"(/tmp/a"b\c)");
  EXPECT_EQ(script,
            "use framework \"Foundation\"\n"
            "set fm to current application's NSFileManager's defaultManager()\n"
            "set theURL to current application's NSURL's fileURLWithPath:\"/tmp/a\\\"b\\\\c\"\n"
            "set {result_, theError} to fm's trashItemAtURL:theURL resultingItemURL:(missing value) "
            "|error|:(reference)\n"
            "if result_ as boolean is false then\n"
            "    error (theError's localizedDescription() as text)\n"
            "end if");

  // Each pair becomes one /bin/mv with -n, which never overwrites, and -T, which treats the
  // destination as a name rather than a folder to move into. The commands are joined by " ; " so
  // one failing mv does not stop the next. A single quote inside a path closes the quoting, adds
  // an escaped quote and reopens it.
  EXPECT_EQ(admin_trash_command({{"/Users/o'neil/App.app", "/h/.Trash/App.app"}, {"/x y", "/h/.Trash/x y 2"}}),
            "/bin/mv -n -T '/Users/o'\\''neil/App.app' '/h/.Trash/App.app' ; /bin/mv -n -T '/x y' '/h/.Trash/x y 2'");
}

// The message shape depends on the code. For kResidueGone the given text follows the path. For
// kResiduePathDuplicated the given text is dropped. Both carry the path as the "path" param.
TEST(TrashText, ResidueErrors) {
  const auto gone = residue_error(codes::kResidueGone, "已不存在", "/h/Library/Caches/x");
  EXPECT_EQ(gone.code, codes::kResidueGone);
  EXPECT_EQ(gone.message, "残留 /h/Library/Caches/x 已不存在，请重新扫描");
  EXPECT_EQ(gone.params, (ErrorParams{{"path", "/h/Library/Caches/x"}}));
  const auto twice = residue_error(codes::kResiduePathDuplicated, "ignored", "/p");
  EXPECT_EQ(twice.message, "残留路径重复：/p");
  EXPECT_EQ(twice.params, (ErrorParams{{"path", "/p"}}));
}

// Records every call; the file work it is told to do happens on the real (temporary) disk.
class FakeAutomation final : public Automation {
 public:
  // errno to answer the move of this path with; the others go into the real Trash.
  std::map<std::string, int> trash_errno;
  // How the administrator run ends: run the command with /bin/sh, or answer as given.
  enum class Admin { Run, Cancel, Fail, CannotStart } admin = Admin::Run;
  // Runs after the command is recorded and before the outcome is chosen, so a test can change the
  // disk between the plain moves and the administrator command.
  std::function<void()> before_admin;

  // trashed holds every path passed to trash_item, including the ones answered with an errno.
  // admin_commands holds every command text, in order.
  std::vector<std::string> trashed, admin_commands;
  std::vector<std::vector<ProcessInfo>> process_reads;  // one per bundle_processes call, last repeats
  // Counts bundle_processes calls and keeps growing past the last list, which is how a test counts
  // polls.
  std::size_t reads = 0;
  // The pid of each process asked to quit, in call order; it is recorded even when the quit is
  // refused.
  std::vector<std::uint32_t> quit_pids;
  // When set, each request_quit answers with this error after recording the pid.
  std::optional<IoError> quit_refusal;
  // Counts pause calls; each call must ask for exactly 500 ms or the test fails.
  int pauses = 0;

  // Records the path first, so failing paths are seen too. A path in trash_errno fails with that
  // errno before the disk is touched. Any other path is moved through its pin into the Trash that
  // user_folders names for the current HOME, dated with the current time.
  IoResult<void> trash_item(const PinnedPath& item) override {
    trashed.push_back(item.full());
    if (auto it = trash_errno.find(item.full()); it != trash_errno.end()) return std::unexpected(IoError::from_errno(it->second));
    const std::string home = *user_home_dir();
    auto moved = move_pinned_into_trash(system_pinned_fs(), item, user_folders(home).trash, home, std::time(nullptr));
    if (!moved) return std::unexpected(moved.error());
    return {};
  }
  // Every mode records the command and runs before_admin. Cancel and Fail end with status 1 and a
  // stderr text that the code under test turns into the error. CannotStart fails the launch with
  // ENOENT. Run executes the command with /bin/sh -c in the current environment.
  IoResult<ChildOutput> run_as_administrator(const std::string& command) override {
    admin_commands.push_back(command);
    if (before_admin) before_admin();
    switch (admin) {
      // This stderr text becomes kAuthorizationCancelled. Fail's padded text below comes back
      // trimmed, as "disk on fire".
      case Admin::Cancel: return ChildOutput{1, std::nullopt, "", "User canceled. (-128)\n"};
      case Admin::Fail: return ChildOutput{1, std::nullopt, "", "  disk on fire \n"};
      case Admin::CannotStart: return std::unexpected(IoError::from_errno(ENOENT));
      case Admin::Run: break;
    }
    return system_child_runner().run({"/bin/sh", {"-c", command}, current_environment(), std::nullopt});
  }
  // Returns the list at index reads and then advances, clamped to the last list. For example, with
  // four lists and six calls, calls five and six both get the fourth list. A single list therefore
  // means an app that never ends, and no lists means nothing runs.
  std::vector<ProcessInfo> bundle_processes(const std::string&) override {
    if (process_reads.empty()) return {};
    return process_reads[std::min(reads++, process_reads.size() - 1)];
  }
  IoResult<void> request_quit(const ProcessInfo& process) override {
    quit_pids.push_back(process.pid);
    if (quit_refusal) return std::unexpected(*quit_refusal);
    return {};
  }
  // Does not sleep. It only checks the poll interval and counts, so the quit tests run instantly.
  void pause(std::chrono::milliseconds duration) override {
    EXPECT_EQ(duration.count(), 500);
    ++pauses;
  }
};

// As the scans record them: each path pinned in its folder.
TrashTarget target(const std::string& bundle, const std::string& name = "Foo", const std::string& id = "com.x.foo") {
  // The pin is taken when target is called, so a later swap on disk is judged against what existed
  // at that moment.
  return {bundle, name, id, pin_in_folder(bundle)};
}
// Each residue gets its own pin taken now. Tests that swap a path must call this before the swap.
std::vector<TrashSource> sources(const std::vector<std::string>& paths) {
  std::vector<TrashSource> out;
  for (const auto& path : paths) out.push_back({path, pin_in_folder(path)});
  return out;
}

class TrashMove : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ exists before env_ reads it. HOME points at
  // the temp home for the fixture's lifetime.
  TrashMove() : env_("HOME", home_.str()) {}

  // The Trash's items and records (no XDG_DATA_HOME: below the home folder).
  fs::path files() const { return home_ / ".local/share/Trash/files"; }
  // A record is named after the item's name in files plus .trashinfo, so the item Foo 2.app has
  // the record Foo 2.app.trashinfo.
  fs::path record(const std::string& name) const { return home_ / (".local/share/Trash/info/" + name + ".trashinfo"); }

  // Returns the full path as a string, the form the sources take.
  std::string make(const std::string& rel, const std::string& content = "data") {
    write_file(place_ / rel, content);
    return (place_ / rel).string();
  }
  // A folder holding exactly one file of `bytes` bytes, so the size reported for the folder equals
  // `bytes`.
  std::string make_dir(const std::string& rel, std::size_t bytes) {
    write_file(place_ / rel / "file", std::string(bytes, 'x'));
    return (place_ / rel).string();
  }
  // Every read of the volume returns volume_. Unless a test changes it between reads, free space
  // never changes and reclaimed_bytes stays empty.
  UninstallResult run(const std::string& bundle, const std::vector<std::string>& residues) {
    TrashEnv env{&automation_, [this] { return volume_; }};
    return move_to_trash(target(bundle), sources(residues), env);
  }

  TempDir home_;
  TempDir place_;
  ScopedEnv env_;
  ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  FakeAutomation automation_;
  // 1 GiB total and 1 MiB free, the same before and after the move.
  std::optional<VolumeStats> volume_ = VolumeStats{1 << 30, 1 << 20};
};

// The bundle is never created. It is reported first with zero bytes and is never handed to
// trash_item, while the 10-byte leftover still moves: one moved, one failed, 10 bytes.
TEST_F(TrashMove, MissingBundleStillMovesTheLeftovers) {
  const std::string bundle = (place_ / "Foo.app").string();
  const std::string leftover = make_dir("prefs", 10);
  const auto result = run(bundle, {leftover});

  ASSERT_EQ(result.details.size(), 2u);
  EXPECT_EQ(result.details[0].path, bundle);
  EXPECT_FALSE(result.details[0].success);
  EXPECT_EQ(result.details[0].error, user_error_new(codes::kMoveToTrashFailed, "文件不存在"));
  EXPECT_EQ(result.details[0].size_bytes, 0u);
  EXPECT_TRUE(result.details[1].success);
  EXPECT_EQ(result.details[1].size_bytes, 10u);
  EXPECT_FALSE(result.details[1].error);
  EXPECT_EQ(automation_.trashed, std::vector<std::string>{leftover});  // the missing one is not tried
  EXPECT_EQ(result.app_name, "Foo");
  EXPECT_EQ(result.bundle_id, "com.x.foo");
  EXPECT_EQ(result.moved_count, 1u);
  EXPECT_EQ(result.failed_count, 1u);
  EXPECT_EQ(result.trashed_bytes, 10u);
  EXPECT_FALSE(result.quit_error);
  EXPECT_FALSE(result.reclaimed_bytes);  // the free space did not change
}

// An earlier Foo.app sits in files without a record. The new item takes the next free name, Foo
// 2.app, with a record that starts with the header and the percent-encoded original path. No
// record is written for Foo.app.
TEST_F(TrashMove, AMoveNeverReplacesAnEarlierItem) {
  write_file(files() / "Foo.app/earlier", "keep me");  // an item whose record was lost
  const std::string bundle = make_dir("Foo.app", 7);
  const auto result = run(bundle, {});

  ASSERT_EQ(result.details.size(), 1u);
  EXPECT_TRUE(result.details[0].success);
  EXPECT_EQ(result.details[0].size_bytes, 7u);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(testing::read_file(files() / "Foo.app/earlier"), "keep me");
  EXPECT_EQ(testing::read_file(files() / "Foo 2.app/file"), std::string(7, 'x'));
  EXPECT_TRUE(testing::read_file(record("Foo 2.app")).starts_with("[Trash Info]\nPath=" + trash_percent_encode(bundle)));
  EXPECT_FALSE(fs::exists(record("Foo.app")));
}

// EXDEV is not a permission refusal. The path fails with the errno text as its reason, no
// administrator command runs, and the bundle stays where it was.
TEST_F(TrashMove, OtherRenameErrorsFailThePath) {
  const std::string bundle = make_dir("Foo.app", 3);
  automation_.trash_errno[bundle] = EXDEV;
  const auto result = run(bundle, {});
  ASSERT_EQ(result.details.size(), 1u);
  EXPECT_FALSE(result.details[0].success);
  const std::string reason = IoError::from_errno(EXDEV).text();
  EXPECT_EQ(result.details[0].error,
            user_error_with_param(codes::kMoveToTrashFailed, "移动失败: " + reason, "reason", reason));
  EXPECT_TRUE(automation_.admin_commands.empty());
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(record("Foo.app")));  // the claimed name was given back
}

// EACCES and EPERM both count as permission refusals. The two refused paths are gathered into one
// administrator command aimed at files/Foo.app and files/locked, while plain.log moves directly.
// Records are written for the administrator's moves as well.
TEST_F(TrashMove, PermissionRefusalsGoToOneAdministratorMove) {
  const std::string bundle = make_dir("Foo.app", 5);
  const std::string plain = make("plain.log", "abc");
  const std::string locked = make_dir("locked", 11);
  automation_.trash_errno[bundle] = EACCES;
  automation_.trash_errno[locked] = EPERM;
  const auto result = run(bundle, {plain, locked});

  ASSERT_EQ(automation_.admin_commands.size(), 1u);
  EXPECT_EQ(automation_.admin_commands[0], admin_trash_command({{bundle, (files() / "Foo.app").string()},
                                                                {locked, (files() / "locked").string()}}));
  // Paths that did not wait for the administrator come first.
  ASSERT_EQ(result.details.size(), 3u);
  EXPECT_EQ(result.details[0].path, plain);
  EXPECT_EQ(result.details[1].path, bundle);
  EXPECT_EQ(result.details[2].path, locked);
  for (const auto& detail : result.details) EXPECT_TRUE(detail.success) << detail.path;
  // 5 bytes from the bundle folder, 3 from plain.log and 11 from locked give 19.
  EXPECT_EQ(result.trashed_bytes, 19u);
  EXPECT_TRUE(fs::exists(files() / "Foo.app/file"));
  EXPECT_TRUE(fs::exists(files() / "locked/file"));
  EXPECT_TRUE(fs::exists(record("Foo.app")));
  EXPECT_TRUE(fs::exists(record("locked")));
}

// Each administrator outcome fails every path that waited for it with one shared error and zero
// bytes. Cancel gives kAuthorizationCancelled. Fail carries the trimmed stderr as its reason.
// CannotStart carries the launch error text.
TEST_F(TrashMove, AdministratorOutcomesDecidePerPath) {
  struct Case {
    FakeAutomation::Admin admin;
    std::optional<UserError> error;
  } cases[] = {
      {FakeAutomation::Admin::Cancel, user_error_new(codes::kAuthorizationCancelled, "用户取消授权")},
      {FakeAutomation::Admin::Fail,
       user_error_with_param(codes::kMoveToTrashFailed, "授权移动失败: disk on fire", "reason", "disk on fire")},
      {FakeAutomation::Admin::CannotStart,
       user_error_with_param(codes::kMoveToTrashFailed,
                             "授权移动失败: 启动 pkexec 失败: " + IoError::from_errno(ENOENT).text(), "reason",
                             "启动 pkexec 失败: " + IoError::from_errno(ENOENT).text())},
  };
  for (const auto& c : cases) {
    // A fresh fake per case, so the admin commands and errno answers of one case do not reach the
    // next.
    FakeAutomation automation;
    automation.admin = c.admin;
    const std::string bundle = make_dir("Foo.app", 5);
    const std::string free = make("free.log");
    const std::string locked = make("locked.log");
    automation.trash_errno[bundle] = EACCES;
    automation.trash_errno[locked] = EACCES;
    const auto result = move_to_trash(target(bundle), sources({free, locked}), TrashEnv{&automation, {}});

    ASSERT_EQ(result.details.size(), 3u);
    EXPECT_EQ(result.details[0].path, free);
    EXPECT_TRUE(result.details[0].success);  // untouched by the administrator's outcome
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_FALSE(result.details[i].success);
      EXPECT_EQ(result.details[i].error, c.error);
      EXPECT_EQ(result.details[i].size_bytes, 0u);
    }
    EXPECT_EQ(result.details[1].path, bundle);
    EXPECT_EQ(result.moved_count, 1u);
    EXPECT_EQ(result.failed_count, 2u);
    EXPECT_TRUE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(record("Foo.app")));  // no record is left for what did not arrive
    EXPECT_FALSE(fs::exists(record("locked.log")));
    // free.log already moved into the Trash. Only the bundle and locked.log are left to clear
    // before the next case makes them again.
    fs::remove_all(bundle);
    fs::remove_all(locked);
  }
}

// Results are judged per path after the command runs. The vanished first path is reported failed
// with a nonempty reason and gets no record. The second moves with its 2 bytes and gets a record.
TEST_F(TrashMove, AnAdministratorMoveThatSkipsTheFirstPathReportsIt) {
  const std::string first = make("first.log", "1");
  const std::string second = make("second.log", "22");
  automation_.trash_errno[first] = EACCES;
  automation_.trash_errno[second] = EACCES;
  // The first source is gone when the command runs, so only its mv fails; the command's status is
  // that of the last mv, which succeeds.
  automation_.before_admin = [&] { fs::remove(first); };
  const auto result = run(first, {second});

  ASSERT_EQ(result.details.size(), 2u);
  EXPECT_FALSE(result.details[0].success);
  EXPECT_EQ(result.details[0].error->code, codes::kMoveToTrashFailed);
  EXPECT_TRUE(result.details[0].error->message.starts_with("授权移动失败: "));
  EXPECT_FALSE(result.details[0].error->param("reason").empty());
  EXPECT_TRUE(result.details[1].success);
  EXPECT_EQ(result.details[1].size_bytes, 2u);
  EXPECT_EQ(result.trashed_bytes, 2u);
  EXPECT_EQ(result.failed_count, 1u);
  EXPECT_FALSE(fs::exists(record("first.log")));
  EXPECT_TRUE(fs::exists(record("second.log")));
}

// Two items named same.log from different folders, plus an earlier unrecorded same.log. The
// administrator move gives each its own free name in order, same 2.log then same 3.log, and the
// earlier item keeps its content.
TEST_F(TrashMove, AnAdministratorMoveNeverOverwritesAnEarlierItem) {
  write_file(files() / "same.log", "earlier");
  const std::string a = make("a/same.log", "a");
  const std::string b = make("b/same.log", "b");
  automation_.trash_errno[a] = EACCES;
  automation_.trash_errno[b] = EACCES;
  const auto result = run(a, {b});
  EXPECT_EQ(result.moved_count, 2u);
  EXPECT_EQ(testing::read_file(files() / "same.log"), "earlier");
  EXPECT_EQ(testing::read_file(files() / "same 2.log"), "a");
  EXPECT_EQ(testing::read_file(files() / "same 3.log"), "b");
}

// reclaimed_bytes is the free space after the move minus the free space before, read through the
// callback.
TEST_F(TrashMove, ReclaimIsMeasuredOnTheHomeVolume) {
  const std::string bundle = make_dir("Foo.app", 1);
  int reads = 0;
  TrashEnv env{&automation_, [&]() -> std::optional<VolumeStats> {
                 // Only the first read returns the base free space; later reads return 5 MiB more,
                 // so reclaimed_bytes is 5 << 20, which is 5242880.
                 return VolumeStats{1ull << 40, (1ull << 30) + (reads++ == 0 ? 0 : 5ull << 20)};
               }};
  EXPECT_EQ(move_to_trash(target(bundle, "Foo", ""), {}, env).reclaimed_bytes, 5ull << 20);
  const std::string again = make_dir("Bar.app", 1);
  TrashEnv unreadable{&automation_, [] { return std::optional<VolumeStats>(); }};
  // A callback that cannot read the volume leaves reclaimed_bytes empty rather than zero.
  EXPECT_FALSE(move_to_trash(target(again, "Bar", ""), {}, unreadable).reclaimed_bytes);
}

// What the scan pinned is moved or nothing is: a look-alike, a link or a flipped folder in its
// place, a Trash folder turned into a link, or a name that could not be carried exactly.
TEST_F(TrashMove, SwappedPathsAndTrashFoldersAreRefusedAndTheVictimKept) {
  // victim holds exactly one file. Each case checks that it still does, so no swap may lead the
  // move into it or empty it.
  write_file(place_ / "victim/keep", "victim");
  struct Case {
    const char* label;
    std::function<void(const std::string& leftover)> swap;
    ErrorCode code;
  } cases[] = {
      {"the leftover is a look-alike", [](const std::string& l) {
         fs::remove_all(l);
         write_file(fs::path(l) / "other", "other");
       }, codes::kPreDeleteRecheckFailed},
      {"the leftover is a link", [this](const std::string& l) {
         fs::remove_all(l);
         fs::create_symlink(place_ / "victim", l);
       }, codes::kPreDeleteRecheckFailed},
      {"its folder was exchanged with a look-alike", [this](const std::string& l) {
         write_file(place_ / "look/prefs/other", "other");
         ::renameat2(AT_FDCWD, fs::path(l).parent_path().c_str(), AT_FDCWD, (place_ / "look").c_str(), RENAME_EXCHANGE);
       }, codes::kPreDeleteRecheckFailed},
      {"the Trash's items folder is a link", [this](const std::string&) {
         fs::create_directories(files().parent_path());
         fs::remove_all(files());
         fs::create_symlink(place_ / "victim", files());
       }, codes::kRefuseSymlinkAncestor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The leftover is created and pinned before the swap runs, so the pin reflects the original
    // folder.
    const std::string leftover = make_dir("lib/prefs", 4);
    const auto pinned = sources({leftover});
    c.swap(leftover);
    // gone.app never exists, so details[0] is always the failed bundle and details[1] is the
    // leftover under test.
    const auto result = move_to_trash(target((place_ / "gone.app").string()), pinned, TrashEnv{&automation_, {}});
    ASSERT_EQ(result.details.size(), 2u);
    EXPECT_FALSE(result.details[1].success);
    ASSERT_TRUE(result.details[1].error);
    EXPECT_EQ(result.details[1].error->code, c.code) << result.details[1].error->message;
    EXPECT_EQ(result.details[1].path, leftover);
    EXPECT_EQ(testing::read_file(place_ / "victim/keep"), "victim");
    EXPECT_EQ(fs::directory_entry(place_ / "victim").is_directory(), true);
    EXPECT_EQ(std::distance(fs::directory_iterator(place_ / "victim"), fs::directory_iterator()), 1);
    fs::remove_all(place_ / "lib");
    fs::remove_all(place_ / "look");
    // The Trash under home is removed too, since the link case replaces its files folder.
    fs::remove_all(home_ / ".local");
  }

  // Shown with its bytes repaired, the name cannot be looked up again: without its pin it is
  // refused, and the look-alike that the repaired text names is kept.
  const std::string odd = make_dir("\xff" "app", 1);
  // Two folders whose names differ only in their bytes. shown is the text form a scan would report
  // for odd.
  const std::string shown = make_dir("\xef\xbf\xbd" "app", 1);
  // With no pin, the path is looked up by its text alone, which is refused here.
  const auto result = move_to_trash(target((place_ / "gone.app").string()), {{shown, std::nullopt}},
                                    TrashEnv{&automation_, {}});
  EXPECT_EQ(result.details[1].error->code, codes::kPreDeleteRecheckFailed);
  EXPECT_TRUE(fs::exists(shown));
  EXPECT_TRUE(fs::exists(odd));
  // With its pin the exact one goes and the look-alike stays.
  const auto exact = move_to_trash(target((place_ / "gone.app").string()), {{shown, pin_in_folder(odd)}},
                                   TrashEnv{&automation_, {}});
  EXPECT_TRUE(exact.details[1].success);
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(shown));
}

// With a default TrashEnv the bundle still lands in home/.local/share/Trash with its record. The
// 5-byte file inside it is counted, and the space in the name is percent-encoded in the Path line.
TEST(TrashRealDisk, MovesIntoTheDesktopTrashWithARecord) {
  TempDir home;
  TempDir place;
  ScopedEnv env("HOME", home.str());
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  write_file(place / "My App.app/Contents/x", "12345");
  const std::string bundle = (place / "My App.app").string();
  const auto result = move_to_trash(target(bundle, "My App", ""), {}, {});
  ASSERT_EQ(result.details.size(), 1u);
  EXPECT_TRUE(result.details[0].success);
  EXPECT_EQ(result.trashed_bytes, 5u);
  EXPECT_FALSE(fs::exists(bundle));
  const fs::path trash = home / ".local/share/Trash";
  EXPECT_EQ(testing::read_file(trash / "files/My App.app/Contents/x"), "12345");
  const std::string record = testing::read_file(trash / "info/My App.app.trashinfo");
  EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + trash_percent_encode(bundle) + "\nDeletionDate=")) << record;
  EXPECT_NE(record.find("My%20App.app"), std::string::npos);
}

// Whichever way an item goes (the system's move, the fake's, the administrator's move), it
// lands in the one Trash that XDG_DATA_HOME names, with its record, and the Trash item of the
// cache scan then counts it.
TEST(TrashRealDisk, EveryWayEndsInTheOneTrashThatTheCacheScanShows) {
  TempDir home;
  TempDir place;
  TempDir data;
  ScopedEnv env("HOME", home.str());
  ScopedEnv data_env("XDG_DATA_HOME", data.str());
  // Each bundle holds one 4 MiB file made by allocated_file, so the three bundles together give
  // the 12 MiB that scan_trash reports.
  const auto bundle = [&](const std::string& name) {
    const fs::path path = place / name / "Contents/blob";
    allocated_file(path, 4u << 20);
    return (place / name).string();
  };
  const std::string desktop = bundle("Desktop.app");
  const std::string renamed = bundle("Renamed.app");
  const std::string admin = bundle("Admin.app");

  // Three routes are taken in turn: the default env, the fake's own move, and an EACCES that
  // forces the administrator command.
  EXPECT_EQ(move_to_trash(target(desktop, "Desktop", ""), {}, {}).moved_count, 1u);
  FakeAutomation automation;
  EXPECT_EQ(move_to_trash(target(renamed, "Renamed", ""), {}, {&automation, {}}).moved_count, 1u);
  automation.trash_errno[admin] = EACCES;
  EXPECT_EQ(move_to_trash(target(admin, "Admin", ""), {}, {&automation, {}}).moved_count, 1u);
  ASSERT_EQ(automation.admin_commands.size(), 1u);

  for (const char* name : {"Desktop.app", "Renamed.app", "Admin.app"}) {
    EXPECT_TRUE(fs::exists(data / "Trash/files" / name / "Contents/blob")) << name;
    EXPECT_TRUE(testing::read_file(data / "Trash/info" / (std::string(name) + ".trashinfo"))
                    .starts_with("[Trash Info]\nPath=" + trash_percent_encode((place / name).string())))
        << name;
  }
  // With XDG_DATA_HOME set, neither Trash folder under HOME is created by any route.
  EXPECT_FALSE(fs::exists(home / ".Trash"));
  EXPECT_FALSE(fs::exists(home / ".local/share/Trash"));

  // Although it is given the home folder, the scan reports a single item at the Trash under the
  // XDG data folder.
  const auto items = scan_trash(home.str());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "system-trash");
  EXPECT_EQ(items[0].size_bytes, 12u << 20);
  EXPECT_EQ(items[0].path, (data / "Trash").string());
}

// Quitting through the recording fake.
ProcessInfo proc(std::uint32_t pid, std::string exe) {
  ProcessInfo p;
  p.pid = pid;
  p.exe = std::move(exe);
  // The start time is set from the pid, so each entry has its own nonzero start time.
  p.start_time = 100 + pid;
  return p;
}

// The first read finds the app and the quit is sent. Then a pause comes before each poll: reads
// two and three still show the processes, and read four is empty, so there are three pauses.
TEST(Quit, SignalsTheMainProcessAndPollsUntilTheAppIsGone) {
  FakeAutomation automation;
  const std::vector<ProcessInfo> running = {proc(30, "/A/Foo.app/Contents/MacOS/Foo Helper"),
                                            proc(20, "/A/Foo.app/Contents/MacOS/Foo"),
                                            proc(10, "/A/Foo.app/Contents/MacOS/Bar")};
  automation.process_reads = {running, running, running, {}};
  EXPECT_TRUE(quit_app_via_applescript("/A/Foo.app", automation));
  EXPECT_EQ(automation.quit_pids, std::vector<std::uint32_t>{10});  // shortest path, then lowest pid
  EXPECT_EQ(automation.pauses, 3);
}

// The single list repeats forever, so polling stops after ten polls and the call still reports
// success.
TEST(Quit, AnAppThatNeverEndsCostsTenPollsAndStillSucceeds) {
  FakeAutomation automation;
  automation.process_reads = {{proc(20, "/A/Foo.app/Contents/MacOS/Foo")}};
  EXPECT_TRUE(quit_app_via_applescript("/A/Foo.app", automation));
  EXPECT_EQ(automation.pauses, 10);
  EXPECT_EQ(automation.reads, 11u);  // one read to find it, ten polls
}

// The refusal's errno text becomes both the message and the reason under kMoveToTrashFailed. The
// call returns before any pause.
TEST(Quit, ARefusedSignalIsTheError) {
  FakeAutomation automation;
  automation.process_reads = {{proc(20, "/A/Foo.app/Contents/MacOS/Foo")}};
  automation.quit_refusal = IoError::from_errno(EPERM);
  const auto quit = quit_app_via_applescript("/A/Foo.app", automation);
  ASSERT_FALSE(quit);
  const std::string reason = IoError::from_errno(EPERM).text();
  EXPECT_EQ(quit.error(), user_error_with_param(codes::kMoveToTrashFailed, reason, "reason", reason));
  EXPECT_EQ(automation.pauses, 0);
}

// Nothing is found, so no quit is sent, yet one pause still happens.
TEST(Quit, NothingRunningNeedsNoSignal) {
  FakeAutomation automation;
  EXPECT_TRUE(quit_app_via_applescript("/A/Foo.app", automation));
  EXPECT_TRUE(automation.quit_pids.empty());
  EXPECT_EQ(automation.pauses, 1);
}

// Real processes: sleep is copied into the bundle and into a sibling folder whose name starts with
// the bundle's name.
TEST(Quit, RealProcessInsideABundleIsAskedToEnd) {
  TempDir dir;
  const fs::path exe = dir / "Sleeper.app/Contents/MacOS/Sleeper";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  // A process that merely lives in a folder of a similar name is not part of the bundle.
  const fs::path other = dir / "Sleeper.app Beta/Contents/MacOS/Sleeper";
  fs::create_directories(other.parent_path());
  fs::copy_file("/bin/sleep", other);
  testing::SpawnedChild app({exe.string(), "60"});
  testing::SpawnedChild bystander({other.string(), "60"});

  // The call is made without an automation argument, so this runs through the real platform.
  ASSERT_TRUE(quit_app_via_applescript((dir / "Sleeper.app").string()));
  EXPECT_TRUE(app.wait_for_zombie());
  EXPECT_EQ(system_automation().bundle_processes((dir / "Sleeper.app").string()).size(), 0u);
  // After the quit, no process is left inside Sleeper.app, while the bystander in Sleeper.app Beta
  // still runs. A shared name prefix does not make a path part of the bundle.
  EXPECT_EQ(system_automation().bundle_processes((dir / "Sleeper.app Beta").string()).size(), 1u);
}

// A bundle without Info.plist takes its name from the folder name minus .app and has an empty
// bundle id.
TEST(AppIdentity, ReadsTheBundleAsItIsNow) {
  TempDir dir;
  fs::create_directories(dir / "Plain.app");
  write_file(dir / "Named.app/Contents/Info.plist",
             R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
             R"(<key>CFBundleName</key><string>Shown Name</string>)"
             R"(<key>CFBundleIdentifier</key><string>com.apple.Safari</string></dict></plist>)");
  write_file(dir / "File.app", "not a folder");
  fs::create_directories(dir / "Upper.APP");

  const auto plain = read_app_identity((dir / "Plain.app").string());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "Plain");
  EXPECT_EQ(plain->bundle_id, "");
  EXPECT_FALSE(plain->is_system);
  EXPECT_EQ(plain->bundle_path, (dir / "Plain.app").string());

  const auto named = read_app_identity((dir / "Named.app").string());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Shown Name");
  EXPECT_EQ(named->bundle_id, "com.apple.Safari");
  // The identifier in Named.app marks it as a system app. bundle_size_bytes stays zero even though
  // Info.plist holds bytes.
  EXPECT_TRUE(named->is_system);
  EXPECT_EQ(named->bundle_size_bytes, 0u);

  // A plain file named .app, an upper-case .APP extension and a missing path each give no
  // identity.
  EXPECT_FALSE(read_app_identity((dir / "File.app").string()));
  EXPECT_FALSE(read_app_identity((dir / "Upper.APP").string()));
  EXPECT_FALSE(read_app_identity((dir / "Missing.app").string()));
}

}  // namespace
}  // namespace tidora

/*
 * Tests the Trash code that an uninstall relies on: how a free name is formed for a trashed item,
 * what a .trashinfo record holds, and how a pinned item is moved into the home Trash of a
 * temporary home. The helper move_in pins the item within its parent folder and passes it to
 * move_pinned_into_trash, so each move test takes the same path an uninstall does. The tests check
 * name clashes with items and records already in the Trash, failures that must leave no record
 * behind, and claiming and releasing a slot by hand.
 */
#include "platform/linux/freedesktop_trash.h"
#include "platform/pinned_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "platform/home_trash.h"
#include "platform/trash_names.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Candidate 1 is the name unchanged; from 2 on, the number goes before the last dot, so "a.tar.gz"
// with 3 gives "a.tar 3.gz", while a name whose only dot leads, such as ".docker", gets it at the
// end.
TEST(TrashNames, FreeNameCandidates) {
  struct Case {
    std::string_view name;
    std::uint32_t n;
    std::string expected;
  } cases[] = {
      {"Foo.app", 1, "Foo.app"}, {"Foo.app", 2, "Foo 2.app"},   {"Foo.app", 12, "Foo 12.app"},
      {"README", 2, "README 2"}, {".docker", 2, ".docker 2"}, {"a.tar.gz", 3, "a.tar 3.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(trash_name_candidate(c.name, c.n), c.expected) << c.name << " " << c.n;

  // Trailing slashes are dropped before the last component is taken; a path with no usable last
  // name, "/" or one ending in "..", yields "unknown".
  EXPECT_EQ(trash_item_name("/A/Foo.app/"), "Foo.app");
  EXPECT_EQ(trash_item_name("/"), "unknown");
  EXPECT_EQ(trash_item_name("/a/.."), "unknown");
}

TEST(TrashInfo, PathIsPercentEncodedAndDateIsLocal) {
  // Letters, digits, "/", "-", "_", "." and "~" stay as they are; spaces and parentheses become
  // %XX escapes.
  EXPECT_EQ(trash_percent_encode("/home/u/My App (1)/x-y_z.~"), "/home/u/My%20App%20%281%29/x-y_z.~");
  // UTF-8 text is escaped byte by byte, and "%" itself becomes %25.
  EXPECT_EQ(trash_percent_encode("/h/数据%"), "/h/%E6%95%B0%E6%8D%AE%25");

  std::string text;
  {
    // TZ is forced to UTC and tzset is called so the local date is predictable: 86400 + 3661
    // seconds is one day plus 1 h 1 min 1 s, hence 1970-01-02T01:01:01.
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    text = trashinfo_text("/h/a b", 86400 + 3661);
  }
  ::tzset();  // later tests see the zone they started with
  EXPECT_EQ(text, "[Trash Info]\nPath=/h/a%20b\nDeletionDate=1970-01-02T01:01:01\n");
}

// The Trash that the tests expect below a temporary home.
std::string trash_of(const TempDir& home) { return (home / ".local/share/Trash").string(); }

// The move as an uninstall makes it: the item pinned in its folder, the Trash below `home`.
IoResult<std::string> move_in(std::string path, const std::string& trash, const TempDir& home, std::time_t now) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are stripped first so that "two/Notes.app/" pins the same item as
  // "two/Notes.app", within its parent folder.
  auto pin = pin_path(fs::path(path).parent_path().string(), path);
  if (!pin) return std::unexpected(pin.error());
  return move_pinned_into_trash(system_pinned_fs(), *pin, trash, home.str(), now);
}

TEST(HomeTrash, SameNamesAreKeptSideBySide) {
  TempDir home;
  TempDir place;
  write_file(place / "one/Notes.app/a", "first");
  write_file(place / "two/Notes.app/a", "second");
  const std::time_t now = std::time(nullptr);

  auto first = move_in((place / "one/Notes.app").string(), trash_of(home), home, now);
  // The trailing slash checks that the item is named by its folder, not by an empty last
  // component.
  auto second = move_in((place / "two/Notes.app/").string(), trash_of(home), home, now);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();

  const fs::path trash = home / ".local/share/Trash";
  EXPECT_EQ(*first, (trash / "files/Notes.app").string());
  // The second item of the same name gets the next candidate, " 2" before the extension.
  EXPECT_EQ(*second, (trash / "files/Notes 2.app").string());
  EXPECT_EQ(read_file(trash / "files/Notes.app/a"), "first");
  EXPECT_EQ(read_file(trash / "files/Notes 2.app/a"), "second");
  EXPECT_NE(read_file(trash / "info/Notes.app.trashinfo").find("Path=" + (place / "one/Notes.app").string()),
            std::string::npos);
  EXPECT_NE(read_file(trash / "info/Notes 2.app.trashinfo").find("Path=" + (place / "two/Notes.app").string()),
            std::string::npos);
  // The Trash folder is created with owner-only permissions.
  EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(HomeTrash, AnOrphanItemOrRecordKeepsItsName) {
  TempDir home;
  TempDir place;
  const fs::path trash = home / ".local/share/Trash";
  // Both the orphan item "x.log" and the orphan record for "x 2.log" block their names, so the new
  // item must go to candidate 3.
  write_file(trash / "files/x.log", "orphan item");
  write_file(trash / "info/x 2.log.trashinfo", "orphan record");
  write_file(place / "x.log", "new");
  auto moved = move_in((place / "x.log").string(), trash_of(home), home, 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (trash / "files/x 3.log").string());
  EXPECT_EQ(read_file(trash / "files/x.log"), "orphan item");
  EXPECT_EQ(read_file(trash / "info/x 2.log.trashinfo"), "orphan record");
  // The record claimed for the name that the item could not take is gone again.
  EXPECT_FALSE(fs::exists(trash / "info/x.log.trashinfo"));
}

TEST(HomeTrash, FailuresLeaveNoRecordBehind) {
  TempDir home;
  // A source that does not exist fails with ENOENT before anything is written.
  auto missing = move_in((home / "nothing").string(), trash_of(home), home, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);

  // A Trash that cannot be made (a file where its folder should be) fails the move.
  TempDir blocked;
  write_file(blocked / ".local/share/Trash", "a file");
  write_file(home / "item", "x");
  auto refused = move_in((home / "item").string(), trash_of(blocked), blocked, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(home / "item"));

  // A Trash whose items folder is a link: refused before any record is made.
  TempDir linked;
  fs::create_directories(linked / ".local/share/Trash/info");
  // The items folder is a symbolic link into another folder; the move must refuse it with ELOOP
  // and leave info empty and the item where it was.
  fs::create_directory_symlink(home.path(), linked / ".local/share/Trash/files");
  auto redirected = move_in((home / "item").string(), trash_of(linked), linked, 0);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().os_error, ELOOP);
  EXPECT_TRUE(fs::is_empty(linked / ".local/share/Trash/info"));
  EXPECT_TRUE(fs::exists(home / "item"));
}

TEST(HomeTrash, AClaimedNameThatStaysUnusedIsGivenBack) {
  TempDir home;
  const std::string trash = trash_of(home);
  EXPECT_EQ(trash_items_dir(trash), trash + "/files");

  // A claimed name that stays unused is given back; the next claim takes it again.
  write_file(home / "b.txt", "b");
  // A claim creates the record at once but not the item, which a later move would fill.
  auto claimed = claim_trash_slot(trash, (home / "b.txt").string(), 0);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(fs::exists(claimed->record));
  EXPECT_FALSE(fs::exists(claimed->item));
  release_trash_slot(*claimed);
  EXPECT_FALSE(fs::exists(claimed->record));
  // After the release, the same name is free again, so a new claim picks the same item path.
  EXPECT_EQ(claim_trash_slot(trash, (home / "b.txt").string(), 0)->item, claimed->item);
}

}  // namespace
}  // namespace tidora

/*
 * Tests bookmark creation and resolution against real folders in a temporary directory, then
 * saving and restoring folder grants under a temporary HOME. The first test checks three things: a
 * bookmark resolves to an active guard only while the very same folder exists; moving a guard
 * hands its active state over; and a folder removed and recreated under the same name is refused.
 * The second test checks that restoring keeps saved grants in their saved order, drops those whose
 * folder is gone, and yields nothing for an unreadable grants file.
 */
#include "platform/folder_access.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/folder_grants.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(Bookmark, ResolvesOnlyWhileTheSameFolderExists) {
  TempDir dir;
  fs::create_directories(dir / "npm");
  auto bookmark = create_bookmark((dir / "npm").string());
  ASSERT_TRUE(bookmark);
  EXPECT_TRUE(is_well_formed_bookmark(*bookmark));

  auto guard = resolve_bookmark(*bookmark);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->path(), (dir / "npm").string());
  EXPECT_TRUE(guard->active());
  // After the move only the destination is active, so the source's destructor has nothing left to
  // release.
  FolderAccessGuard moved = std::move(*guard);
  EXPECT_FALSE(guard->active());
  EXPECT_TRUE(moved.active());
  moved.stop();
  EXPECT_FALSE(moved.active());

  // Removed, then recreated under the same name: a different folder, not the granted one.
  fs::remove(dir / "npm");
  EXPECT_FALSE(resolve_bookmark(*bookmark));
  fs::create_directories(dir / "other");
  fs::create_directories(dir / "npm");
  EXPECT_FALSE(resolve_bookmark(*bookmark));

  EXPECT_FALSE(create_bookmark((dir / "missing").string()));
  // None of these forms a well-formed record, so each must fail; the failing string is printed
  // beside the assertion.
  for (const char* junk : {"", "abc", "AAAA", "Zm9vYmFy"}) EXPECT_FALSE(resolve_bookmark(junk)) << junk;
}

TEST(FolderGrants, RestoreSkipsGrantsWhoseFolderIsGone) {
  TempDir home;
  ScopedEnv env("HOME", home.str());
  EXPECT_TRUE(restore_folder_grants().empty());  // no file

  fs::create_directories(home / ".npm");
  fs::create_directories(home / ".cargo");
  fs::create_directories(home / "gone");
  std::vector<Grant> grants;
  for (const char* name : {".npm", "gone", ".cargo"}) {
    const std::string path = (home / name).string();
    grants.push_back({name, name, path, *create_bookmark(path)});
  }
  ASSERT_TRUE(save_grants(grants));
  fs::remove(home / "gone");

  auto guards = restore_folder_grants();
  // "gone" was removed after saving, so two of the three grants remain, still in their saved
  // order.
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_EQ(guards[0].path(), (home / ".npm").string());
  EXPECT_EQ(guards[1].path(), (home / ".cargo").string());
  release_folder_grants(std::move(guards));

  // A grants file that cannot be parsed gives an empty restore rather than an error.
  testing::write_file(home / "Library/Application Support/folder-grants.json", "{junk");
  EXPECT_TRUE(restore_folder_grants().empty());
}

}  // namespace
}  // namespace tidora

/*
 * Tests recheck_cache_item against a temporary home holding cache, project, Trash and Documents
 * folders, plus one cache path that is a link into Documents. Each case builds a CacheItem, pins
 * it as the scan would, and re-checks it with a process list the test controls. The outcome is
 * turned into one line (the action, its fall-back, or the refusal code) and compared as text. A
 * second test checks that refusals name the path or OS message they met. It also checks that a
 * running tool of the item's kind refuses the item before the disk is consulted.
 */
#include "engine/cache/cache_recheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/cache/cache_paths.h"
#include "engine/cache/cache_scan.h"
#include "engine/paths.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

// The owner the fixture folders are given when the tests run as root.
constexpr uid_t kNobody = 65534;

// The owner the fixtures end up with: an ordinary user even when the tests run as root, so that
// nothing here needs the administrator.
uid_t fixture_owner() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

// Only id, clean kind and path are set; the path stays in its "~/..." form, and the tilde is
// expanded when the item is pinned.
CacheItem item(CacheCleanKind kind, std::optional<std::string> path, std::string id = "x") {
  CacheItem out;
  out.id = std::move(id);
  out.clean_kind = kind;
  out.path = std::move(path);
  return out;
}

// A stale node_modules item carrying the scan's snapshot of canonical path and owner; a test
// passes a different owner (fixture_owner() + 1) to make the ownership check fail.
CacheItem stale(const fs::path& path, const fs::path& snapshot, std::uint32_t owner) {
  CacheItem out = item(CacheCleanKind::StaleNodeModules, path.string());
  out.canonical_path_snapshot = snapshot;
  out.owner_uid_snapshot = owner;
  return out;
}

// " as admin" appears only when the admin flag is set, so a case expecting a plain delete also
// proves the item was not routed to the administrator prompt.
std::string describe_delete(const DeleteAction& action) {
  return "delete " + action.path.string() + (action.admin ? " as admin" : "");
}

// The outcome in one line: the action to take, or the refusal's code.
std::string describe(const Result<CleanAction>& outcome) {
  // A refusal is reduced to its code text, so the table compares codes and not messages.
  if (!outcome) return "refused " + std::string(outcome.error().code.text());
  // Three states: no fall-back gives "", a refused fall-back gives ", else refused <code>", an
  // allowed one gives ", else delete <path>", e.g. "command 1, else refused path_not_whitelisted".
  const auto fall_back = [](const PathFallBack& path) -> std::string {
    if (!path) return "";
    if (!*path) return ", else refused " + std::string(path->error().code.text());
    return ", else " + describe_delete(**path);
  };
  if (const auto* del = std::get_if<DeleteAction>(&*outcome)) return describe_delete(*del);
  if (const auto* trash = std::get_if<EmptyTrashAction>(&*outcome)) return "empty " + trash->trash.string();
  if (const auto* command = std::get_if<CommandAction>(&*outcome)) {
    return "command " + std::to_string(command->index) + fall_back(command->fall_back);
  }
  // Whatever is not a delete, trash or command outcome is read as a pip purge; std::get throws if
  // CleanAction ever holds another alternative.
  return "pip purge" + fall_back(std::get<PipPurgeAction>(*outcome).fall_back);
}

// As the scan hands an item over: pinned.
CacheItem pinned(CacheItem item) {
  // pin_cache_item does nothing for an item without a path, so the no-path cases reach the
  // re-check unpinned.
  pin_cache_item(item);
  return item;
}

class CacheRecheck : public ::testing::Test {
 protected:
  // Every folder gets a data.bin. As root, the folder itself (not its parents) is handed to the
  // ordinary owner so that ownership matches fixture_owner().
  void SetUp() override {
    for (const char* dir : {"Library/Caches/app", ".local/share/pnpm/store", "Documents", "Projects/web/node_modules",
                            "Projects/decoy/node_modules", ".local/share/Trash/files/old", ".cache/app"}) {
      write_file(home_ / dir / "data.bin", "d");
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown((home_ / dir).c_str(), kNobody, kNobody), 0);
      }
    }
    // The link leads from inside the cache allow-list to Documents, so its canonical form lies
    // outside the list.
    fs::create_directory_symlink(home_ / "Documents", home_ / "Library/Caches/swapped");
  }
  // .value() throws for a path that does not canonicalize, so only existing fixture paths are
  // passed here.
  fs::path canonical(const std::string& rel) const { return canonicalize_item_path(home_ / rel).value(); }

  TempDir home_;
  // Members initialize in declaration order, so home_ must stay above this line: the variable is
  // built from home_.str().
  ScopedEnv home_env_{"HOME", home_.str()};
  ScopedEnv cache_env_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  std::vector<ToolProcess> processes_;
  // The reader returns processes_ as it is at call time, so assigning processes_ later changes
  // what the following re-checks see.
  ToolProcessReader reader_ = [this] { return processes_; };
};

TEST_F(CacheRecheck, EachItemComesToOneActionOrOneRefusal) {
  const fs::path modules = home_ / "Projects/web/node_modules";
  // The scanned folder, replaced by a link to a look-alike after the scan.
  const fs::path relinked = home_ / "Projects/relinked/node_modules";
  // The folder is a link to the decoy, and its snapshot names the link path itself; only the link
  // on the way can refuse it.
  fs::create_directories(relinked.parent_path());
  fs::create_directory_symlink(home_ / "Projects/decoy/node_modules", relinked);

  struct Case {
    const char* name;
    CacheItem item;
    std::string outcome;
  };
  // Command indices 0, 1, 7 and 4 point into cache_clean_commands. The Trash root is emptied,
  // while an item inside it is deleted. A Go command carries no path fall-back, even with an
  // allowed path.
  const std::vector<Case> cases = {
      {"allowed", item(CacheCleanKind::System, "~/Library/Caches/app"), "delete " + canonical("Library/Caches/app").string()},
      {"outside the allow-list", item(CacheCleanKind::System, "~/Documents"), "refused path_not_whitelisted"},
      {"a link swapped in", item(CacheCleanKind::System, "~/Library/Caches/swapped"), "refused path_not_whitelisted"},
      {"a link swapped in, stale", stale(relinked, relinked, fixture_owner()), "refused refuse_symlink_ancestor"},
      {"owner changed", stale(modules, modules, fixture_owner() + 1), "refused cache_ownership_changed"},
      {"vanished", item(CacheCleanKind::System, "~/Library/Caches/gone"), "refused cache_item_missing_path"},
      {"no path", item(CacheCleanKind::Cargo, std::nullopt), "refused cache_item_missing_path"},
      {"stale, unchanged", stale(modules, modules, fixture_owner()), "delete " + canonical("Projects/web/node_modules").string()},
      {"command with its path", item(CacheCleanKind::Pnpm, "~/.local/share/pnpm/store"),
       "command 0, else delete " + canonical(".local/share/pnpm/store").string()},
      {"the user cache root", item(CacheCleanKind::System, "~/.cache/app"), "delete " + canonical(".cache/app").string()},
      {"the Trash", item(CacheCleanKind::System, "~/.local/share/Trash"), "empty " + canonical(".local/share/Trash").string()},
      {"an item in the Trash", item(CacheCleanKind::System, "~/.local/share/Trash/files/old"),
       "delete " + canonical(".local/share/Trash/files/old").string()},
      {"command with a refused path", item(CacheCleanKind::Yarn, "~/Documents"), "command 1, else refused path_not_whitelisted"},
      {"command alone", item(CacheCleanKind::Go, "~/Library/Caches/app"), "command 7"},
      {"pip without a path", item(CacheCleanKind::Pip, std::nullopt), "pip purge"},
      {"docker", item(CacheCleanKind::Docker, std::nullopt, "docker-stopped-containers"), "command 4"},
      {"docker, unknown id", item(CacheCleanKind::Docker, std::nullopt, "docker-everything"),
       "refused cache_docker_action_mismatch"},
  };
  // Every item goes through pinned() first, as the scan hands items over; reader_ holds no
  // processes here.
  for (const auto& c : cases) EXPECT_EQ(describe(recheck_cache_item(pinned(c.item), reader_)), c.outcome) << c.name;
  // The re-check only decides; the unchanged stale folder is still on disk afterwards.
  EXPECT_TRUE(fs::exists(modules / "data.bin"));
}

TEST_F(CacheRecheck, RefusalsNameWhatTheyFound) {
  const auto swapped = recheck_cache_item(pinned(item(CacheCleanKind::System, "~/Library/Caches/swapped")), reader_);
  ASSERT_FALSE(swapped);
  // The refusal names the link's canonical target in Documents, not the link path that was asked
  // for.
  EXPECT_EQ(swapped.error(), path_not_whitelisted_error(canonical("Documents")));

  const auto vanished = recheck_cache_item(pinned(item(CacheCleanKind::System, "~/Library/Caches/gone")), reader_);
  ASSERT_FALSE(vanished);
  // The message is compared byte for byte, the OS error text included.
  EXPECT_EQ(vanished.error().message, "路径无法访问: No such file or directory (os error 2)");

  // A running tool of the item's kind stops it before anything on disk is looked at.
  processes_ = {{"npx", {"npx", "create-app"}}};
  const auto busy = recheck_cache_item(pinned(item(CacheCleanKind::Npm, "~/Library/Caches/gone")), reader_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, codes::kCacheBusyAppSkipped);
  EXPECT_EQ(busy.error().param("app"), "npx");
  // The same npx process does not block an item of the System kind.
  EXPECT_TRUE(recheck_cache_item(pinned(item(CacheCleanKind::System, "~/Library/Caches/app")), reader_).has_value());
}

}  // namespace
}  // namespace tidora

/*
 * Runs clean_cache_items and clean_action_future through the real re-check, staging, Trash and
 * administrator paths, with fakes only at the edges. Those fakes are a login shell, tools on PATH
 * that log their arguments, an administrator prompt, and scripted process and volume readings. The
 * Cleaner fixture builds a private HOME and TMPDIR and pins each item as the scan would before
 * cleaning. Its TearDown waits for background removals so that staged trees are gone before the
 * folders are deleted. The derived fixtures cover stale node_modules re-checks, root-owned items
 * that go through the prompt, and emptying the freedesktop Trash.
 */
#include "engine/cache/cache_cleaner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/cache/cache_paths.h"
#include "engine/cache/cache_scan.h"
#include "engine/cache/clean_commands.h"
#include "engine/cache/staged_delete.h"
#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tidora::testing::read_file;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;
using tidora::testing::write_script;

// These fake executables live in the source tree. SHELL and env_.admin_prompt point at them, so no
// real login shell or prompt ever starts.
const std::string kFakeShell = std::string(TIDORA_SOURCE_DIR) + "/tests/fakes/login-shell";
const std::string kFakePrompt = std::string(TIDORA_SOURCE_DIR) + "/tests/fakes/pkexec";
// The upper bound on waiting for staged trees to finish their background removal.
constexpr auto kWait = std::chrono::seconds(30);
constexpr uid_t kNobody = 65534;

bool running_as_root() { return ::geteuid() == 0; }

// Gives a fixture to an ordinary user, so that the cleaner takes the staged (not the
// administrator) path although the tests run as root.
void give_away(const fs::path& path, uid_t uid = kNobody) {
  // Ownership only changes when the tests run as root. lchown changes a symlink itself rather than
  // its target. recursive_directory_iterator does not descend through directory links by default,
  // so only the fixture's own entries are changed.
  if (!running_as_root()) return;
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
  }
}

// The category comes from casting the kind, except StaleNodeModules, which maps to Npm. The label
// is fixed so reports can be compared, and the default scan size is 1000.
CacheItem item(std::string id, CacheCleanKind kind, std::optional<std::string> path, std::uint64_t size = 1000) {
  CacheItem out;
  out.id = std::move(id);
  out.clean_kind = kind;
  out.category = kind == CacheCleanKind::StaleNodeModules ? CacheCategory::Npm : static_cast<CacheCategory>(kind);
  out.label_key = "cache.item.x";
  out.label_params = {{"app", "x"}};
  out.path = std::move(path);
  out.size_bytes = size;
  return out;
}

// A home with its own private temporary folder, the fake login shell, fake tools early on the
// child's PATH, the fake administrator prompt and scripted process and volume readings.
class Cleaner : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "Library/Caches");
    fs::create_directory(tmp_);
    // An owner-only folder stands in for the private temporary folder that staging uses.
    fs::permissions(tmp_, fs::perms::owner_all);
    // Every tool a clean command may reach is faked; the real pip and docker never run.
    for (const char* tool : {"pnpm", "yarn", "go", "python3", "python", "pip3", "pip", "docker"}) {
      // By default every tool logs "unexpected" and exits 99, so any command a test did not set up
      // makes its item fail visibly.
      tool_(tool, "echo \"unexpected $0\" >&2\nexit 99\n");
    }
    env_.runtime = &runtime_;
    // The lambda reads processes_ each time it is called, so a test can change the listed
    // processes between runs.
    env_.processes = [this] { return processes_; };
    env_.admin_prompt = kFakePrompt;
    // The volume reading always gives nothing, so reclaimed_bytes stays absent unless a test
    // supplies readings.
    env_.volume = [] { return std::optional<VolumeStats>(); };
    env_.grants = [] { return std::shared_ptr<void>(); };
  }
  // Fails the test if staged trees are still being removed after kWait, instead of deleting root_
  // under them.
  void TearDown() override { EXPECT_TRUE(wait_for_background_removals(kWait)); }

  void tool_(const std::string& name, const std::string& body) {
    // Each fake tool first appends its name and arguments to root_/calls and then runs body.
    // calls() therefore shows which commands ran, in order.
    write_script(home_ / (".local/bin/" + name), "echo \"" + name + " $*\" >> '" + (root_ / "calls").string() + "'\n" + body);
  }
  std::string calls() const { return read_file(root_ / "calls"); }
  fs::path cache_dir(const std::string& rel) {
    const fs::path path = home_ / rel;
    // Every cache folder holds one 2048-byte file. That is the figure a clean command's
    // folder-size difference reports when the folder is removed.
    write_file(path / "data.bin", std::string(2048, 'd'));
    give_away(path);
    return path;
  }
  std::vector<fs::path> staged_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }
  // As the scan hands them over: pinned.
  CacheCleanSummary clean(std::vector<CacheItem> items) {
    // The cleaner expects pinned items, so each item is pinned here just as the scan would hand it
    // over.
    for (auto& one : items) pin_cache_item(one);
    return clean_cache_items(items, env_);
  }
  // The error of a run of one item that must have failed.
  UserError only_error(const CacheCleanSummary& summary) {
    // Checks that there is exactly one failed report with 0 bytes. When the error is missing it
    // returns a default UserError, so the caller's expectations fail instead of the test crashing.
    EXPECT_EQ(summary.reports.size(), 1u);
    EXPECT_FALSE(summary.reports.at(0).success);
    EXPECT_EQ(summary.reports.at(0).deleted_bytes, 0u);
    return summary.reports.at(0).error.value_or(UserError{});
  }

  TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path tmp_ = root_ / "tmp";
  // Each ScopedEnv restores its variable when the fixture ends. std::nullopt unsets the XDG
  // variables so that paths default to locations under HOME.
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.string()};
  ScopedEnv path_env_{"PATH", "/usr/bin:/bin"};
  ScopedEnv shell_env_{"SHELL", kFakeShell};
  ScopedEnv admin_mode_{"FAKE_ADMIN_MODE", std::nullopt};
  ScopedEnv cache_env_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  Runtime runtime_{Runtime::Options{2, 8, std::chrono::milliseconds(1000)}};
  std::vector<ToolProcess> processes_;
  CacheCleanerEnv env_;
};

TEST_F(Cleaner, RunningToolSkipsItsItemWhileTheTrashIsCleaned) {
  const fs::path npm = cache_dir(".npm");
  const fs::path trash = cache_dir(".local/share/Trash/files/old");
  // npx is listed as running, which makes the npm item busy. The Trash item has no such test and
  // is emptied.
  processes_ = {{"node", {"node", "/srv/app.js"}}, {"npx", {"npx", "create-app"}}};

  auto summary = clean({item("npm-cache", CacheCleanKind::Npm, npm.string(), 300),
                        item("system-trash", CacheCleanKind::System, "~/.local/share/Trash", 700)});

  ASSERT_EQ(summary.reports.size(), 2u);
  const auto& busy = summary.reports[0];
  EXPECT_EQ(busy.id, "npm-cache");
  EXPECT_FALSE(busy.success);
  EXPECT_EQ(busy.deleted_bytes, 0u);
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->code, codes::kCacheBusyAppSkipped);
  EXPECT_EQ(busy.error->message, "检测到 npx 正在运行，已跳过清理以防止损坏");
  EXPECT_EQ(busy.error->params, (ErrorParams{{"app", "npx"}}));
  EXPECT_TRUE(fs::exists(npm / "data.bin"));

  const auto& cleaned = summary.reports[1];
  EXPECT_TRUE(cleaned.success);
  EXPECT_FALSE(cleaned.error);
  EXPECT_EQ(cleaned.deleted_bytes, 700u);
  EXPECT_EQ(cleaned.label_key, "cache.item.x");
  EXPECT_EQ(cleaned.label_params, (TextParams{{"app", "x"}}));
  EXPECT_FALSE(fs::exists(trash));

  EXPECT_EQ(summary.success_count, 1u);
  EXPECT_EQ(summary.fail_count, 1u);
  EXPECT_EQ(summary.deleted_bytes, 700u);
  // Absent because the fixture's volume reading gives nothing.
  EXPECT_FALSE(summary.reclaimed_bytes);

  // Docker and system items have no busy test; a running docker changes nothing for them.
  processes_ = {{"docker", {"docker"}}, {"Xcode", {}}};
  tool_("docker", "exit 0\n");
  auto docker = clean({item("docker-builder-cache", CacheCleanKind::Docker, std::nullopt)});
  EXPECT_TRUE(docker.reports.at(0).success);
}

TEST_F(Cleaner, BusyTestReadsTheLiveProcessTable) {
  // A process of our own whose name is npx: a link named npx to sleep.
  fs::create_symlink("/bin/sleep", root_ / "npx");
  tidora::testing::SpawnedChild npx({(root_ / "npx").string(), "60"});
  ASSERT_TRUE(tidora::testing::wait_for_program(npx.pid(), root_ / "npx"));
  env_.processes = nullptr;
  const fs::path npm = cache_dir(".npm");
  const auto busy = only_error(clean({item("npm-cache", CacheCleanKind::Npm, npm.string())}));
  EXPECT_EQ(busy.code, codes::kCacheBusyAppSkipped);
  EXPECT_EQ(busy.param("app"), "npx");
  EXPECT_TRUE(fs::exists(npm / "data.bin"));
}

TEST_F(Cleaner, MissingPaths) {
  const fs::path vanishing = cache_dir("Library/Caches/vanishing");
  // The target disappears just before the deletion starts. The item still succeeds, and reports
  // its scan size of 4242 because a deletion returns item.size_bytes.
  env_.before_delete = [](const fs::path& p) { fs::remove_all(p); };
  auto vanished = clean({item("app-cache-vanishing", CacheCleanKind::System, vanishing.string(), 4242)});
  EXPECT_TRUE(vanished.reports.at(0).success);
  EXPECT_EQ(vanished.reports.at(0).deleted_bytes, 4242u);
  env_.before_delete = nullptr;

  // A path that never existed fails at the re-check, and the OS error text becomes both the
  // message and the reason parameter.
  const auto gone = only_error(clean({item("app-cache-gone", CacheCleanKind::System, (home_ / "Library/Caches/gone").string())}));
  EXPECT_EQ(gone.code, codes::kCacheItemMissingPath);
  EXPECT_EQ(gone.message, "路径无法访问: No such file or directory (os error 2)");
  EXPECT_EQ(gone.params, (ErrorParams{{"reason", "No such file or directory (os error 2)"}}));

  // An item with no path fails with the same code but with a fixed message and no parameters.
  const auto none = only_error(clean({item("pathless", CacheCleanKind::Cargo, std::nullopt)}));
  EXPECT_EQ(none.code, codes::kCacheItemMissingPath);
  EXPECT_EQ(none.message, "缓存项没有清理路径");
  EXPECT_TRUE(none.params.empty());
}

TEST_F(Cleaner, AllowListRefusals) {
  cache_dir("Documents");
  cache_dir("Library/CachesX");
  cache_dir(".npm");
  write_file(home_ / ".npmrc", "registry=x\n");
  fs::create_symlink("/etc", home_ / "Library/Caches/to-etc");
  fs::create_symlink(home_ / "Documents", home_ / "Library/Caches/to-documents");

  struct Case {
    std::string path;
    fs::path refused;  // the canonical path named in the error
  };
  // The error names the canonical path. Links are resolved to their targets, "~" is expanded, and
  // "CachesX" is refused even though it starts with "Caches".
  const std::vector<Case> cases = {
      {"~/Library/Caches/to-etc", "/etc"},
      {"~/Library/Caches/to-documents", home_ / "Documents"},
      {"~/.npmrc", home_ / ".npmrc"},
      {"~/Library/CachesX", home_ / "Library/CachesX"},
      {"~", home_},
  };
  for (const auto& c : cases) {
    const auto error = only_error(clean({item("x", CacheCleanKind::System, c.path)}));
    EXPECT_EQ(error.code, codes::kPathNotWhitelisted) << c.path;
    EXPECT_EQ(error.message, "路径不在白名单内，拒绝删除: " + c.refused.string()) << c.path;
    EXPECT_EQ(error.param("path"), c.refused.string()) << c.path;
  }
  EXPECT_TRUE(fs::exists(home_ / "Documents/data.bin"));
  EXPECT_TRUE(fs::exists(home_ / ".npmrc"));
  EXPECT_TRUE(fs::exists(home_ / "Library/CachesX/data.bin"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(Cleaner, CommandsAndTheirFallBacks) {
  const fs::path go_cache = cache_dir(".cache/go-build");
  // The tool's standard error becomes the message verbatim. Go commands have no path to fall back
  // to, so the folder stays.
  tool_("go", "echo 'go: cannot clean: permission denied' >&2\nexit 1\n");
  const auto go = only_error(clean({item("go-build-cache", CacheCleanKind::Go, "~/.cache/go-build")}));
  EXPECT_EQ(go.code, codes::kCacheCommandExitNonzero);
  EXPECT_EQ(go.message, "go: cannot clean: permission denied");
  EXPECT_TRUE(fs::exists(go_cache / "data.bin"));  // no fall back for Go

  const fs::path store = cache_dir(".local/share/pnpm/store");
  tool_("pnpm", "echo 'ERR_PNPM_STORE_NOT_FOUND' >&2\nexit 1\n");
  // The failed prune falls back to deleting by path. The reported bytes are the folder's size
  // before minus after: 2048 − 0 = 2048.
  auto pnpm = clean({item("pnpm-store", CacheCleanKind::Pnpm, store.string(), 5000)});
  EXPECT_TRUE(pnpm.reports.at(0).success);
  EXPECT_EQ(pnpm.deleted_bytes, 2048u);  // what the folder held, not the scan's figure
  EXPECT_FALSE(fs::exists(store));

  const fs::path yarn = cache_dir(".cache/yarn");
  // A clean command that succeeds removes nothing by path. Its folder loses 0 bytes, so that is
  // what it reports.
  tool_("yarn", "exit 0\n");
  EXPECT_TRUE(clean({item("yarn-cache", CacheCleanKind::Yarn, yarn.string())}).reports.at(0).success);
  EXPECT_TRUE(fs::exists(yarn / "data.bin"));  // the tool cleaned; nothing was deleted by path

  EXPECT_EQ(calls(), "go clean -cache\npnpm store prune\nyarn cache clean\n");
}

TEST_F(Cleaner, DockerItemsRunTheirPruneCommand) {
  tool_("docker", "exit 0\n");
  // Each item id maps to its own prune command. An id with no mapping is refused before anything
  // runs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docker-images-reclaimable", "docker image prune -a -f"},
      {"docker-builder-cache", "docker builder prune -f"},
      {"docker-stopped-containers", "docker container prune -f"},
      {"docker-dangling-volumes", "docker volume prune -f"},
      {"docker-stale-images", "docker image prune -a --force --filter until=2160h"},
  };
  std::string expected;
  for (const auto& [id, command] : cases) {
    EXPECT_TRUE(clean({item(id, CacheCleanKind::Docker, std::nullopt)}).reports.at(0).success) << id;
    expected += command + "\n";
  }
  EXPECT_EQ(calls(), expected);

  const auto mismatch = only_error(clean({item("docker-everything", CacheCleanKind::Docker, std::nullopt)}));
  EXPECT_EQ(mismatch.code, codes::kCacheDockerActionMismatch);
  EXPECT_EQ(mismatch.message, "Docker 缓存操作类型不匹配");
  EXPECT_EQ(calls(), expected);  // nothing ran
}

TEST_F(Cleaner, BrokenPipFallsBackToThePath) {
  // All four interpreters and pip commands fail with 126. With a path, the item falls back to
  // deleting it; without one, the failure reason is reported.
  for (const char* tool : {"python3", "python", "pip3", "pip"}) tool_(tool, "echo 'bad interpreter' >&2\nexit 126\n");
  const fs::path pip_cache = cache_dir(".cache/pip");
  auto with_path = clean({item("pip-cache", CacheCleanKind::Pip, pip_cache.string())});
  EXPECT_TRUE(with_path.reports.at(0).success);
  EXPECT_FALSE(fs::exists(pip_cache));

  const auto without = only_error(clean({item("pip-cache", CacheCleanKind::Pip, std::nullopt)}));
  EXPECT_EQ(without.code, codes::kCachePipBroken);
  EXPECT_EQ(without.param("reason"), "`pip cache purge` 失败: bad interpreter");
}

class StaleChain : public Cleaner {
 protected:
  void SetUp() override {
    Cleaner::SetUp();
    modules_ = cache_dir("Projects/web/node_modules");
  }
  CacheItem stale(const fs::path& path, std::optional<fs::path> snapshot, std::optional<std::uint32_t> owner) {
    // 30 << 20 is a scan size of 30 MiB, and a successful staged deletion reports exactly that
    // figure.
    auto out = item("stale-node-modules-0", CacheCleanKind::StaleNodeModules, path.string(), 30 << 20);
    out.canonical_path_snapshot = std::move(snapshot);
    out.owner_uid_snapshot = owner;
    return out;
  }
  // As root the fixture was given to kNobody; otherwise it is still ours. Either way this is the
  // owner the re-check should find.
  std::uint32_t owner() const { return running_as_root() ? kNobody : ::geteuid(); }
  fs::path modules_;
};

TEST_F(StaleChain, UnchangedFolderIsStagedAndRemoved) {
  auto summary = clean({stale(modules_, modules_, owner())});
  EXPECT_TRUE(summary.reports.at(0).success);
  EXPECT_EQ(summary.deleted_bytes, 30u << 20);
  EXPECT_FALSE(fs::exists(modules_));
  EXPECT_TRUE(fs::exists(home_ / "Projects/web"));
  ASSERT_TRUE(wait_for_background_removals(kWait));
  EXPECT_TRUE(staged_entries().empty());
}

TEST_F(StaleChain, EachChangeHasItsOwnCode) {
  const fs::path other = cache_dir("Projects/other/node_modules");
  const fs::path vendor = cache_dir("Projects/web/vendor");
  const fs::path music = cache_dir("Music/node_modules");
  write_file(home_ / "Projects/file/node_modules", "not a folder");

  struct Case {
    const char* name;
    CacheItem item;
    ErrorCode code;
  };
  // Each case changes exactly one fact of an otherwise valid item, so the re-check must report
  // that case's own code.
  const std::vector<Case> cases = {
      {"changed path", stale(modules_, other, owner()), codes::kStalePathChanged},
      {"no canonical snapshot", stale(modules_, std::nullopt, owner()), codes::kStaleMissingCanonical},
      {"no owner snapshot", stale(modules_, modules_, std::nullopt), codes::kStaleMissingOwnership},
      {"owner changed", stale(modules_, modules_, owner() + 1), codes::kCacheOwnershipChanged},
      {"not node_modules", stale(vendor, vendor, owner()), codes::kStalePathNotNodeModules},
      {"outside projects", stale(music, music, owner()), codes::kStalePathOutsideProjects},
      {"a file", stale(home_ / "Projects/file/node_modules", home_ / "Projects/file/node_modules", owner()),
       codes::kStalePathNotDir},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(only_error(clean({c.item})).code, c.code) << c.name;
  }
  EXPECT_TRUE(fs::exists(modules_ / "data.bin"));
  EXPECT_TRUE(fs::exists(vendor / "data.bin"));
  EXPECT_TRUE(fs::exists(music / "data.bin"));
}

TEST_F(StaleChain, SymlinkSwapIsRefused) {
  // The folder was replaced by a link to a look-alike after the scan.
  const fs::path decoy = cache_dir("Projects/decoy/node_modules");
  // The real folder is moved aside and a link to a look-alike takes its name, so the pinned path
  // now passes through a symlink.
  fs::rename(modules_, home_ / "Projects/web/moved");
  fs::create_symlink(decoy, modules_);
  const auto swapped = only_error(clean({stale(modules_, modules_, owner())}));
  EXPECT_EQ(swapped.code, codes::kRefuseSymlinkAncestor);
  EXPECT_EQ(swapped.message, "拒绝清理包含符号链接祖先的路径");
  // A link higher up counts as well.
  const fs::path linked_project = home_ / "Projects/linked";
  // Here the link is a project folder above node_modules, while the snapshot names the real decoy.
  fs::create_symlink(home_ / "Projects/decoy", linked_project);
  EXPECT_EQ(only_error(clean({stale(linked_project / "node_modules", decoy, owner())})).code,
            codes::kRefuseSymlinkAncestor);
  EXPECT_TRUE(fs::exists(decoy / "data.bin"));
}

TEST_F(StaleChain, ChownIsRefusedAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "changing an owner needs root";
  const fs::path modules = cache_dir("Projects/other/node_modules");
  // The owner on disk becomes kNobody − 1 while the snapshot says kNobody, so the re-check must
  // refuse.
  give_away(modules, kNobody - 1);
  EXPECT_EQ(only_error(clean({stale(modules, modules, kNobody)})).code, codes::kCacheOwnershipChanged);
  EXPECT_TRUE(fs::exists(modules / "data.bin"));
}

// Root-owned fixtures go to the administrator prompt when we do not run as root ourselves (the
// tests pretend so); without root such fixtures cannot be made.
class AdminDeleteAsRoot : public Cleaner {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "root-owned fixtures need root";
    Cleaner::SetUp();
    // The cleaner is told our uid is 1000, so the root-owned fixtures take the administrator
    // prompt even though the tests really run as root.
    env_.effective_uid = [] { return std::uint32_t{1000}; };
    write_file(quoted_ / "data.bin", "root's");
    write_file(sibling_ / "data.bin", "keep");
  }
  // The name holds an apostrophe, double quotes, a backslash and spaces. sibling_ is its prefix
  // "it", which must survive if the shell quoting is right.
  fs::path quoted_ = home_ / "Library/Caches/it's \"q\" \\ b";
  fs::path sibling_ = home_ / "Library/Caches/it";
  ScopedEnv log_{"FAKE_ADMIN_LOG", (root_ / "admin.log").string()};
};

TEST_F(AdminDeleteAsRoot, RemovesExactlyThatOnePath) {
  auto summary = clean({item("app-cache-q", CacheCleanKind::System, quoted_.string())});
  EXPECT_TRUE(summary.reports.at(0).success);
  EXPECT_FALSE(fs::exists(quoted_));
  EXPECT_EQ(read_file(sibling_ / "data.bin"), "keep");
  // The fake prompt logs its argv one item per line. The apostrophe appears as '\'' inside single
  // quotes, as shell_single_quote produces it.
  EXPECT_EQ(read_file(root_ / "admin.log"),
            "/bin/sh\n-c\n/bin/rm -rf -- '" + (home_ / "Library/Caches/it'\\''s \"q\" \\ b").string() + "'\n");
  EXPECT_TRUE(staged_entries().empty());  // nothing was staged
}

TEST_F(AdminDeleteAsRoot, PromptOutcomes) {
  // The cancelled result is recognised from the prompt's error output and reported as cancellation
  // without parameters.
  ScopedEnv cancel("FAKE_ADMIN_MODE", "cancel");
  const auto cancelled = only_error(clean({item("app-cache-q", CacheCleanKind::System, quoted_.string())}));
  EXPECT_EQ(cancelled.code, codes::kAuthorizationCancelled);
  EXPECT_EQ(cancelled.message, "用户取消了授权");
  EXPECT_TRUE(cancelled.params.empty());

  // A refusal's error output, trimmed, becomes both the message suffix and the reason parameter.
  ScopedEnv deny("FAKE_ADMIN_MODE", "deny");
  const auto denied = only_error(clean({item("app-cache-q", CacheCleanKind::System, quoted_.string())}));
  const std::string text = "Error executing command as another user: Not authorized";
  EXPECT_EQ(denied.code, codes::kAdminPrivilegesRequired);
  EXPECT_EQ(denied.message, "需要管理员权限才能删除此目录: " + text);
  EXPECT_EQ(denied.params, (ErrorParams{{"reason", text}}));

  // A prompt program that cannot be started gives the launch-failure message, prefixed with the
  // prompt's name.
  env_.admin_prompt = (root_ / "no-such-prompt").string();
  const auto missing = only_error(clean({item("app-cache-q", CacheCleanKind::System, quoted_.string())}));
  EXPECT_EQ(missing.code, codes::kAdminPrivilegesRequired);
  EXPECT_EQ(missing.message, "pkexec 启动失败: No such file or directory (os error 2)");
  EXPECT_EQ(missing.params, (ErrorParams{{"reason", "No such file or directory (os error 2)"}}));
  EXPECT_TRUE(fs::exists(quoted_ / "data.bin"));
}

// Counts the children it is asked to start; none may be.
class RecordingRunner final : public ChildRunner {
 public:
  // Records each program it is asked to run and fails with EPERM, so any attempt shows up in
  // started and also fails the item.
  IoResult<ChildOutput> run(const ChildCommand& command) override {
    started.push_back(command.program);
    return std::unexpected(IoError::from_errno(EPERM));
  }
  std::vector<std::string> started;
};

TEST_F(AdminDeleteAsRoot, RootRemovesRootsItemsItselfWithoutThePrompt) {
  RecordingRunner runner;
  env_.children = &runner;
  // With uid 0, delete_path skips the prompt and the item is staged like a user's own. The test
  // expects no child process, no prompt log, and the scan size of 77 reported.
  env_.effective_uid = [] { return std::uint32_t{0}; };
  auto summary = clean({item("app-cache-q", CacheCleanKind::System, quoted_.string(), 77)});
  EXPECT_TRUE(summary.reports.at(0).success);
  EXPECT_EQ(summary.deleted_bytes, 77u);
  EXPECT_FALSE(fs::exists(quoted_));
  EXPECT_EQ(read_file(sibling_ / "data.bin"), "keep");
  EXPECT_TRUE(runner.started.empty());
  EXPECT_FALSE(fs::exists(root_ / "admin.log"));  // nor the prompt program
  ASSERT_TRUE(wait_for_background_removals(kWait));
  EXPECT_TRUE(staged_entries().empty());
}

// The freedesktop Trash: items under files/, a record for each under info/, and a size cache.
class TrashEmptying : public Cleaner {
 protected:
  void SetUp() override {
    Cleaner::SetUp();
    write_file(outside_, "not in the Trash");
    // Three items are each paired with a record under info/: a folder, a file, and a link to a
    // file outside the Trash.
    write_file(trash_ / "files/Old.app/Contents/blob", std::string(4096, 'a'));
    write_file(trash_ / "files/notes.txt", "n");
    fs::create_symlink(outside_, trash_ / "files/link to outside");
    for (const char* name : {"Old.app", "notes.txt", "link to outside"}) {
      write_file(trash_ / "info" / (std::string(name) + ".trashinfo"), "[Trash Info]\nPath=/x\nDeletionDate=2024-01-01T00:00:00\n");
    }
    // A record whose item is still on its way in (a move claims the name first) is not touched.
    write_file(trash_ / "info/arriving.trashinfo", "[Trash Info]\n");
    // The size cache names Old.app. After emptying, it is expected to be truncated to empty rather
    // than removed.
    write_file(trash_ / "directorysizes", "4096 1700000000 Old.app\n");
    give_away(trash_);
  }
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path trash_ = home_ / ".local/share/Trash";
  fs::path outside_ = root_ / "outside.txt";
};

TEST_F(TrashEmptying, ItemsGoWithTheirRecordsAndTheTrashStaysValid) {
  // The reported bytes are the item's scan size, 11 << 20 = 11 MiB.
  auto summary = clean({item("system-trash", CacheCleanKind::System, "~/.local/share/Trash", 11 << 20)});
  ASSERT_TRUE(summary.reports.at(0).success) << summary.reports.at(0).error->message;
  EXPECT_EQ(summary.deleted_bytes, 11u << 20);
  EXPECT_TRUE(names(trash_ / "files").empty());
  // Only the record whose item never arrived remains, and its name is still taken.
  EXPECT_EQ(names(trash_ / "info"), std::vector<std::string>{"arriving.trashinfo"});
  EXPECT_EQ(read_file(trash_ / "directorysizes"), "");
  EXPECT_EQ(read_file(outside_), "not in the Trash");  // the link went, not what it pointed at
  ASSERT_TRUE(wait_for_background_removals(kWait));
  EXPECT_TRUE(staged_entries().empty());
}

TEST_F(TrashEmptying, TheTrashThatXdgDataHomeNamesIsTheOneEmptied) {
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  // The Trash is moved under XDG_DATA_HOME, so the emptying must follow that variable instead of
  // the default under HOME.
  fs::rename(trash_, data / "Trash");
  ScopedEnv xdg("XDG_DATA_HOME", data.string());
  auto summary = clean({item("system-trash", CacheCleanKind::System, (data / "Trash").string())});
  ASSERT_TRUE(summary.reports.at(0).success) << summary.reports.at(0).error->message;
  EXPECT_TRUE(names(data / "Trash/files").empty());
  EXPECT_EQ(names(data / "Trash/info"), std::vector<std::string>{"arriving.trashinfo"});
}

TEST_F(TrashEmptying, AnItemsFolderReplacedByALinkIsRefused) {
  const fs::path elsewhere = home_ / "Documents";
  write_file(elsewhere / "keep.txt", "keep");
  // files/ becomes a link to Documents. The emptying must refuse, and leave Documents and all four
  // records alone.
  fs::rename(trash_ / "files", root_ / "moved-files");
  fs::create_directory_symlink(elsewhere, trash_ / "files");
  const auto error = only_error(clean({item("system-trash", CacheCleanKind::System, "~/.local/share/Trash")}));
  EXPECT_EQ(error.code, codes::kRefuseSymlinkAncestor);
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "keep");
  EXPECT_EQ(names(trash_ / "info").size(), 4u);
}

TEST_F(Cleaner, MeasuredReclaim) {
  // The volume is 100 GiB with 10 GiB free. A gain below 4 MiB, a loss, or a missing reading gives
  // none; a gain of exactly 4 MiB is reported as is.
  const VolumeStats before{100ull << 30, 10ull << 30};
  auto grown = [&](std::uint64_t by) { return VolumeStats{before.total_bytes, before.available_bytes + by}; };
  EXPECT_EQ(measured_reclaim(before, grown(3 << 20)), std::nullopt);
  EXPECT_EQ(measured_reclaim(before, grown((4 << 20) - 1)), std::nullopt);
  EXPECT_EQ(measured_reclaim(before, grown(4 << 20)), 4u << 20);
  EXPECT_EQ(measured_reclaim(before, VolumeStats{before.total_bytes, before.available_bytes - 1}), std::nullopt);
  EXPECT_EQ(measured_reclaim(std::nullopt, before), std::nullopt);
  EXPECT_EQ(measured_reclaim(before, std::nullopt), std::nullopt);

  for (std::uint64_t gain : {std::uint64_t{3} << 20, std::uint64_t{5} << 20}) {
    std::vector<VolumeStats> readings = {before, grown(gain)};
    std::size_t next = 0;
    // The readings are handed out in order, and next counts them: the run must read the volume
    // exactly twice, once before and once after.
    env_.volume = [&] { return std::optional<VolumeStats>(readings.at(next++)); };
    auto summary = clean({item("app-cache-x", CacheCleanKind::System, cache_dir(".cache/x").string())});
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(summary.reclaimed_bytes, gain == (3u << 20) ? std::nullopt : std::optional<std::uint64_t>(5u << 20));
  }
}

TEST_F(Cleaner, StagingCollisionRemovesInPlace) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  env_.now = [] { return std::time_t{1767323045}; };  // 2026-01-02 03:04:05 UTC
  const fs::path app = cache_dir("Library/Caches/com.example.app");
  // The name joins the process id, the start ticks, the formatted time and the item's last
  // component. Because it is occupied, the item must be removed where it lies, and the earlier
  // staged content must stay.
  const fs::path taken = tmp_ / ("tidora-trash-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(this_staging_owner().start_ticks) + "-20260102-030405-com.example.app");
  write_file(taken / "earlier", "staged before");

  auto summary = clean({item("app-cache-com.example.app", CacheCleanKind::System, app.string())});
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(summary.reports.at(0).success);
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(read_file(taken / "earlier"), "staged before");
}

TEST_F(Cleaner, SingleFileItemIsReallyGone) {
  const fs::path file = home_ / "Library/Logs/big.log";
  write_file(file, std::string(8192, 'l'));
  give_away(file);
  auto summary = clean({item("system-app-logs", CacheCleanKind::System, "~/Library/Logs/big.log", 8192)});
  EXPECT_TRUE(summary.reports.at(0).success);
  // symlink_status also fails for a dangling link, so nothing may be left at the path, not even a
  // link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  ASSERT_TRUE(wait_for_background_removals(kWait));
  EXPECT_TRUE(staged_entries().empty());
}

}  // namespace
}  // namespace tidora

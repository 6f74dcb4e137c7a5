/*
 * Checks the busy-tool slices, the name prefilter and the full process matcher. Also checks the
 * PATH and fallback lookups under a temporary HOME.
 */
#include "engine/cache/cache_tools.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(CacheToolNames, SlicesCoverTheTableInOrder) {
  EXPECT_EQ(std::vector<std::string_view>(busy_tools::xcode.begin(), busy_tools::xcode.end()),
            (std::vector<std::string_view>{"Xcode", "xcodebuild", "xcrun", "swift-frontend", "clang"}));
  EXPECT_EQ(std::vector<std::string_view>(busy_tools::npm.begin(), busy_tools::npm.end()),
            (std::vector<std::string_view>{"npm", "npx"}));
  EXPECT_EQ(std::vector<std::string_view>(busy_tools::cargo.begin(), busy_tools::cargo.end()),
            (std::vector<std::string_view>{"cargo", "rustc", "rustup"}));
}

TEST(MayRunCacheTool, NamesThatCanMatchAToolByNameOrAsNode) {
  // "GOPLS" passes after lower-casing, and "cargo-watch" passes through the '-' rule.
  for (const char* name : {"go", "GOPLS", "cargo-watch", "Xcode", "node", "/usr/local/bin/node", "npx"}) {
    EXPECT_TRUE(may_run_cache_tool(name)) << name;
  }
  // "gofmt" and "cargowatch" lack the '-' after the tool, "nodejs" is not node, and the empty name
  // matches nothing.
  for (const char* name : {"bash", "gofmt", "python3", "nodejs", "cargowatch", ""}) {
    EXPECT_FALSE(may_run_cache_tool(name)) << name;
  }
}

TEST(RunningToolName, MatchesNamesArgumentsAndNodeScripts) {
  struct Case {
    ToolProcess process;
    std::span<const std::string_view> tools;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"npx", {}}, busy_tools::npm, "npx"},
      {{"cargo-watch", {"cargo-watch"}}, busy_tools::cargo, "cargo"},
      {{"cargowatch", {}}, busy_tools::cargo, std::nullopt},
      {{"xcode", {}}, busy_tools::xcode, "Xcode"},
      {{"python3", {"/usr/local/bin/pip3", "install"}}, busy_tools::pip, "pip3"},
      {{"python3", {"PIP", "install"}}, busy_tools::pip, "pip"},
      {{"node", {"node", "/usr/lib/node_modules/pnpm/bin/pnpm.cjs"}}, busy_tools::pnpm, "pnpm"},
      {{"node", {"node", "/home/u/.yarn/bin/yarn"}}, busy_tools::yarn, "yarn"},
      {{"/usr/bin/node", {"node", "/x/Yarn/"}}, busy_tools::yarn, "yarn"},
      {{"node", {"node", "/srv/yarnish/app.js"}}, busy_tools::yarn, std::nullopt},
      {{"bash", {"bash", "/srv/pnpm/run.sh"}}, busy_tools::pnpm, std::nullopt},  // not node
      {{"go", {"go", "build"}}, busy_tools::cargo, std::nullopt},
      {{"gopls", {}}, busy_tools::go, "gopls"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(running_tool_name(c.tools, {c.process}), c.expected) << c.process.name;
  }
  // The table's order decides, then the list's order.
  EXPECT_EQ(running_tool_name(busy_tools::npm, {{"bash", {}}, {"npx", {}}, {"npm", {}}}), "npx");
  EXPECT_EQ(running_tool_name(busy_tools::npm, {}), std::nullopt);
}

class ToolLookup : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv home{"HOME", root.str()};

  void executable(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
    testing::write_file(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
  }
};

TEST_F(ToolLookup, SearchesPathEntriesInOrderAndExpandsTilde) {
  executable(root / "bin/npm");
  executable(root / "second/npm");
  executable(root / "second/pnpm");
  executable(root / "~user/bin/yarn");
  {
    // "~/bin" expands against HOME, which is `root`, so its npm wins over the second entry.
    ScopedEnv path("PATH", "~/bin:" + (root / "second").string());
    EXPECT_EQ(find_executable_in_path("npm"), (root / "bin/npm").string());
    EXPECT_EQ(find_executable_in_path("pnpm"), (root / "second/pnpm").string());
    EXPECT_EQ(find_executable_in_path("yarn"), std::nullopt);
  }
  {
    // "~user" is not the home folder: the entry is taken as written (relative here).
    const fs::path old_cwd = fs::current_path();
    fs::current_path(root.path());
    ScopedEnv path("PATH", "~user/bin");
    // The result is the candidate as formed from the entry, still relative.
    EXPECT_EQ(find_executable_in_path("yarn"), "~user/bin/yarn");
    fs::current_path(old_cwd);
  }
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(find_executable_in_path("npm"), std::nullopt);
  // Without PATH a bare name is not found, but a name with a slash is still checked as given.
  EXPECT_EQ(find_executable_in_path((root / "bin/npm").string()), (root / "bin/npm").string());
}

TEST_F(ToolLookup, ExecutableMeansARegularFileWithAnExecuteBit) {
  executable(root / "plain", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);  // 0644: refused even for root
  fs::create_directories(root / "dir");
  // The link is made before its target exists; stat is only evaluated at check time, when the
  // target is there.
  fs::create_symlink(root / "bin/tool", root / "link");
  executable(root / "bin/tool");
  EXPECT_FALSE(is_executable_file((root / "plain").string()));
  EXPECT_FALSE(is_executable_file((root / "dir").string()));
  EXPECT_TRUE(is_executable_file((root / "link").string()));
  EXPECT_FALSE(is_executable_file((root / "missing").string()));
}

TEST_F(ToolLookup, CacheToolFallsBackToFoldersWithoutAnExecutableCheck) {
  ScopedEnv path("PATH", (root / "empty").string());
  testing::write_file(root / "opt/bin/brew", "");  // not executable, still found
  executable(root / "local/brew");
  const std::vector<std::string> dirs = {(root / "none").string(), (root / "opt/bin").string(),
                                         (root / "local").string()};
  // The missing "none" folder is skipped, and the non-executable file in "opt/bin" is returned
  // before the executable one in "local".
  EXPECT_EQ(find_cache_tool("brew", dirs), (root / "opt/bin/brew").string());
  EXPECT_EQ(find_cache_tool("pod", dirs), std::nullopt);
  executable(root / "empty/brew");
  // An executable on PATH wins over every fallback folder.
  EXPECT_EQ(find_cache_tool("brew", dirs), (root / "empty/brew").string());
}

}  // namespace
}  // namespace tidora

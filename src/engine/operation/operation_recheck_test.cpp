/*
 * Unit tests for the recheck functions, run against a small in-memory Docker inventory and a
 * temporary directory of real files and links. The Docker tests check matching by kind, id and
 * name, the exact code, text and params of the first failure, and which fields are ignored. The
 * app test walks each kind of identity difference in turn. The probe test checks existence and
 * canonical form on disk.
 */
#include "engine/operation/operation_recheck.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace tidora {
namespace {

// Builds one image row; in_use defaults to false.
DockerImage image(std::string id, std::string repo, std::string tag, bool in_use = false) {
  DockerImage i;
  i.id = std::move(id);
  i.repository = std::move(repo);
  i.tag = std::move(tag);
  i.in_use = in_use;
  return i;
}

DockerInventory inventory() {
  DockerInventory inv;
  inv.daemon_running = true;
  // Two tags of one image share its id; the second tag's row comes later.
  inv.images = {image("aaaaaaaaaaaa", "app", "1.0"), image("aaaaaaaaaaaa", "app", "latest")};
  DockerContainer web;
  web.id = "cccccccccccc";
  web.name = "web";
  // web is stopped here, so a plan that marks it referenced no longer matches it.
  web.running = false;
  inv.containers = {web};
  DockerVolume data;
  // The volume carries only a name, and the targets below use "data" for both its id and its name.
  data.name = "data";
  inv.volumes = {data};
  return inv;
}

DockerTarget target(DockerResourceKind kind, std::string id, std::string name, bool referenced = false) {
  return {kind, std::move(id), std::move(name), 0, referenced, !referenced};
}

// The tags are planned in the opposite order to the inventory rows, which shows that matching does
// not depend on row order and that an id shared by two tags is not a reuse when the names match.
TEST(RecheckDockerTargets, ASecondTagOfOneImageIsNotAReusedId) {
  const auto inv = inventory();
  EXPECT_TRUE(recheck_docker_targets({target(DockerResourceKind::Image, "aaaaaaaaaaaa", "app:latest"),
                                      target(DockerResourceKind::Image, "aaaaaaaaaaaa", "app:1.0"),
                                      target(DockerResourceKind::Container, "cccccccccccc", "web"),
                                      target(DockerResourceKind::Volume, "data", "data")},
                                     inv));
}

// Each case is checked alone against the same inventory, and the expected error is compared in
// full: code, text and params.
TEST(RecheckDockerTargets, FirstFailureInPlanOrder) {
  struct Case {
    const char* name;
    std::vector<DockerTarget> planned;
    UserError expected;
  };
  const Case cases[] = {
      {"tag removed, id kept by another tag",
       {target(DockerResourceKind::Image, "aaaaaaaaaaaa", "app:2.0")},
       {codes::kDockerIdReused, "Docker 镜像 ID aaaaaaaaaaaa 已被其他资源占用，请重新扫描",
        {{"kind", "镜像"}, {"id", "aaaaaaaaaaaa"}}}},
      {"container gone",
       {target(DockerResourceKind::Container, "dddddddddddd", "worker")},
       {codes::kDockerResourceGone, "Docker 容器 worker 已不存在，请重新扫描", {{"kind", "容器"}, {"name", "worker"}}}},
      {"same id under another kind is gone",
       {target(DockerResourceKind::Container, "aaaaaaaaaaaa", "app:1.0")},
       {codes::kDockerResourceGone, "Docker 容器 app:1.0 已不存在，请重新扫描", {{"kind", "容器"}, {"name", "app:1.0"}}}},
      {"container started after planning",
       {target(DockerResourceKind::Volume, "data", "data"), target(DockerResourceKind::Container, "cccccccccccc", "web", true)},
       {codes::kDockerReferencedChanged, "Docker 容器 web 引用状态已变化，请重新扫描", {{"kind", "容器"}, {"name", "web"}}}},
      {"volume gone before a later failure",
       {target(DockerResourceKind::Volume, "logs", "logs"), target(DockerResourceKind::Container, "x", "y")},
       {codes::kDockerResourceGone, "Docker 卷 logs 已不存在，请重新扫描", {{"kind", "卷"}, {"name", "logs"}}}},
  };
  const auto inv = inventory();
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the case name to any failure inside the loop, so it is clear which
    // case broke.
    SCOPED_TRACE(c.name);
    auto checked = recheck_docker_targets(c.planned, inv);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.expected);
  }
}

// The target is changed only in size and releasable flag, and it still passes.
TEST(RecheckDockerTargets, SizesAndReleasableAreNotCompared) {
  DockerTarget planned = target(DockerResourceKind::Container, "cccccccccccc", "web");
  planned.size_bytes = 123456;
  planned.releasable = false;
  EXPECT_TRUE(recheck_docker_targets({planned}, inventory()));
}

// The cases are an exact match, which passes; a different path with the same name and id, which is
// gone; id and name both changed, which reports the id because it is checked first; and only the
// name changed. Every error names the planned "Foo".
TEST(RecheckApp, FirstDifferenceNamesThePlannedApp) {
  const AppIdentity planned{"/Applications/Foo.app", "Foo", "com.example.foo"};
  const std::pair<std::vector<AppIdentity>, std::optional<UserError>> cases[] = {
      {{planned}, std::nullopt},
      {{{"/Applications/Bar.app", "Foo", "com.example.foo"}},
       user_error_with_param(codes::kAppGone, "应用 Foo 已不存在，请重新扫描", "app", "Foo")},
      {{{"/Applications/Foo.app", "Foo2", "com.other"}},
       user_error_with_param(codes::kAppBundleIdChanged, "应用 Foo 的 bundle ID 已变化，请重新扫描", "app", "Foo")},
      {{{"/Applications/Foo.app", "Foo2", "com.example.foo"}},
       user_error_with_param(codes::kAppNameChanged, "应用 Foo 的名称已变化，请重新扫描", "app", "Foo")},
  };
  for (const auto& [live, expected] : cases) {
    auto checked = recheck_app(planned, live);
    if (expected) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *expected);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

TEST(ProbeResiduePaths, ExistenceWithoutFollowingAFinalLinkAndCanonicalForm) {
  tidora::testing::TempDir dir;
  // The temp dir is canonicalized first because it may itself sit behind a link; without this, the
  // expected canonical strings would not equal the paths built from it.
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(real / "Caches/com.example.foo");
  // A link to a target that is never created, so it exists as a link while canonical fails on it.
  std::filesystem::create_symlink(real / "missing", real / "dangling");
  std::filesystem::create_symlink(real / "Caches", real / "link");
  const std::vector<std::string> paths = {(real / "Caches/com.example.foo").string(), (real / "dangling").string(),
                                          (real / "gone").string(), (real / "link/com.example.foo").string()};
  const auto probes = probe_residue_paths(paths);
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_TRUE(probes[0].exists);
  EXPECT_EQ(probes[0].canonical, paths[0]);
  // canonical fails for the dangling link, so the path is kept unchanged.
  EXPECT_TRUE(probes[1].exists);  // the link itself is there
  EXPECT_EQ(probes[1].canonical, paths[1]);
  EXPECT_FALSE(probes[2].exists);
  EXPECT_EQ(probes[2].canonical, paths[2]);
  EXPECT_TRUE(probes[3].exists);
  // A leftover recorded at this path would therefore fail the canonical comparison in
  // recheck_uninstall_targets with kResiduePathChanged.
  EXPECT_EQ(probes[3].canonical, paths[0]);  // recorded through a link: not canonical
}

}  // namespace
}  // namespace tidora

#include "engine/docker/docker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "core/json.h"
#include "engine/operation/snapshot_registry.h"
#include "platform/child_runner.h"
#include "support/fake_docker.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::read_file;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNow = 1'700'000'000'000;
const std::string kFakes = std::string(TIDORA_SOURCE_DIR) + "/tests/fakes";

const std::string kProbe = "info --format {{.ServerVersion}}";
const std::string kImages = "images -a --no-trunc --format {{.ID}}|{{.Repository}}|{{.Tag}}|{{.Size}}|{{.CreatedAt}}|{{.Digest}}";
const std::string kRefs = "ps -a --format {{.Image}}";
const std::string kContainers =
    "ps -a --size --format {{.ID}}|{{.Names}}|{{.Image}}|{{.Status}}|{{.State}}|{{.Size}}|{{.CreatedAt}}";
const std::string kVolumes = "volume ls --format {{.Name}}|{{.Driver}}";
const std::string kMounts = "ps -a --format {{.Mounts}}";
const std::string kBuilder = "builder du";

// The fake docker of tests/fakes, reachable only through our PATH (for the probe) and the
// child's PATH; the tool folders are emptied so that no installed client can answer.
class FakeDocker : public testing::FakeDocker {
 public:
  DockerTool tool() const { return DockerTool{nullptr, std::vector<std::string>{}}; }
};

SnapshotRegistry counting_registry() {
  auto counter = std::make_shared<int>(0);
  return SnapshotRegistry([] { return kNow; },
                          [counter](std::span<unsigned char> out) {
                            std::memset(out.data(), 0x11 * (*counter)++, out.size());
                            return true;
                          });
}

// Draw n of counting_registry fills every byte with 0x11 * n.
std::string drawn_id(int n) { return std::string(64, "0123456789ab"[n]); }

TEST(DockerSize, ParsesDockerSizeTexts) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"15.3kB", 15667},      {"512MiB", 536870912},   {"N/A", 0},         {"3PB", 3},
      {"1.5GB", 1610612736},  {"100B", 100},           {"0B", 0},          {"", 0},
      {" 2 gb ", 2147483648}, {"1.2.3MB", 0},          {".5KB", 512},      {"7", 7},
      {"1TiB", 1099511627776}, {"99999999999TB", kMax}, {"12.3kB (virtual 1GB)", 12},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_docker_size(text), bytes) << text;
}

TEST(DockerRunner, ChildPathPutsTheToolFoldersFirstAndNeverEndsInAnEmptyEntry) {
  // A runner that records the command and answers without starting anything.
  struct Recorder : ChildRunner {
    ChildCommand seen;
    IoResult<ChildOutput> run(const ChildCommand& command) override {
      seen = command;
      ChildOutput out;
      out.exit_code = 0;
      out.out = "ok\xff\n";
      return out;
    }
  } recorder;
  ScopedEnv home("HOME", "/home/ta");
  const std::string folders =
      "/opt/homebrew/bin:/usr/local/bin:/home/ta/.docker/bin:/Applications/Docker.app/Contents/Resources/bin";
  struct Case {
    std::optional<std::string> path;
    std::string child_path;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", folders + ":/usr/bin:/bin"},
      {"/a::/b", folders + ":/a::/b"},  // a set PATH is passed on exactly
      {std::nullopt, folders},          // no trailing ":" (the current folder)
      {"", folders},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto out = run_docker({"version"}, DockerTool{&recorder, std::nullopt});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "ok\xEF\xBF\xBD\n");  // invalid UTF-8 replaced, not trimmed
    EXPECT_EQ(recorder.seen.program, "docker");
    EXPECT_EQ(recorder.seen.args, std::vector<std::string>{"version"});
    EXPECT_EQ(env_entry(recorder.seen.env, "PATH"), c.child_path);
    EXPECT_EQ(env_entry(recorder.seen.env, "HOME"), "/home/ta");  // the rest is inherited
  }
  EXPECT_EQ(docker_child_path({}, "/x"), "/x");
}

TEST(DockerRunner, FailuresCarryDockersTrimmedStandardError) {
  FakeDocker fake;
  fake.answer("volume rm", "ignored output", "  Error response from daemon: remove v: volume is in use\n\n", 1);
  auto failed = run_docker({"volume", "rm", "-f", "v"}, fake.tool());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, codes::kDockerCliFailed);
  EXPECT_EQ(failed.error().message, "Error response from daemon: remove v: volume is in use");
  EXPECT_EQ(failed.error().params, (ErrorParams{{"reason", failed.error().message}}));

  // Bytes that are not UTF-8 are replaced, in the error as in the output.
  fake.answer("image rm", "", "bad \xff name\n", 1);
  EXPECT_EQ(run_docker({"image", "rm", "-f", "x"}, fake.tool()).error().message, "bad \xEF\xBF\xBD name");
  fake.answer("images", "a\xc3|b\n");
  EXPECT_EQ(run_docker({"images"}, fake.tool()).value(), "a\xEF\xBF\xBD|b\n");

  // Nothing named docker on the child's PATH: a start failure.
  ScopedEnv empty_path("PATH", "/nonexistent");
  auto missing = run_docker({"info"}, fake.tool());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, codes::kDockerCliFailed);
  EXPECT_EQ(missing.error().message, "启动 docker 失败: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().param("reason"), "No such file or directory (os error 2)");
}

TEST(DockerInventory, DaemonProbeNeedsDockerOnOurOwnPathAndAServerVersion) {
  FakeDocker fake;
  fake.answer(kProbe, "24.0.7\n");
  {
    // Reachable through the tool folders, but not on our PATH: not running, nothing is run.
    TempDir empty;
    ScopedEnv path("PATH", empty.str());
    EXPECT_FALSE(docker_daemon_running(DockerTool{nullptr, std::vector<std::string>{kFakes}}));
    EXPECT_TRUE(fake.calls().empty());
  }
  EXPECT_TRUE(docker_daemon_running(fake.tool()));
  fake.answer(kProbe, " \n");
  EXPECT_FALSE(docker_daemon_running(fake.tool()));
}

TEST(DockerInventory, StoppedDaemonRunsOnlyTheProbe) {
  FakeDocker fake;
  fake.answer(kProbe, "", "Cannot connect to the Docker daemon\n", 1);
  for (const auto& [key, out] : {std::pair{kImages, "x|a|b|1B|c|d\n"}, std::pair{kBuilder, "Total: 1GB\n"}}) {
    fake.answer(key, out);
  }
  const auto inventory = collect_docker_inventory(fake.tool());
  EXPECT_EQ(inventory, DockerInventory{});
  EXPECT_EQ(fake.calls(), std::vector<std::string>{kProbe});
}

TEST(DockerInventory, StepsRunInOrderAndAFailedListingSkipsItsFollower) {
  FakeDocker fake;
  fake.answer(kProbe, "24.0.7\n");
  fake.answer(kImages, "", "boom", 1);
  fake.answer(kContainers, "0123456789abcdef|web|nginx:latest|Exited (0)|exited|5MB (virtual 9MB)|2024\n");
  fake.answer(kVolumes, "", "boom", 1);
  fake.answer(kBuilder, "Reclaimable: 1.2GB\nTotal: 2GB\n");
  const auto inventory = collect_docker_inventory(fake.tool());
  // No image references after the images failed, no mounts after the volumes failed.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{kProbe, kImages, kContainers, kVolumes, kBuilder}));
  EXPECT_TRUE(inventory.daemon_running);
  EXPECT_TRUE(inventory.images.empty());
  EXPECT_TRUE(inventory.volumes.empty());
  ASSERT_EQ(inventory.containers.size(), 1u);
  EXPECT_EQ(inventory.containers[0].id, "0123456789ab");
  EXPECT_EQ(inventory.builder, (DockerBuilderUsage{2147483648, 1288490188}));
  EXPECT_EQ(inventory.reclaimable_bytes, 1288490188u + 5242880u);

  // With every step answering, all seven run in order (a failing reference listing is fine).
  fake.answer(kImages, "sha256:aaaaaaaaaaaa1111|web|1|1MB|2024|<none>\n");
  fake.answer(kVolumes, "data|local\n");
  fake.answer(kMounts, "data\n");
  const auto before = fake.calls().size();
  const auto full = collect_docker_inventory(fake.tool());
  const auto calls = fake.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{kProbe, kImages, kRefs, kContainers, kVolumes, kMounts, kBuilder}));
  ASSERT_EQ(full.images.size(), 1u);
  EXPECT_FALSE(full.images[0].in_use);
  ASSERT_EQ(full.volumes.size(), 1u);
  EXPECT_TRUE(full.volumes[0].in_use);
}

// A listing that exercises the in-use rules, the size parsing and the totals.
DockerListings sample_listings() {
  DockerListings l;
  l.images =
      "sha256:sha256:aaaaaaaaaaaa1111111111|nginx|latest|187MB|2024-01-02 10:00:00 +0000 UTC|sha256:d1\n"
      "sha256:bbbbbbbbbbbb2222222222|<none>|<none>|15.3kB|2024-01-03|<none>\n"
      "cccccccccccc3333333333|redis|7|512MiB|2024-01-04|<none>\n"
      "dddddddddddd4444444444|alpine|3.19|N/A|2024-01-05|<none>\n"
      "eeeeeeeeeeee5555555555|<none>|<none>|1kB|2024-01-06|<none>\n"
      "too|few|fields\n";
  // By repo:tag, by the dangling image's short id, by redis's full id; "alpine" without its tag
  // does not count.
  l.image_refs = "nginx:latest\nbbbbbbbbbbbb\n  cccccccccccc3333333333 \nalpine\n";
  l.containers =
      "0123456789abcdef|web|nginx:latest|Up 2 hours|running|12.3kB (virtual 187MB)|2024-02-01\n"
      "fedcba9876543210|old|alpine|Exited (0) 3 days ago|exited|5MB (virtual 9MB)|2024-02-02\n"
      "short|line\n";
  l.volumes = "pgdata|local\ncache|local\ndata|local\nsrv|local\n";
  // "pgdata" by name, "cache" as the last component of a path; "data" and "srv" only occur
  // inside longer items.
  l.mounts = "pgdata,/srv/cache\n\n ,/srv/data-old\n";
  l.builder = "ID\tRECLAIMABLE\tSIZE\nabc\ttrue\t1GB\nShared: 0B\nReclaimable: 1.2GB\nTotal: 2GB\n";
  return l;
}

TEST(DockerInventory, EnvelopeMatchesTheGoldenInventoryWithSelectionKeys) {
  auto registry = counting_registry();
  auto reply = docker_inventory_envelope(registry, docker_inventory_from_listings(sample_listings()));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // Random draw 0 is the snapshot id, draws 1.. the keys in target order.
  std::string golden = R"({"snapshot_id":"K0","expires_at_ms":1700000600000,"value":{"daemon_running":true,)"
      R"("images":[)"
      R"({"id":"aaaaaaaaaaaa","repository":"nginx","tag":"latest","size_bytes":196083712,)"
      R"("created":"2024-01-02 10:00:00 +0000 UTC","dangling":false,"in_use":true,"selection_key":"K1"},)"
      R"({"id":"bbbbbbbbbbbb","repository":"<none>","tag":"<none>","size_bytes":15667,)"
      R"("created":"2024-01-03","dangling":true,"in_use":true,"selection_key":"K2"},)"
      R"({"id":"cccccccccccc","repository":"redis","tag":"7","size_bytes":536870912,)"
      R"("created":"2024-01-04","dangling":false,"in_use":true,"selection_key":"K3"},)"
      R"({"id":"dddddddddddd","repository":"alpine","tag":"3.19","size_bytes":0,)"
      R"("created":"2024-01-05","dangling":false,"in_use":false,"selection_key":"K4"},)"
      R"({"id":"eeeeeeeeeeee","repository":"<none>","tag":"<none>","size_bytes":1024,)"
      R"("created":"2024-01-06","dangling":true,"in_use":false,"selection_key":"K5"}],)"
      R"("containers":[)"
      R"({"id":"0123456789ab","name":"web","image":"nginx:latest","status":"Up 2 hours","running":true,)"
      R"("size_bytes":12595,"created":"2024-02-01","selection_key":"K6"},)"
      R"({"id":"fedcba987654","name":"old","image":"alpine","status":"Exited (0) 3 days ago","running":false,)"
      R"("size_bytes":5242880,"created":"2024-02-02","selection_key":"K7"}],)"
      R"("volumes":[)"
      R"({"name":"pgdata","driver":"local","size_bytes":0,"in_use":true,"selection_key":"K8"},)"
      R"({"name":"cache","driver":"local","size_bytes":0,"in_use":true,"selection_key":"K9"},)"
      R"({"name":"data","driver":"local","size_bytes":0,"in_use":false,"selection_key":"KA"},)"
      R"({"name":"srv","driver":"local","size_bytes":0,"in_use":false,"selection_key":"KB"}],)"
      R"("builder":{"total_bytes":2147483648,"reclaimable_bytes":1288490188},)"
      R"("reclaimable_bytes":1293749759}})";
  // 1293749759 = builder 1288490188 + dangling images 15667 + 1024 + stopped container 5242880.
  for (int i = 11; i >= 0; --i) {
    const std::string placeholder = std::string("K") + "0123456789AB"[i];
    for (auto at = golden.find(placeholder); at != std::string::npos; at = golden.find(placeholder)) {
      golden.replace(at, placeholder.size(), drawn_id(i));
    }
  }
  EXPECT_EQ(json_dump(*reply), golden);

  // The snapshot holds the same targets under the same keys.
  const auto* entry = registry.get_snapshot(drawn_id(0), SnapshotKind::Docker).value();
  const auto& stored = std::get<KeyedItems<DockerTarget>>(entry->payload);
  EXPECT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored.at(drawn_id(2)),
            (DockerTarget{DockerResourceKind::Image, "bbbbbbbbbbbb", "<none>:<none>", 15667, true, true}));
  EXPECT_EQ(stored.at(drawn_id(7)),
            (DockerTarget{DockerResourceKind::Container, "fedcba987654", "old", 5242880, false, true}));
  EXPECT_EQ(stored.at(drawn_id(10)), (DockerTarget{DockerResourceKind::Volume, "data", "data", 0, false, true}));
}

TEST(DockerInventory, StoppedDaemonStillRegistersAnEmptySnapshot) {
  auto registry = counting_registry();
  auto reply = docker_inventory_envelope(registry, DockerInventory{});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json_dump(*reply),
            R"({"snapshot_id":")" + drawn_id(0) +
                R"(","expires_at_ms":1700000600000,"value":{"daemon_running":false,"images":[],"containers":[],)"
                R"("volumes":[],"builder":{"total_bytes":0,"reclaimable_bytes":0},"reclaimable_bytes":0}})");
  EXPECT_TRUE(registry.get_snapshot(drawn_id(0), SnapshotKind::Docker).has_value());
}

TEST(DockerInventory, CommandReadsWithoutTheLockAndRefusesAPoisonedRegistry) {
  FakeDocker fake;
  fake.answer(kProbe, "", "down", 1);
  Guarded<SnapshotRegistry> registry(std::in_place, counting_registry());
  auto first = docker_inventory_reply(registry, fake.tool());
  ASSERT_TRUE(first.has_value());
  auto second = docker_inventory_reply(registry, fake.tool());
  ASSERT_TRUE(second.has_value());
  // The later registration replaces the earlier one.
  auto guard = registry.lock().value();
  EXPECT_FALSE(guard->get_snapshot((*first)["snapshot_id"].get<std::string>(), SnapshotKind::Docker).has_value());
  EXPECT_TRUE(guard->get_snapshot((*second)["snapshot_id"].get<std::string>(), SnapshotKind::Docker).has_value());
  { auto drop = std::move(guard); }

  registry.poison();
  auto poisoned = docker_inventory_reply(registry, fake.tool());
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), poisoned_lock_error());
}

TEST(DockerInventory, KeyHandBackCountsEveryKey) {
  std::deque<std::string> keys = {"k1"};
  EXPECT_EQ(take_docker_selection_key(keys, "Docker 镜像").value(), "k1");
  auto out = take_docker_selection_key(keys, "Docker 容器");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), user_error_with_param(codes::kDockerSelectionCountMismatch,
                                               "Docker 容器 选择 key 数量与快照不一致", "label", "Docker 容器"));
}

TEST(DockerInventory, ReclaimableTotalSaturatesAndCountsOnlyReleasableParts) {
  DockerImage dangling{.id = "a", .repository = "<none>", .tag = "<none>", .size_bytes = kMax - 1, .dangling = true};
  DockerImage tagged_unused{.id = "b", .repository = "r", .tag = "t", .size_bytes = 100};
  DockerContainer running{.id = "c", .running = true, .size_bytes = 7};
  const auto inventory = docker_reclaimable_totals(true, {dangling, tagged_unused}, {running}, {}, 0, 0);
  EXPECT_EQ(inventory.reclaimable_bytes, kMax - 1);
  EXPECT_EQ(docker_reclaimable_totals(true, {dangling}, {}, {}, 9, 5).reclaimable_bytes, kMax);
  EXPECT_EQ(docker_reclaimable_totals(false, {tagged_unused}, {running}, {}, 9, 5).reclaimable_bytes, 5u);
}

DockerTarget image_target(std::string id, std::string name) {
  return DockerTarget{DockerResourceKind::Image, std::move(id), std::move(name), 0, false, false};
}

TEST(DockerRemoval, EachActionRunsItsOwnCommand) {
  FakeDocker fake;
  for (const char* key : {"image rm", "rm", "volume rm"}) fake.answer(key, "done\n");
  struct Case {
    DockerAction action;
    DockerTarget target;
    std::string call;
  };
  const Case cases[] = {
      {DockerAction::RemoveImage, image_target("aaaaaaaaaaaa", "nginx:latest"), "image rm -f nginx:latest"},
      {DockerAction::RemoveImage, image_target("aaaaaaaaaaaa", "localhost:5000/team/app:1.2"),
       "image rm -f localhost:5000/team/app:1.2"},
      // Rows without a real repository and tag go by id.
      {DockerAction::RemoveImage, image_target("bbbbbbbbbbbb", "<none>:<none>"), "image rm -f bbbbbbbbbbbb"},
      {DockerAction::RemoveImage, image_target("cccccccccccc", "nginx:<none>"), "image rm -f cccccccccccc"},
      {DockerAction::RemoveImage, image_target("dddddddddddd", "<none>:v1"), "image rm -f dddddddddddd"},
      {DockerAction::RemoveContainer, {DockerResourceKind::Container, "0123456789ab", "web", 0, false, true},
       "rm -f 0123456789ab"},
      {DockerAction::RemoveVolume, {DockerResourceKind::Volume, "pgdata", "pgdata", 0, false, true},
       "volume rm -f pgdata"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_TRUE(remove_docker_resource(c.action, c.target, fake.tool()).has_value()) << c.call;
    expected.push_back(c.call);
  }
  EXPECT_EQ(fake.calls(), expected);

  // A refusal is docker's own trimmed standard error.
  fake.answer("rm", "", "Error response from daemon: No such container: 0123456789ab\n", 1);
  auto refused = remove_docker_resource(DockerAction::RemoveContainer, cases[5].target, fake.tool());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), user_error_with_param(codes::kDockerCliFailed,
                                                   "Error response from daemon: No such container: 0123456789ab",
                                                   "reason", "Error response from daemon: No such container: 0123456789ab"));
}

TEST(DockerRemoval, PruneTakesNoTargetAndReturnsItsOutputUntrimmed) {
  FakeDocker fake;
  auto refused = remove_docker_resource(DockerAction::Prune, image_target("a", "b:c"), fake.tool());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), user_error_new(codes::kDockerPruneRejectsTarget, "Docker prune 不接受资源目标"));
  EXPECT_TRUE(fake.calls().empty());

  fake.answer("system prune", "Deleted Images:\n\nTotal reclaimed space: 1.2GB\n");
  EXPECT_EQ(docker_system_prune(fake.tool()).value(), "Deleted Images:\n\nTotal reclaimed space: 1.2GB\n");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"system prune -f --volumes"});

  fake.answer("system prune", "", "  prune failed \n", 1);
  EXPECT_EQ(docker_system_prune(fake.tool()).error().message, "prune failed");
}

TEST(DockerRemoval, RemovingOneTagOfATwoTagImageKeepsTheOtherTag) {
  FakeDocker fake;
  fake.answer(kProbe, "24.0.7\n");
  fake.state("images",
             "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n"
             "sha256:aaaaaaaaaaaa1111|web|2|10MB|2024-01-01|<none>\n"
             "sha256:bbbbbbbbbbbb2222|<none>|<none>|1MB|2024-01-02|<none>\n");
  const auto targets = docker_targets_from_inventory(collect_docker_inventory(fake.tool()));
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].name, "web:1");
  ASSERT_TRUE(remove_docker_resource(DockerAction::RemoveImage, targets[0], fake.tool()).has_value());
  ASSERT_TRUE(remove_docker_resource(DockerAction::RemoveImage, targets[2], fake.tool()).has_value());

  const auto after = collect_docker_inventory(fake.tool());
  ASSERT_EQ(after.images.size(), 1u);
  EXPECT_EQ(after.images[0].id, "aaaaaaaaaaaa");
  EXPECT_EQ(after.images[0].repository + ":" + after.images[0].tag, "web:2");
}

TEST(DockerRemoval, SortIsStableByKindIdAndNameBytewise) {
  auto t = [](DockerResourceKind kind, std::string id, std::string name, std::uint64_t tag) {
    return DockerTarget{kind, std::move(id), std::move(name), tag, false, false};
  };
  using K = DockerResourceKind;
  std::vector<DockerTarget> targets = {
      t(K::Volume, "a", "a", 0),       t(K::Container, "b", "x", 1),  t(K::Image, "\xc3\xa9", "n", 2),
      t(K::Image, "z", "n", 3),        t(K::Image, "Z", "n", 4),      t(K::Image, "zz", "n", 5),
      t(K::Container, "b", "w", 6),    t(K::Container, "b", "w", 7),  t(K::Container, "b", "w", 8),
  };
  sort_docker_targets(targets);
  std::vector<std::uint64_t> order;
  for (const auto& target : targets) order.push_back(target.size_bytes);
  // "Z" < "z" < "zz" (prefix first) < "é" (byte 0xc3); equal keys keep their order.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 3, 5, 2, 6, 7, 8, 1, 0}));
}

}  // namespace
}  // namespace tidora

/*
 * Exercises the operation executor against fakes. Docker removals and prunes run against a
 * scripted fake docker client, and its recorded calls show what was removed. App quits and
 * uninstalls run against temporary bundles, with recorders in place of quitting and the Trash.
 * Process terminations use a fixed lookup and a counting terminator. The tests pin the executor's
 * order: every target is re-checked before any is changed, a per-target failure after that is
 * reported as data while the rest go on, and execute_and_record writes one history row per call.
 */
#include "engine/operation/operation_executor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "engine/operation/operation_recheck.h"
#include "engine/apps/residue_scan.h"
#include "support/fake_docker.h"
#include "support/counting_sink.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

// The fake docker client of tests/fakes, reachable only through our own PATH.
struct FakeDockerDaemon : testing::FakeDocker {
  // Gives the version query a normal answer, so the executor's daemon check sees Docker running;
  // the refusal test below makes the same query fail instead.
  void running() { answer("info --format {{.ServerVersion}}", "24.0.7\n"); }
  // Keeps the recorded calls that contain " rm" or begin with "rm", so "image rm web:2" and a bare
  // "rm ..." both count as removals while listings and prunes do not.
  std::vector<std::string> removals() const {
    std::vector<std::string> out;
    for (const auto& line : calls()) {
      if (line.find(" rm") != std::string::npos || line.rfind("rm", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Builds the tool with a null first field and no extra arguments.
  DockerTool tool() const { return DockerTool{nullptr, std::vector<std::string>{}}; }
};

// Free space that grows by `gain` between the reading before and the one after.
std::function<std::optional<VolumeStats>()> volume_gaining(std::uint64_t gain) {
  // The counter is shared, so every copy of the returned function advances the same reading count.
  // The first reading gives 10 GiB in the second field out of 100 GiB, and every later one gives
  // 10 GiB plus gain: with a gain of 5 MiB the readings are 10 GiB, then 10 GiB + 5 MiB.
  auto calls = std::make_shared<int>(0);
  return [calls, gain]() -> std::optional<VolumeStats> {
    const std::uint64_t base = 10ull << 30;
    return VolumeStats{100ull << 30, (*calls)++ == 0 ? base : base + gain};
  };
}

DockerTarget image_target(std::string id, std::string name) {
  // The trailing number and two flags stay at 0, false, false; only kind, id and name matter to
  // these tests.
  return {DockerResourceKind::Image, std::move(id), std::move(name), 0, false, false};
}

TEST(ExecuteDockerRemoval, RemovesOneTagOfASharedImageAndMeasuresTheGain) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // Two runs. A 3 MiB rise in free space is expected to give no reclaimed figure, and a 5 MiB rise
  // to give exactly 5 MiB, so the executor reports the measured gain only above a size lying
  // between the two.
  for (const auto& [gain, reclaimed] :
       {std::pair{3 * kMiB, std::optional<std::uint64_t>{}}, std::pair{5 * kMiB, std::optional<std::uint64_t>{5 * kMiB}}}) {
    FakeDockerDaemon fake;
    fake.running();
    // Two rows share one image id under tags 1 and 2. The single expected call "image rm web:2"
    // shows the planned tag is removed by its name, not the image by its id.
    fake.state("images",
               "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n"
               "sha256:aaaaaaaaaaaa1111|web|2|10MB|2024-01-01|<none>\n");
    ExecutorEnv env{fake.tool(), volume_gaining(gain)};
    // Planned from the second tag: its row follows the first tag's row of the same id.
    auto result = execute_docker_removal(DockerAction::RemoveImage, {image_target("aaaaaaaaaaaa", "web:2")}, env);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (DockerResult{"删除镜像", {"web:2"}, {}, "", reclaimed}));
    EXPECT_EQ(fake.removals(), std::vector<std::string>{"image rm web:2"});
  }
}

TEST(ExecuteDockerRemoval, AFailedRemovalIsDataAndTheOthersGoOn) {
  FakeDockerDaemon fake;
  fake.running();
  // Listed through a canned answer, so that removal falls through to the failing answer.
  fake.answer("ps", "aaaaaaaaaaaa|old|x|Exited (0)|exited|1MB|2024\nbbbbbbbbbbbb|older|x|Exited (0)|exited|1MB|2024\n");
  // Every rm call exits with status 1 and this stderr text. The expected failure message lacks the
  // trailing newline, so the executor trims it.
  fake.answer("rm", "", "Error response from daemon: removal in progress\n", 1);
  ExecutorEnv env{fake.tool(), volume_gaining(0)};
  const std::vector<DockerTarget> targets = {
      {DockerResourceKind::Container, "aaaaaaaaaaaa", "old", 0, false, true},
      {DockerResourceKind::Container, "bbbbbbbbbbbb", "older", 0, false, true},
  };
  auto result = execute_docker_removal(DockerAction::RemoveContainer, targets, env);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->succeeded.empty());
  EXPECT_EQ(result->failed, (std::vector<std::pair<std::string, std::string>>{
                                {"old", "Error response from daemon: removal in progress"},
                                {"older", "Error response from daemon: removal in progress"}}));
  // Two removal calls: the first failure did not stop the attempt on the second target.
  EXPECT_EQ(fake.removals().size(), 2u);
}

TEST(ExecuteDockerRemoval, ADaemonThatStopsAnsweringIsWaitedForOnce) {
  FakeDockerDaemon fake;
  fake.running();
  fake.answer("ps", "aaaaaaaaaaaa|old|x|Exited (0)|exited|1MB|2024\nbbbbbbbbbbbb|older|x|Exited (0)|exited|1MB|2024\n");
  fake.answer("rm", "");
  // The rm call never returns, so the first removal runs into removal_limit.
  fake.hang("rm");
  ExecutorEnv env{fake.tool(), volume_gaining(0)};
  // Long enough for the fake to start on a busy machine; the hung call waits it out.
  env.docker.removal_limit = std::chrono::milliseconds(3000);
  const std::vector<DockerTarget> targets = {
      {DockerResourceKind::Container, "aaaaaaaaaaaa", "old", 0, false, true},
      {DockerResourceKind::Container, "bbbbbbbbbbbb", "older", 0, false, true},
  };
  auto result = execute_docker_removal(DockerAction::RemoveContainer, targets, env);
  ASSERT_TRUE(result) << result.error().message;
  const std::string told = "Docker 未响应：3 秒内没有应答，请检查 Docker 后重试";
  // Both targets carry the not-answering message, yet only one rm call was made. After one timeout
  // the remaining targets are failed without calling the daemon again.
  EXPECT_EQ(result->failed, (std::vector<std::pair<std::string, std::string>>{{"old", told}, {"older", told}}));
  EXPECT_EQ(fake.removals().size(), 1u);

  // Hung already at the re-check: the operation is refused with that error, nothing removed.
  fake.hang("ps");
  env.docker.listing_limit = std::chrono::milliseconds(3000);
  auto refused = execute_docker_removal(DockerAction::RemoveContainer, targets, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::kDockerNotAnswering);
  EXPECT_EQ(fake.removals().size(), 1u);
}

TEST(ExecuteDockerRemoval, RefusalsBeforeAnythingIsRemoved) {
  {
    FakeDockerDaemon fake;
    // The version query fails, so the call is refused as Docker not running. No volume reader is
    // given, and none is needed because nothing gets removed.
    fake.answer("info --format {{.ServerVersion}}", "", "Cannot connect to the Docker daemon\n", 1);
    auto result = execute_docker_removal(DockerAction::RemoveImage, {image_target("a", "b:c")}, {fake.tool(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), user_error_new(codes::kDockerNotRunning, "Docker 未运行，无法执行操作，请先启动 Docker"));
  }
  {
    FakeDockerDaemon fake;
    fake.running();
    fake.state("images", "");
    // An empty target list is refused even when the daemon is running.
    auto result = execute_docker_removal(DockerAction::RemoveImage, {}, {fake.tool(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), user_error_new(codes::kNoDockerTargets, "没有可删除的 Docker 资源"));
  }
  {
    // The second target is gone: the first is not removed either.
    FakeDockerDaemon fake;
    fake.running();
    fake.state("images", "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n");
    // Only web:1's image is listed, and db:1's id is absent. The re-check of all targets fails
    // before the first target, which is still present, is removed.
    auto result = execute_docker_removal(
        DockerAction::RemoveImage, {image_target("aaaaaaaaaaaa", "web:1"), image_target("cccccccccccc", "db:1")},
        {fake.tool(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, codes::kDockerResourceGone);
    EXPECT_TRUE(fake.removals().empty());
  }
}


using testing::CountingSink;

namespace fs = std::filesystem;

// An application bundle with a real Info.plist naming it.
std::string make_app(const fs::path& dir, const std::string& name, const std::string& bundle_id) {
  // Writes only CFBundleName and CFBundleIdentifier. The re-checks compare the plan's name and id
  // with these, as the "Other" name cases below show.
  const fs::path bundle = dir / (name + ".app");
  write_file(bundle / "Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
             "<key>CFBundleName</key><string>" + name + "</string>"
             "<key>CFBundleIdentifier</key><string>" + bundle_id + "</string></dict></plist>");
  return bundle.string();
}

AppTerminationEntry quit_entry(const std::string& bundle, const std::string& name, const std::string& id) {
  // The process list is left empty. quit_app is called with the bundle path, as QuitRecorder
  // records.
  return AppTerminationEntry{bundle, id, name, {}};
}

// Records which bundles were asked to quit; refuses those listed.
struct QuitRecorder {
  // Shared, so the record survives the copies of the function handed to the executor. refuse, by
  // contrast, is copied into the lambda when fn() is called, so it must be set before fn().
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> refuse;
  std::function<Status(const std::string&)> fn() const {
    return [asked = asked, refuse = refuse](const std::string& bundle) -> Status {
      asked->push_back(bundle);
      if (std::ranges::find(refuse, bundle) != refuse.end()) {
        // kMoveToTrashFailed serves only as a recognisable code; the tests check that it comes
        // back as that app's quit_error.
        return std::unexpected(user_error_with_param(codes::kMoveToTrashFailed, "Operation not permitted", "reason",
                                                     "Operation not permitted"));
      }
      return {};
    };
  }
};

// Records every move to the Trash instead of moving anything.
struct TrashRecorder {
  std::shared_ptr<std::vector<std::string>> moved = std::make_shared<std::vector<std::string>>();
  std::function<UninstallResult(const TrashTarget&, const std::vector<TrashSource>&)> fn() const {
    return [moved = moved](const TrashTarget& app, const std::vector<TrashSource>& residues) {
      // Every path is reported moved, bundle first. moved_count is the bundle plus its residues,
      // so two residues give 3.
      UninstallResult result{app.name, app.bundle_id, std::nullopt, 0, 0, 0, {}, std::nullopt};
      moved->push_back(app.bundle_path);
      result.details.push_back({app.bundle_path, true, std::nullopt, 0});
      for (const auto& residue : residues) {
        moved->push_back(residue.path);
        result.details.push_back({residue.path, true, std::nullopt, 0});
      }
      result.moved_count = result.details.size();
      return result;
    };
  }
};

TEST(GracefulQuit, EveryAppIsRecheckedBeforeAnyIsAskedAndRefusalsAreData) {
  TempDir dir;
  const std::string a = make_app(dir.path(), "Alpha", "com.example.alpha");
  const std::string b = make_app(dir.path(), "Beta", "com.example.beta");
  const AppGracefulQuitPlan plan{{quit_entry(a, "Alpha", "com.example.alpha"), quit_entry(b, "Beta", "com.example.beta")}};

  {
    // The first app refuses: the second is still asked; only the first carries a quit error.
    QuitRecorder quits;
    // Alpha is refused, yet Beta is still asked, and the asked order a, b follows plan order.
    quits.refuse = {a};
    ExecutorEnv env;
    env.quit_app = quits.fn();
    auto result = execute_plan_async(plan, env);
    ASSERT_TRUE(result) << result.error().message;
    const auto& apps = std::get<std::vector<QuitResult>>(*result);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].app_name, "Alpha");
    ASSERT_TRUE(apps[0].quit_error);
    EXPECT_EQ(apps[0].quit_error->code, codes::kMoveToTrashFailed);
    EXPECT_EQ(apps[1], (QuitResult{"Beta", "com.example.beta", std::nullopt}));
    EXPECT_EQ(*quits.asked, (std::vector<std::string>{a, b}));
  }
  {
    // The second bundle is deleted after planning: nobody is asked.
    fs::remove_all(b);
    QuitRecorder quits;
    ExecutorEnv env;
    env.quit_app = quits.fn();
    auto result = execute_plan_async(plan, env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              user_error_with_param(codes::kAppGone, "应用 Beta 已不存在，请重新扫描", "app", "Beta"));
    EXPECT_TRUE(quits.asked->empty());
  }
  {
    // An empty plan is refused even with a default env that has no quit function.
    auto result = execute_plan_async(AppGracefulQuitPlan{}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), user_error_new(codes::kNoQuittableAppTargets, "没有可退出的应用目标"));
  }
}

// A home with a Library, its canonical path, and an application with leftovers in it.
struct UninstallFixture {
  TempDir tmp;
  // Canonicalised because the temporary directory may be reached through a symbolic link, and the
  // re-check rejects non-canonical residue paths (see the link case). Member order matters: tmp,
  // home and HOME come before the bundle and leftover paths that derive from home.
  fs::path home = fs::canonical(tmp.path());
  ScopedEnv home_env{"HOME", home.string()};
  std::string bundle = make_app(home / "Applications", "Gamma", "com.example.gamma");
  std::string support = (home / "Library/Application Support/com.example.gamma").string();
  std::string caches = (home / "Library/Caches/com.example.gamma").string();
  QuitRecorder quits;
  TrashRecorder trash;

  // Each leftover directory gets one file, so it exists when it is re-checked.
  UninstallFixture() {
    write_file(fs::path(support) / "data", "x");
    write_file(fs::path(caches) / "blob", "y");
  }
  // Each residue is tied to "app-1", the entry's own key, with category "caches" and size 1;
  // quit_running decides whether the app is asked to quit first.
  UninstallPlan plan(std::vector<std::string> residues, bool quit_running = false) const {
    UninstallEntry entry{"app-1", InstalledAppEntry{bundle, "Gamma", "com.example.gamma", 0, false}, {}};
    for (auto& path : residues) entry.residues.push_back({"app-1", std::move(path), "caches", 1});
    return UninstallPlan{{std::move(entry)}, quit_running};
  }
  // Builds the functions from the recorders at call time, so quits.refuse must be set before env()
  // is called.
  ExecutorEnv env() const {
    ExecutorEnv e;
    e.quit_app = quits.fn();
    e.trash = trash.fn();
    return e;
  }
};

TEST(Uninstall, AFailedQuitStillMovesTheBundleAndItsLeftovers) {
  UninstallFixture f;
  f.quits.refuse = {f.bundle};
  // The quit is refused for the bundle, yet the bundle and both leftovers are still moved, in plan
  // order, giving 3.
  auto result = execute_plan_async(f.plan({f.support, f.caches}, true), f.env());
  ASSERT_TRUE(result) << result.error().message;
  const auto& apps = std::get<std::vector<UninstallResult>>(*result);
  ASSERT_EQ(apps.size(), 1u);
  ASSERT_TRUE(apps[0].quit_error);
  EXPECT_EQ(apps[0].moved_count, 3u);
  EXPECT_EQ(*f.quits.asked, std::vector<std::string>{f.bundle});
  EXPECT_EQ(*f.trash.moved, (std::vector<std::string>{f.bundle, f.support, f.caches}));
}

TEST(Uninstall, NothingIsQuitWithoutTheFlag) {
  UninstallFixture f;
  // quit_running defaults to false, so quit_app is never called and quit_error stays empty.
  auto result = execute_plan_async(f.plan({f.support}), f.env());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(std::get<std::vector<UninstallResult>>(*result)[0].quit_error);
  EXPECT_TRUE(f.quits.asked->empty());
}

TEST(Uninstall, LeftoverRechecksFailBeforeAnythingIsQuitOrMoved) {
  UninstallFixture f;
  // A link to the leftover, recorded as if it were the leftover itself.
  const std::string link = (f.home / "Library/Caches/gamma-link").string();
  // A directory symlink under Library/Caches points at the support directory. Recording it as a
  // residue path must be caught as a changed path, even though it resolves to a real leftover.
  fs::create_directory_symlink(f.support, link);
  struct Case {
    std::string name;
    std::function<UninstallPlan()> plan;
    UserError expected;
  };
  // Each case must fail before any quit or move. The deletion case removes caches for good, so the
  // later cases avoid that path.
  const std::vector<Case> cases = {
      {"deleted after the scan",
       [&] {
         fs::remove_all(f.caches);
         return f.plan({f.support, f.caches}, true);
       },
       residue_error(codes::kResidueGone, "已不存在", f.caches)},
      {"recorded under a non-canonical path", [&] { return f.plan({f.support, link}, true); },
       residue_error(codes::kResiduePathChanged, "路径已变化", link)},
      {"listed twice", [&] { return f.plan({f.support, f.support}, true); },
       residue_error(codes::kResiduePathDuplicated, "", f.support)},
      {"belongs to another app",
       [&] {
         auto plan = f.plan({f.support}, true);
         // The residue is attributed to an app key other than its own entry's.
         plan.apps[0].residues[0].app_key = "app-2";
         return plan;
       },
       residue_error(codes::kResidueNotInApp, "不属于该应用", f.support)},
      {"outside the Library", [&] { return f.plan({(f.home / "Documents").string()}, true); },
       user_error_with_param(codes::kResiduePathOutOfScope,
                             fmt::format("残留路径 {} 不在允许的清理范围内，已拒绝", (f.home / "Documents").string()),
                             "path", (f.home / "Documents").string())},
      {"bundle gone",
       [&] {
         auto plan = f.plan({f.support}, true);
         // The bundle path does not exist, so the app is reported gone by its name even though its
         // residue is valid.
         plan.apps[0].app.bundle_path = (f.home / "Applications/Missing.app").string();
         return plan;
       },
       user_error_with_param(codes::kAppGone, "应用 Gamma 已不存在，请重新扫描", "app", "Gamma")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = execute_plan_async(c.plan(), f.env());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  // Across all six refusals nothing was quit or moved.
  EXPECT_TRUE(f.quits.asked->empty());
  EXPECT_TRUE(f.trash.moved->empty());
  // An empty uninstall plan is refused with its own code.
  auto empty = execute_plan_async(UninstallPlan{}, f.env());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), user_error_new(codes::kNoUninstallableAppTargets, "没有可卸载的应用目标"));
}

TEST(ExecuteDockerPrune, PrunesOnlyTheInventoryThatWasPlanned) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string images = "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n";
  const auto planned = [&] {
    FakeDockerDaemon fake;
    fake.running();
    fake.state("images", images);
    // The planned summary comes from a separate fake with the same image list, built the way a
    // scan would produce it.
    return docker_snapshot_summary(docker_targets_from_inventory(collect_docker_inventory(fake.tool()).value()));
  }();
  {
    FakeDockerDaemon fake;
    fake.running();
    fake.state("images", images);
    fake.answer("system prune -f --volumes", "Total reclaimed space: 10MB\n");
    ExecutorEnv env{fake.tool(), volume_gaining(5 * kMiB)};
    // The live inventory equals the planned one, so the prune runs. The result keeps the prune's
    // stdout, and reclaimed comes from the 5 MiB volume reading, not from the 10MB that the output
    // states.
    auto result = execute_plan_async(DockerPlan{{}, planned, DockerAction::Prune}, env);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(std::get<DockerResult>(*result),
              (DockerResult{"清理 Docker", {}, {}, "Total reclaimed space: 10MB\n", 5 * kMiB}));
  }
  {
    // An image pulled after planning.
    FakeDockerDaemon fake;
    fake.running();
    fake.state("images", images + "sha256:bbbbbbbbbbbb2222|db|1|20MB|2024-01-02|<none>\n");
    fake.answer("system prune -f --volumes", "Total reclaimed space: 30MB\n");
    // One image was added since planning, so the prune is refused and no prune call is made.
    auto result = execute_plan_async(DockerPlan{{}, planned, DockerAction::Prune}, {fake.tool(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              user_error_new(codes::kDockerInventoryChanged, "Docker 资源清单已变化，请重新扫描后再清理"));
    for (const auto& call : fake.calls()) EXPECT_EQ(call.find("prune"), std::string::npos) << call;
  }
}

// A lookup that sees every requested pid as it was planned, and a terminator that ends them.
struct StaticLookup : ProcessLookup {
  std::vector<ProcessTarget> live;
  // Ignores the requested pids and returns live unchanged.
  Result<std::vector<ProcessTarget>> snapshot(std::span<const std::int32_t>) override { return live; }
};
struct EndingTerminator : ProcessTerminator {
  int calls = 0;
  KillOutcome terminate(const ProcessTarget&, bool) override {
    ++calls;
    return KillOutcome::terminated();
  }
};

TEST(ExecuteAndRecord, ExactlyOneRowPerExecutionWhateverTheOutcome) {
  TempDir dir;
  const std::string a = make_app(dir.path(), "Alpha", "com.example.alpha");
  const ProcessTarget target{"worker", "/opt/worker", 100, 4242, false, false};
  StaticLookup lookup;
  lookup.live = {target};
  EndingTerminator terminator;
  ExecutorEnv env;
  env.process_lookup = &lookup;
  env.process_terminator = &terminator;
  QuitRecorder quits;
  env.quit_app = quits.fn();
  // Throws from inside the runner; the executor must still record exactly one refusal row for it.
  const auto throwing = [](TerminationWork) -> Result<BlockingTerminationResult> {
    throw std::runtime_error("worker thread lost");
  };
  // Nothing is whitelisted.
  const WhitelistPredicate none = [](std::string_view) { return false; };
  FakeDockerDaemon stopped;
  // Docker is down for the Docker case, so its re-check refuses.
  stopped.answer("info --format {{.ServerVersion}}", "", "Cannot connect to the Docker daemon\n", 1);
  env.docker = stopped.tool();

  struct Case {
    std::string name;
    OperationPlan plan;
    TerminationRunner runner;
    std::optional<std::string> error_code;  // none: executed
    std::string target;
  };
  // Each case gives the expected error code text (none when executed) and the target text of the
  // history row.
  const std::vector<Case> cases = {
      {"quit executed", AppGracefulQuitPlan{{quit_entry(a, "Alpha", "com.example.alpha")}},
       inline_termination_runner(), std::nullopt, "1 个应用"},
      {"quit refused by its re-check", AppGracefulQuitPlan{{quit_entry(a, "Other", "com.example.alpha")}},
       inline_termination_runner(), "app_name_changed", "未执行"},
      {"termination executed", ProcessPlan{{target}, true}, inline_termination_runner(), std::nullopt, "1 个进程"},
      {"termination whose task threw", ProcessPlan{{target}, true}, throwing, "process_execution_failed", "未执行"},
      {"termination on the blocking path refused", AppTerminatePlan{{}, true}, inline_termination_runner(),
       "no_terminable_process_targets", "未执行"},
      {"docker stopped meanwhile", DockerPlan{{image_target("aaaaaaaaaaaa", "web:1")}, {}, DockerAction::RemoveImage},
       inline_termination_runner(), "docker_not_running", "未执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSink sink;
    auto outcome = execute_and_record(c.plan, none, c.runner, sink, env);
    // One row per call, whether executed or refused. Refusals carry reason_code
    // pre_delete_recheck_failed and the target text for "not executed".
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_EQ(sink.rows[0].operation, operation_kind_name(operation_kind_of(c.plan)));
    EXPECT_EQ(sink.rows[0].target, c.target);
    if (c.error_code) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code.text(), *c.error_code);
      EXPECT_EQ(sink.rows[0].reason_code, "pre_delete_recheck_failed");
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->kind(), operation_kind_of(c.plan));
      EXPECT_TRUE(sink.rows[0].success);
    }
  }
  // Only the executed termination reaches the terminator. The throwing runner and the refused
  // plans never call it.
  EXPECT_EQ(terminator.calls, 1);
}

TEST(ExecuteAndRecord, TaskFailuresAndSinkFailures) {
  const ProcessTarget target{"worker", "/opt/worker", 100, 4242, false, false};
  const WhitelistPredicate none = [](std::string_view) { return false; };
  StaticLookup lookup;
  lookup.live = {target};
  EndingTerminator terminator;
  ExecutorEnv env;
  env.process_lookup = &lookup;
  env.process_terminator = &terminator;

  // The thrown text is the reason; the blocking pool and the inline runner agree.
  Runtime runtime(Runtime::Options{1, 2, std::chrono::milliseconds(1000)});
  // Both runners turn a throw into kProcessExecutionFailed, with the thrown text appended to the
  // message and given as the reason parameter, and both pass a normal result through.
  for (const auto& runner : {inline_termination_runner(), blocking_pool_termination_runner(runtime)}) {
    auto failed = runner([]() -> Result<BlockingTerminationResult> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), user_error_with_param(codes::kProcessExecutionFailed, "进程操作执行失败: boom", "reason",
                                                    "boom"));
    auto ran = runner([] { return Result<BlockingTerminationResult>(BlockingTerminationResult{}); });
    EXPECT_TRUE(ran);
  }
  {
    CountingSink sink;
    auto outcome = execute_and_record(ProcessPlan{{target}, false}, none, blocking_pool_termination_runner(runtime),
                                      sink, env);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind(), OperationKind::Process);
    ASSERT_EQ(sink.rows.size(), 1u);
    // One process succeeded and none failed.
    EXPECT_EQ(sink.rows[0].detail, "成功 1 个，失败 0 个");
  }
  {
    // Carried out, but the row could not be written: the user is sent to the history page.
    CountingSink sink;
    // The termination ran, but the row write fails. The result is kInternal, and its message names
    // the operation kind, the target and the sink's failure text.
    sink.failure = "database is locked";
    auto outcome = execute_and_record(ProcessPlan{{target}, false}, none, inline_termination_runner(), sink, env);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              user_error_new(codes::kInternal,
                             "操作已执行，但写入历史记录失败（process · 1 个进程）：database is locked，请到历史页核对"));
  }
  {
    // Refused, and the refusal's row could not be written either.
    CountingSink sink;
    sink.failure = "disk full";
    // An empty uninstall is refused and its row cannot be written either. The result is
    // kHistoryWriteFailed, and its message starts with the refusal text.
    auto outcome = execute_and_record(UninstallPlan{}, none, inline_termination_runner(), sink, env);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, codes::kHistoryWriteFailed);
    EXPECT_TRUE(outcome.error().message.starts_with("没有可卸载的应用目标；操作未执行"));
  }
  // The non-blocking executor never runs a termination.
  for (const OperationPlan& plan : {OperationPlan(ProcessPlan{{target}, true}), OperationPlan(AppTerminatePlan{})}) {
    // execute_plan_async refuses process and app-terminate plans before doing anything.
    auto refused = execute_plan_async(plan, env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              user_error_new(codes::kProcessPlanRequiresBlocking, "进程操作必须通过阻塞执行通道"));
  }
  // Two terminations in total: one through the blocking pool and one inline whose row then failed
  // to write.
  EXPECT_EQ(terminator.calls, 2);
}

TEST(ExecuteAndRecord, AStoreThatCannotTakeARowRefusesAfterTheRechecksAndBeforeAnyChange) {
  UninstallFixture f;
  const ProcessTarget target{"worker", "/opt/worker", 100, 4242, false, false, 7};
  StaticLookup lookup;
  lookup.live = {target};
  EndingTerminator terminator;
  FakeDockerDaemon docker;
  docker.running();
  docker.state("images", "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n");
  docker.answer("system prune -f --volumes", "Total reclaimed space: 10MB\n");
  // The planned inventory equals the live one, so the prune plan would pass its re-check.
  const DockerSnapshotSummary inventory =
      docker_snapshot_summary(docker_targets_from_inventory(collect_docker_inventory(docker.tool()).value()));
  ExecutorEnv env = f.env();
  env.process_lookup = &lookup;
  env.process_terminator = &terminator;
  env.docker = docker.tool();
  env.volume = volume_gaining(0);
  const WhitelistPredicate none = [](std::string_view) { return false; };

  // One plan of each kind that would pass its re-checks. With a store that cannot take a row, each
  // must be refused before it acts.
  const std::vector<OperationPlan> plans = {
      AppGracefulQuitPlan{{quit_entry(f.bundle, "Gamma", "com.example.gamma")}},
      f.plan({f.support, f.caches}, true),
      ProcessPlan{{target}, true},
      DockerPlan{{image_target("aaaaaaaaaaaa", "web:1")}, {}, DockerAction::RemoveImage},
      DockerPlan{{}, inventory, DockerAction::Prune},
  };
  for (const auto& plan : plans) {
    const std::string kind(operation_kind_name(operation_kind_of(plan)));
    SCOPED_TRACE(kind);
    CountingSink sink;
    // The store refuses when it is asked whether it can take a row; checks counts those questions.
    sink.unwritable = "database is locked";
    auto outcome = execute_and_record(plan, none, inline_termination_runner(), sink, env);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              (UserError{codes::kHistoryWriteFailed,
                         "操作未执行，但写入历史记录失败（" + kind + " · 未执行）：database is locked，请到历史页核对",
                         {{"operation", kind}, {"target", "未执行"}, {"failure", "database is locked"}}}));
    // Asked once, and there is nowhere to record the refusal.
    EXPECT_EQ(sink.checks, 1);
    EXPECT_TRUE(sink.rows.empty());
  }
  // None of the five plans changed anything.
  EXPECT_TRUE(f.quits.asked->empty());
  EXPECT_TRUE(f.trash.moved->empty());
  EXPECT_EQ(terminator.calls, 0);
  EXPECT_TRUE(docker.removals().empty());
  for (const auto& call : docker.calls()) EXPECT_EQ(call.find("prune"), std::string::npos) << call;

  // A failed re-check comes first: its refusal is recorded as always, and the store is not asked.
  CountingSink sink;
  sink.unwritable = "database is locked";
  auto refused = execute_and_record(AppGracefulQuitPlan{{quit_entry(f.bundle, "Other", "com.example.gamma")}}, none,
                                    inline_termination_runner(), sink, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::kAppNameChanged);
  // checks stays at 0 while one row is written: recording the refusal does not go through that
  // check.
  EXPECT_EQ(sink.checks, 0);
  EXPECT_EQ(sink.rows.size(), 1u);

  // A store that takes the row lets the operation go on; it is asked once, right before it.
  CountingSink writable;
  auto done = execute_and_record(ProcessPlan{{target}, true}, none, inline_termination_runner(), writable, env);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(writable.checks, 1);
  EXPECT_EQ(writable.rows.size(), 1u);
  EXPECT_EQ(terminator.calls, 1);
}

}  // namespace
}  // namespace tidora

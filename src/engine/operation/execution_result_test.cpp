/*
 * Tests the JSON replies and history rows built from execution results, and what recording them
 * through a sink returns when the write succeeds or fails. Golden strings pin exact key order,
 * numbers and Chinese text. report and summary_of build cache reports whose summary totals agree
 * with the reports. CountingSink collects written rows and fails every write with its failure text
 * once that field is set.
 */
#include "engine/operation/execution_result.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/json.h"
#include "support/counting_sink.h"

namespace tidora {
namespace {

using testing::CountingSink;

// A successful item counts 100 deleted bytes and a failed one 0, and label_key is derived from the
// id.
CacheItemResult report(std::string id, bool success, std::optional<UserError> error = {}) {
  CacheItemResult r;
  r.id = std::move(id);
  r.label_key = "cache.item." + r.id;
  r.success = success;
  r.deleted_bytes = success ? 100 : 0;
  r.error = std::move(error);
  return r;
}

// Totals follow the reports, so two successes give deleted_bytes 200 and success_count 2.
CacheCleanSummary summary_of(std::vector<CacheItemResult> reports) {
  CacheCleanSummary s;
  for (const auto& r : reports) {
    s.deleted_bytes += r.deleted_bytes;
    (r.success ? s.success_count : s.fail_count) += 1;
  }
  s.reports = std::move(reports);
  return s;
}

TEST(ExecutionResultJson, CacheGolden) {
  CacheItemResult ok = report("npmCache", true);
  ok.label_params = {{"name", "npm"}};
  ok.duration_ms = 12;
  CacheItemResult failed =
      report("pipCache", false, user_error_new(ErrorCode("cache_busy_app_skipped"), "pip 正在运行"));
  failed.duration_ms = 3;
  CacheCleanSummary summary = summary_of({ok, failed});
  // Set on top of the derived totals, since summary_of never fills reclaimed_bytes.
  summary.reclaimed_bytes = 5242880;

  EXPECT_EQ(json_dump(cache_result_json(summary)),
            R"({"reports":[{"id":"npmCache","label_key":"cache.item.npmCache","label_params":[["name","npm"]],)"
            R"("success":true,"deleted_bytes":100,"duration_ms":12,"error":null},)"
            R"({"id":"pipCache","label_key":"cache.item.pipCache","label_params":[],"success":false,)"
            R"("deleted_bytes":0,"duration_ms":3,"error":{"code":"cache_busy_app_skipped","message":"pip 正在运行"}}],)"
            R"("deleted_bytes":100,"reclaimed_bytes":5242880,"success_count":1,"fail_count":1})");
  // Resetting reclaimed_bytes must turn the key into null, not drop it.
  summary.reclaimed_bytes.reset();
  EXPECT_TRUE(cache_result_json(summary)["reclaimed_bytes"].is_null());
}

TEST(ExecutionResultJson, QuitAndDockerGolden) {
  std::vector<QuitResult> quits = {
      {"Foo", "com.example.foo", user_error_with_param(ErrorCode("app_quit_failed"), "退出失败", "app", "Foo")},
      {"Bar", "com.example.bar", std::nullopt},
  };
  EXPECT_EQ(json_dump(quit_results_json(quits)),
            R"([{"app_name":"Foo","bundle_id":"com.example.foo","quit_error":{"code":"app_quit_failed",)"
            R"("message":"退出失败","params":[["app","Foo"]]}},{"app_name":"Bar","bundle_id":"com.example.bar",)"
            R"("quit_error":null}])");

  // Fields in aggregate order: action label, succeeded names, failed (name, message) pairs,
  // output, reclaimed_bytes.
  DockerResult docker{"删除镜像", {"nginx:latest"}, {{"redis:7", "镜像被占用"}}, "", std::nullopt};
  EXPECT_EQ(json_dump(docker_result_json(docker)),
            R"({"action":"删除镜像","succeeded":["nginx:latest"],"failed":[["redis:7","镜像被占用"]],)"
            R"("output":"","reclaimed_bytes":null})");
  docker.reclaimed_bytes = 7;
  EXPECT_EQ(docker_result_json(docker)["reclaimed_bytes"], 7);
}

TEST(ExecutedHistoryRow, CacheReasonComesFromTheFirstFailureOnly) {
  const UserError m = user_error_new(ErrorCode("stale_path_changed"), "路径已变化");
  const UserError later = user_error_new(ErrorCode("refuse_symlink"), "拒绝符号链接");

  // Second of four failed with an error, the fourth failed too.
  HistoryRow row = cache_history_row(summary_of(
      {report("a", true), report("b", false, m), report("c", true), report("d", false, later)}));
  EXPECT_EQ(row.operation, "cache");
  EXPECT_EQ(row.target, "4 项缓存");
  // The deleted total appears as a raw byte count (200), and only b's message is appended.
  EXPECT_EQ(row.detail, "成功 2 项，失败 2 项，已删除 200；原因：路径已变化");
  EXPECT_EQ(row.reason_code, "stale_path_changed");
  EXPECT_EQ(row.item_count, 4u);
  EXPECT_EQ(row.ok_count, 2u);
  EXPECT_EQ(row.fail_count, 2u);
  EXPECT_EQ(row.freed_bytes, 200u);
  EXPECT_EQ(row.deleted_bytes, 200u);
  EXPECT_EQ(row.trashed_bytes, 0u);
  EXPECT_FALSE(row.success);

  // The first failure has no error: no reason, even though a later one has.
  row = cache_history_row(summary_of({report("a", false), report("b", false, later)}));
  EXPECT_EQ(row.detail, "成功 0 项，失败 2 项，已删除 0");
  // No reason code is set when the first failure has no error.
  EXPECT_EQ(row.reason_code, "");

  CacheCleanSummary clean = summary_of({report("a", true)});
  clean.reclaimed_bytes = 4194304;
  row = cache_history_row(clean);
  EXPECT_TRUE(row.success);
  // A clean run copies the reclaimed figure into the row.
  EXPECT_EQ(row.reclaimed_bytes, 4194304u);
}

TEST(ExecutedHistoryRow, QuitAndDocker) {
  HistoryRow row = quit_history_row(
      {{"Foo", "f", user_error_new(ErrorCode("app_quit_failed"), "x")}, {"Bar", "b", std::nullopt}});
  EXPECT_EQ(row.operation, "app_graceful_quit");
  EXPECT_EQ(row.target, "2 个应用");
  EXPECT_EQ(row.detail, "成功 1 个，失败 1 个");
  EXPECT_EQ(row.item_count, 2u);
  EXPECT_EQ(row.ok_count, 1u);
  EXPECT_EQ(row.fail_count, 1u);
  EXPECT_FALSE(row.success);
  // Quit rows never carry a reclaimed figure.
  EXPECT_FALSE(row.reclaimed_bytes);

  // A removal with no measured reclaim frees nothing in the row.
  row = docker_history_row({"删除容器", {"web", "db"}, {{"cache", "in use"}}, "", std::nullopt});
  EXPECT_EQ(row.operation, "docker");
  EXPECT_EQ(row.target, "Docker 删除容器");
  EXPECT_EQ(row.detail, "成功 2 项，失败 1 项");
  EXPECT_EQ(row.freed_bytes, 0u);
  EXPECT_FALSE(row.reclaimed_bytes);
  // Two succeeded names plus one failed pair give three items.
  EXPECT_EQ(row.item_count, 3u);
  EXPECT_FALSE(row.success);

  // A prune with a measured reclaim: the output text is not parsed, and freed_bytes comes from
  // reclaimed_bytes alone.
  row = docker_history_row({std::string(docker_action_label(DockerAction::Prune)), {}, {}, "Total reclaimed space: 1GB\n",
                            std::uint64_t{6291456}});
  EXPECT_EQ(row.target, "Docker 清理 Docker");
  EXPECT_EQ(row.freed_bytes, 6291456u);
  EXPECT_EQ(row.reclaimed_bytes, 6291456u);
  EXPECT_TRUE(row.success);
}

TEST(ExecutedHistoryRow, ProcessReportWithARespawnedTarget) {
  TerminationReport report;
  report.succeeded = {101, 102};
  report.failed = {103};
  // Three items with pids 101–103: two succeeded, and one failed because it respawned.
  report.items = {{"a", user_error_new(ErrorCode("kill_terminated"), "已终止"), 101, true},
                  {"b", user_error_new(ErrorCode("kill_terminated"), "已终止"), 102, true},
                  {"c", user_error_with_param(ErrorCode("kill_respawned"), "已重启", "new_pid", "204"), 103, false}};
  const HistoryRow row = process_history_row("app_terminate", report);
  EXPECT_EQ(row.operation, "app_terminate");
  EXPECT_EQ(row.target, "3 个进程");
  EXPECT_EQ(row.detail, "成功 2 个，失败 1 个");
  EXPECT_EQ(row.item_count, 3u);
  EXPECT_EQ(row.ok_count, 2u);
  EXPECT_EQ(row.fail_count, 1u);
  // Process rows leave byte figures at their defaults.
  EXPECT_EQ(row.freed_bytes, 0u);
  EXPECT_FALSE(row.reclaimed_bytes);
  EXPECT_FALSE(row.success);

  // Cutting items to one while two pids succeeded shows the JSON keeps only that one detail.
  report.items.resize(1);
  EXPECT_EQ(json_dump(termination_report_json(report)),
            R"({"killed":[101,102],"failed":[103],"details":[{"pid":101,"name":"a","success":true,)"
            R"("message":{"code":"kill_terminated","message":"已终止"}}]})");
  // More succeeded pids than items still counts every pid.
  EXPECT_EQ(process_history_row("process", report).target, "2 个进程");
}

TEST(ExecutedHistoryRow, UninstallSumsAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Aggregate order is name, bundle id, reclaimed, trashed, moved, failed, details, quit_error;
  // Foo trashes max − 1 bytes with no reclaim measured.
  UninstallResult foo{"Foo", "com.example.foo", std::nullopt, kMax - 1, 2, 1, {}, user_error_new(ErrorCode("app_quit_failed"), "q")};
  foo.details = {{"/Applications/Foo.app", true, std::nullopt, 10}, {"/x", false, user_error_new(ErrorCode("trash_failed"), "m"), 0}};
  UninstallResult bar{"Bar", "com.example.bar", 2048, 5, 1, 0, {}, std::nullopt};
  HistoryRow row = uninstall_history_row({foo, bar});
  EXPECT_EQ(row.operation, "uninstall");
  EXPECT_EQ(row.target, "2 个应用");
  EXPECT_EQ(row.detail, "移动 3 项，失败 1 项");
  // (max − 1) + 5 clamps to max instead of wrapping around to 3.
  EXPECT_EQ(row.trashed_bytes, kMax);
  EXPECT_EQ(row.freed_bytes, kMax);
  // Only Bar measured a reclaim, so the sum is its 2048.
  EXPECT_EQ(row.reclaimed_bytes, 2048u);
  EXPECT_EQ(row.ok_count, 3u);
  EXPECT_EQ(row.fail_count, 1u);
  EXPECT_FALSE(row.success);
  bar.reclaimed_bytes.reset();
  foo.failed_count = 0;
  row = uninstall_history_row({foo, bar});
  // With neither app measured, the row's reclaimed figure is empty rather than 0.
  EXPECT_FALSE(row.reclaimed_bytes);
  EXPECT_TRUE(row.success);  // the quit error does not count

  foo.details.resize(1);
  EXPECT_EQ(json_dump(uninstall_results_json({foo})),
            R"([{"app_name":"Foo","bundle_id":"com.example.foo","trashed_bytes":18446744073709551614,)"
            R"("reclaimed_bytes":null,"moved_count":2,"failed_count":0,"details":[{"path":"/Applications/Foo.app",)"
            R"("success":true,"error":null,"size_bytes":10}],"quit_error":{"code":"app_quit_failed","message":"q"}}])");
}

TEST(ExecutionResultJson, KindAndValueAndOneRowPerRecord) {
  TerminationReport report;
  report.succeeded = {7};
  report.items = {{"sleep", user_error_new(ErrorCode("kill_terminated"), "已终止"), 7, true}};
  // std::in_place_index<2> picks the AppTerminate alternative, which the report type alone cannot.
  const ExecutionResult terminated(std::in_place_index<2>, report);
  EXPECT_EQ(execution_result_json(terminated),
            R"({"kind":"app_terminate","value":{"killed":[7],"failed":[],"details":[{"pid":7,"name":"sleep",)"
            R"("success":true,"message":{"code":"kill_terminated","message":"已终止"}}]}})");
  // An empty quit list still yields a kind and an empty array.
  EXPECT_EQ(execution_result_json(ExecutionResult(std::vector<QuitResult>{})), R"({"kind":"app_graceful_quit","value":[]})");

  CountingSink sink;
  auto recorded = record_executed(sink, terminated);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->kind(), OperationKind::AppTerminate);
  // Recording one result writes exactly one row.
  ASSERT_EQ(sink.rows.size(), 1u);
  EXPECT_EQ(sink.rows[0].operation, "app_terminate");
  EXPECT_EQ(sink.rows[0].target, "1 个进程");
  // A successfully written refusal comes back with its own code unchanged.
  EXPECT_EQ(record_refused(sink, OperationKind::Docker, user_error_new(ErrorCode("x"), "m")).code.text(), "x");
  EXPECT_EQ(sink.rows.back().operation, "docker");
}

TEST(HistoryRecording, RefusedRowAndItsWriteFailure) {
  const UserError gone = user_error_with_param(ErrorCode("app_gone"), "应用 Foo 已不存在，请重新扫描", "app", "Foo");
  CountingSink sink;
  EXPECT_EQ(record_refused(sink, "uninstall", gone), gone);
  ASSERT_EQ(sink.rows.size(), 1u);
  const HistoryRow& row = sink.rows[0];
  EXPECT_EQ(row.operation, "uninstall");
  EXPECT_EQ(row.target, "未执行");
  EXPECT_EQ(row.detail, "执行前复核未通过：应用 Foo 已不存在，请重新扫描");
  EXPECT_EQ(row.reason_code, "pre_delete_recheck_failed");
  EXPECT_EQ(row.fail_count, 1u);
  // The sum is zero only when every one of these figures is zero.
  EXPECT_EQ(row.item_count + row.ok_count + row.freed_bytes + row.deleted_bytes + row.trashed_bytes, 0u);
  EXPECT_FALSE(row.reclaimed_bytes);
  EXPECT_FALSE(row.success);

  CountingSink broken;
  // From here on every write to this sink fails with this text.
  broken.failure = "database is locked";
  const UserError reported = record_refused(broken, "uninstall", gone);
  EXPECT_EQ(reported.code, codes::kHistoryWriteFailed);
  EXPECT_EQ(reported.message,
            "应用 Foo 已不存在，请重新扫描；操作未执行，但写入历史记录失败（uninstall · 未执行）：database is "
            "locked，请到历史页核对");
  // The params come from the row and the raw failure, not from the refusal's own params.
  EXPECT_EQ(reported.params, (ErrorParams{{"operation", "uninstall"}, {"target", "未执行"},
                                          {"failure", "database is locked"}}));
}

TEST(HistoryRecording, ExecutedRowWriteFailureBecomesInternal) {
  CountingSink sink;
  const HistoryRow row = cache_history_row(summary_of({report("a", true), report("b", true)}));
  // A healthy sink takes the row and stores one entry.
  EXPECT_TRUE(record_executed_row(sink, row));
  EXPECT_EQ(sink.rows.size(), 1u);

  sink.failure = "disk I/O error";
  auto written = record_executed_row(sink, row);
  ASSERT_FALSE(written);
  // The cache row's operation and target ("cache · 2 项缓存") appear in the internal error's message.
  EXPECT_EQ(written.error(),
            user_error_new(codes::kInternal,
                           "操作已执行，但写入历史记录失败（cache · 2 项缓存）：disk I/O error，请到历史页核对"));
}

}  // namespace
}  // namespace tidora

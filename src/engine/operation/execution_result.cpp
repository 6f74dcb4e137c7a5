/*
 * Turns each kind of executed operation into the JSON reply it answers and into the single history
 * row it leaves, and writes that row through a HistorySink. execution_result_json and
 * executed_history_row read the variant index through ExecutionResult::kind() and hand the
 * matching alternative to a per-kind builder. Rows are written by write_row, which completes an
 * already begun row when given its id and otherwise records a new one. A failed write turns into
 * an error: "internal" after the operation ran, "history_write_failed" when it was refused.
 */
#include "engine/operation/execution_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/json.h"

namespace tidora {

namespace {

// An absent error becomes JSON null rather than a missing key, so every report object carries the
// same keys.
Json optional_error_json(const std::optional<UserError>& error) {
  return error ? user_error_to_json(*error) : Json(nullptr);
}

// Null keeps an unknown byte count apart from a measured 0.
Json optional_bytes_json(const std::optional<std::uint64_t>& bytes) {
  return bytes ? Json(*bytes) : Json(nullptr);
}

// The shared template of both history-write failures.
std::string history_failure_text(std::string_view outcome, const HistoryRow& row,
                                 std::string_view failure) {
  // Example: outcome "操作已执行", a cache row targeting "2 项缓存" and failure "disk I/O error" give
  // "操作已执行，但写入历史记录失败（cache · 2 项缓存）：disk I/O error，请到历史页核对".
  return fmt::format("{}，但写入历史记录失败（{} · {}）：{}，请到历史页核对", outcome, row.operation,
                     row.target, failure);
}

}  // namespace

// Maps each DockerAction to its user-facing label. The label, not the enum, is what
// DockerResult::action and the interrupted row's target carry.
std::string_view docker_action_label(DockerAction action) {
  switch (action) {
    case DockerAction::RemoveImage: return "删除镜像";
    case DockerAction::RemoveContainer: return "删除容器";
    case DockerAction::RemoveVolume: return "删除卷";
    case DockerAction::Prune: return "清理 Docker";
  }
  // Reached only for a value outside the enum's listed cases, which falls back to the prune label.
  return "清理 Docker";
}

// Keys are inserted in the order the golden test expects, because the dump keeps insertion order.
// Per-item deleted_bytes and the summary's totals are copied as given and not recomputed here.
Json cache_result_json(const CacheCleanSummary& summary) {
  Json reports = Json::array();
  for (const CacheItemResult& report : summary.reports) {
    Json item = Json::object();
    item["id"] = report.id;
    item["label_key"] = report.label_key;
    // label_params is written as an array of [key, value] pairs, e.g. [["name","npm"]].
    item["label_params"] = text_pairs_to_json(report.label_params);
    item["success"] = report.success;
    item["deleted_bytes"] = report.deleted_bytes;
    item["duration_ms"] = report.duration_ms;
    item["error"] = optional_error_json(report.error);
    reports.push_back(std::move(item));
  }
  Json out = Json::object();
  out["reports"] = std::move(reports);
  out["deleted_bytes"] = summary.deleted_bytes;
  // deleted_bytes is always a number, while reclaimed_bytes becomes null when the summary has
  // none.
  out["reclaimed_bytes"] = optional_bytes_json(summary.reclaimed_bytes);
  out["success_count"] = summary.success_count;
  out["fail_count"] = summary.fail_count;
  return out;
}

// Produces one object per app, with quit_error null for apps that quit cleanly.
Json quit_results_json(const std::vector<QuitResult>& results) {
  Json out = Json::array();
  for (const QuitResult& result : results) {
    Json item = Json::object();
    item["app_name"] = result.app_name;
    item["bundle_id"] = result.bundle_id;
    item["quit_error"] = optional_error_json(result.quit_error);
    out.push_back(std::move(item));
  }
  return out;
}

Json docker_result_json(const DockerResult& result) {
  Json out = Json::object();
  out["action"] = result.action;
  out["succeeded"] = result.succeeded;
  // Failed resources are written as [[name, message], ...].
  out["failed"] = text_pairs_to_json(result.failed);
  out["output"] = result.output;
  out["reclaimed_bytes"] = optional_bytes_json(result.reclaimed_bytes);
  return out;
}

// "killed" and "failed" are the pid lists. "details" mirrors items and writes each item's result
// as a full error object, so even a successful kill shows its code (e.g. kill_terminated).
Json termination_report_json(const TerminationReport& report) {
  Json details = Json::array();
  for (const TerminationItem& item : report.items) {
    Json detail = Json::object();
    detail["pid"] = item.pid;
    detail["name"] = item.name;
    detail["success"] = item.success;
    detail["message"] = user_error_to_json(item.result);
    details.push_back(std::move(detail));
  }
  Json out = Json::object();
  out["killed"] = report.succeeded;
  out["failed"] = report.failed;
  out["details"] = std::move(details);
  return out;
}

HistoryRow process_history_row(std::string_view operation, const TerminationReport& report) {
  // Takes the larger of the item count and the succeeded pid count, so a report whose items list
  // is shorter still counts every killed pid. For example, 1 item and pids {101, 102} give "2
  // 个进程".
  const std::uint64_t n = std::max(report.items.size(), report.succeeded.size());
  HistoryRow row;
  row.operation = std::string(operation);
  row.target = fmt::format("{} 个进程", n);
  row.detail = fmt::format("成功 {} 个，失败 {} 个", report.succeeded.size(), report.failed.size());
  row.item_count = n;
  row.ok_count = report.succeeded.size();
  row.fail_count = report.failed.size();
  // Success depends only on the failed pid list; an item's own success flag is not consulted.
  row.success = report.failed.empty();
  return row;
}

Json uninstall_results_json(const std::vector<UninstallResult>& results) {
  Json out = Json::array();
  for (const UninstallResult& result : results) {
    Json details = Json::array();
    for (const TrashPathResult& path : result.details) {
      Json detail = Json::object();
      detail["path"] = path.path;
      detail["success"] = path.success;
      detail["error"] = optional_error_json(path.error);
      detail["size_bytes"] = path.size_bytes;
      details.push_back(std::move(detail));
    }
    Json item = Json::object();
    item["app_name"] = result.app_name;
    item["bundle_id"] = result.bundle_id;
    item["trashed_bytes"] = result.trashed_bytes;
    item["reclaimed_bytes"] = optional_bytes_json(result.reclaimed_bytes);
    item["moved_count"] = result.moved_count;
    item["failed_count"] = result.failed_count;
    item["details"] = std::move(details);
    item["quit_error"] = optional_error_json(result.quit_error);
    out.push_back(std::move(item));
  }
  return out;
}

HistoryRow uninstall_history_row(const std::vector<UninstallResult>& results) {
  // Clamps at the uint64 maximum instead of wrapping: (max − 1) + 5 gives max.
  const auto saturating_add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  std::uint64_t trashed = 0, moved = 0, failed = 0;
  std::optional<std::uint64_t> reclaimed;
  for (const UninstallResult& result : results) {
    trashed = saturating_add(trashed, result.trashed_bytes);
    // Move and failure counts use plain addition, without the clamp.
    moved += result.moved_count;
    failed += result.failed_count;
    // reclaimed stays empty unless some app measured it, and then sums only the measured ones. For
    // example, none plus 2048 gives 2048.
    if (result.reclaimed_bytes) reclaimed = saturating_add(reclaimed.value_or(0), *result.reclaimed_bytes);
  }
  HistoryRow row;
  row.operation = "uninstall";
  row.target = fmt::format("{} 个应用", results.size());
  row.detail = fmt::format("移动 {} 项，失败 {} 项", moved, failed);
  // freed_bytes is the trashed total, not the reclaimed one.
  row.freed_bytes = trashed;
  row.item_count = results.size();
  row.ok_count = moved;
  row.fail_count = failed;
  row.trashed_bytes = trashed;
  row.reclaimed_bytes = reclaimed;
  // Only trash failures decide success; quit_error is never read here.
  row.success = failed == 0;
  return row;
}

HistoryRow cache_history_row(const CacheCleanSummary& summary) {
  HistoryRow row;
  row.operation = "cache";
  row.target = fmt::format("{} 项缓存", summary.reports.size());
  row.detail = fmt::format("成功 {} 项，失败 {} 项，已删除 {}", summary.success_count,
                           summary.fail_count, summary.deleted_bytes);
  // Only the first failure explains the row, even when it carries no error of its own.
  const auto first_failed = std::ranges::find_if(
      summary.reports, [](const CacheItemResult& report) { return !report.success; });
  if (first_failed != summary.reports.end() && first_failed->error) {
    row.detail = fmt::format("{}；原因：{}", row.detail, first_failed->error->message);
    // The first failure's error code goes into reason_code, and its message is appended to detail
    // after "；原因：".
    row.reason_code = std::string(first_failed->error->code.text());
  }
  // freed_bytes and deleted_bytes both take the summary's deleted total, and reclaimed_bytes
  // copies the optional as is.
  row.freed_bytes = summary.deleted_bytes;
  row.item_count = summary.reports.size();
  row.ok_count = summary.success_count;
  row.fail_count = summary.fail_count;
  row.deleted_bytes = summary.deleted_bytes;
  row.reclaimed_bytes = summary.reclaimed_bytes;
  // Success comes from the summary's fail_count, not from rescanning the reports.
  row.success = summary.fail_count == 0;
  return row;
}

HistoryRow quit_history_row(const std::vector<QuitResult>& results) {
  // Failures are the apps carrying a quit_error; the rest count as ok, so ok + failed equals the
  // number of results.
  const auto failed = static_cast<std::uint64_t>(
      std::ranges::count_if(results, [](const QuitResult& r) { return r.quit_error.has_value(); }));
  const std::uint64_t ok = results.size() - failed;
  HistoryRow row;
  row.operation = "app_graceful_quit";
  row.target = fmt::format("{} 个应用", results.size());
  row.detail = fmt::format("成功 {} 个，失败 {} 个", ok, failed);
  row.item_count = results.size();
  row.ok_count = ok;
  row.fail_count = failed;
  row.success = failed == 0;
  return row;
}

HistoryRow docker_history_row(const DockerResult& result) {
  HistoryRow row;
  row.operation = "docker";
  row.target = fmt::format("Docker {}", result.action);
  row.detail = fmt::format("成功 {} 项，失败 {} 项", result.succeeded.size(), result.failed.size());
  // With no measured reclaim, freed_bytes is 0 while reclaimed_bytes stays empty.
  row.freed_bytes = result.reclaimed_bytes.value_or(0);
  // Items are the succeeded names plus the failed pairs, e.g. 2 + 1 = 3.
  row.item_count = result.succeeded.size() + result.failed.size();
  row.ok_count = result.succeeded.size();
  row.fail_count = result.failed.size();
  row.reclaimed_bytes = result.reclaimed_bytes;
  row.success = result.failed.empty();
  return row;
}

// The refused row counts one failure and leaves item, ok and byte figures at their defaults (zero,
// reclaimed empty), as the test checks.
HistoryRow refused_history_row(std::string_view operation, std::string_view message) {
  HistoryRow row;
  row.operation = std::string(operation);
  row.target = "未执行";
  row.detail = fmt::format("执行前复核未通过：{}", message);
  row.reason_code = "pre_delete_recheck_failed";
  row.fail_count = 1;
  row.success = false;
  return row;
}

HistoryRow interrupted_history_row(const OperationPlan& plan) {
  const OperationKind kind = operation_kind_of(plan);
  std::size_t count = 0;
  std::string target;
  switch (kind) {
    case OperationKind::Cache:
      count = std::get<CachePlan>(plan).items.size();
      target = fmt::format("{} 项缓存", count);
      break;
    case OperationKind::Process:
      count = std::get<ProcessPlan>(plan).targets.size();
      target = fmt::format("{} 个进程", count);
      break;
    // The three app kinds leave target empty, so the line after the switch fills in "N 个应用".
    case OperationKind::AppTerminate: count = std::get<AppTerminatePlan>(plan).apps.size(); break;
    case OperationKind::AppGracefulQuit: count = std::get<AppGracefulQuitPlan>(plan).apps.size(); break;
    case OperationKind::Uninstall: count = std::get<UninstallPlan>(plan).apps.size(); break;
    case OperationKind::Docker: {
      const DockerPlan& docker = std::get<DockerPlan>(plan);
      count = docker.targets.size();
      target = fmt::format("Docker {}", docker_action_label(docker.action));
      break;
    }
  }
  if (target.empty()) target = fmt::format("{} 个应用", count);
  HistoryRow row;
  row.operation = std::string(operation_kind_name(kind));
  row.target = std::move(target);
  row.detail = fmt::format("操作被中断，未完成：计划 {} 项，结果未记录", count);
  row.reason_code = std::string(codes::kOperationInterrupted.text());
  row.item_count = count;
  // Every planned item is counted as failed and none as ok, so the row reads as wholly unfinished.
  row.fail_count = count;
  row.success = false;
  return row;
}

HistoryRow history_placeholder_row(std::string_view operation) {
  // Room for a reason as long as the messages that carry paths and other programs' output.
  constexpr std::size_t kReasonRoom = 1024;
  // Each figure is set to the largest std::int64_t value rather than the uint64 maximum.
  constexpr auto kWidest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The reason is 1024 dashes, so detail is the refused prefix followed by those dashes.
  HistoryRow row = refused_history_row(operation, std::string(kReasonRoom, '-'));
  // The chained assignment sets all four counters to kWidest.
  row.freed_bytes = row.item_count = row.ok_count = row.fail_count = kWidest;
  row.deleted_bytes = row.trashed_bytes = kWidest;
  // Unlike a real refused row, reclaimed_bytes is present here, so that field is filled too.
  row.reclaimed_bytes = kWidest;
  return row;
}

// Params repeat the row's operation and target and the raw failure text, e.g.
// {"operation","uninstall"}, {"target","未执行"}, {"failure","database is locked"}.
UserError history_unwritable_error(const HistoryRow& row, std::string_view failure) {
  return UserError{codes::kHistoryWriteFailed,
                   history_failure_text("操作未执行", row, failure),
                   {{"operation", row.operation}, {"target", row.target}, {"failure", std::string(failure)}}};
}

// Keeps the unwritable error's code and params and only prefixes the refusal's message, joined
// with "；".
UserError history_write_failed_error(const UserError& refusal, const HistoryRow& row,
                                     std::string_view failure) {
  UserError out = history_unwritable_error(row, failure);
  out.message = refusal.message + "；" + out.message;
  return out;
}

namespace {

// A new row, or the begun one completed.
Status write_row(HistorySink& sink, const HistoryRow& row, std::optional<std::int64_t> begun) {
  // With a begun id the row completes that entry instead of inserting a second one.
  if (begun) return sink.complete(*begun, row);
  auto written = sink.record(row);
  // The value record returns on success is dropped; only its error is passed on.
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

}  // namespace

// The sink's error message becomes the failure text inside an "internal" error that says the
// operation already ran.
Status record_executed_row(HistorySink& sink, const HistoryRow& row, std::optional<std::int64_t> begun) {
  auto written = write_row(sink, row, begun);
  if (!written) {
    return std::unexpected(user_error_new(
        codes::kInternal, history_failure_text("操作已执行", row, written.error().message)));
  }
  return {};
}

UserError record_refused(HistorySink& sink, std::string_view operation, UserError refusal,
                         std::optional<std::int64_t> begun) {
  // The refusal message goes into the row's detail after "执行前复核未通过：".
  const HistoryRow row = refused_history_row(operation, refusal.message);
  auto written = write_row(sink, row, begun);
  // On a failed write the returned code becomes history_write_failed, and the refusal's text leads
  // the message.
  if (!written) return history_write_failed_error(refusal, row, written.error().message);
  return refusal;
}

// Alternatives are taken by index because two of them are TerminationReport, which makes std::get
// by type ambiguous.
std::string execution_result_json(const ExecutionResult& result) {
  const OperationKind kind = result.kind();
  Json value;
  switch (kind) {
    case OperationKind::Cache: value = cache_result_json(std::get<0>(result)); break;
    // Index 1 is Process and index 2 is AppTerminate; both serialize the same way.
    case OperationKind::Process: value = termination_report_json(std::get<1>(result)); break;
    case OperationKind::AppTerminate: value = termination_report_json(std::get<2>(result)); break;
    case OperationKind::AppGracefulQuit: value = quit_results_json(std::get<3>(result)); break;
    case OperationKind::Uninstall: value = uninstall_results_json(std::get<4>(result)); break;
    case OperationKind::Docker: value = docker_result_json(std::get<5>(result)); break;
  }
  Json out = Json::object();
  out["kind"] = std::string(operation_kind_name(kind));
  out["value"] = std::move(value);
  return json_dump(out);
}

HistoryRow executed_history_row(const ExecutionResult& result) {
  switch (result.kind()) {
    case OperationKind::Cache: return cache_history_row(std::get<0>(result));
    // The two termination kinds share one builder and differ only in the operation name passed in.
    case OperationKind::Process: return process_history_row("process", std::get<1>(result));
    case OperationKind::AppTerminate: return process_history_row("app_terminate", std::get<2>(result));
    case OperationKind::AppGracefulQuit: return quit_history_row(std::get<3>(result));
    case OperationKind::Uninstall: return uninstall_history_row(std::get<4>(result));
    case OperationKind::Docker: return docker_history_row(std::get<5>(result));
  }
  // Reached only for a kind outside the switch; it yields the row of an empty cache summary.
  return cache_history_row({});
}

Result<ExecutionResult> record_executed(HistorySink& sink, ExecutionResult result, std::optional<std::int64_t> begun) {
  // The result is returned only after its row is written; a failed write returns the "internal"
  // error instead of the result.
  TRY_VOID(record_executed_row(sink, executed_history_row(result), begun));
  return result;
}

UserError record_refused(HistorySink& sink, OperationKind kind, UserError refusal, std::optional<std::int64_t> begun) {
  // Uses the kind's name as the row's operation, e.g. Docker becomes "docker".
  return record_refused(sink, operation_kind_name(kind), std::move(refusal), begun);
}

}  // namespace tidora

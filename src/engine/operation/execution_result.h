// What an executed operation answers and the one history row it leaves behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/history_sink.h"
#include "core/json_fwd.h"
#include "core/store.h"
#include "engine/cache/cache_cleaner.h"
#include "engine/operation/operation_plan.h"
#include "engine/operation/operation_request.h"
#include "engine/process/process_terminator.h"
#include "engine/apps/trash.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kHistoryWriteFailed{"history_write_failed"};
}  // namespace codes

struct QuitResult {
  std::string app_name;
  std::string bundle_id;
  std::optional<UserError> quit_error;
  friend bool operator==(const QuitResult&, const QuitResult&) = default;
};

struct DockerResult {
  std::string action;                                      // the action's label
  std::vector<std::string> succeeded;                      // names of removed resources
  std::vector<std::pair<std::string, std::string>> failed;  // (name, message)
  std::string output;                                      // a prune's standard output
  std::optional<std::uint64_t> reclaimed_bytes;
  friend bool operator==(const DockerResult&, const DockerResult&) = default;
};

// "删除镜像", "删除容器", "删除卷", "清理 Docker".
std::string_view docker_action_label(DockerAction action);

// The "value" of each kind's reply.
Json cache_result_json(const CacheCleanSummary& summary);
Json quit_results_json(const std::vector<QuitResult>& results);
Json docker_result_json(const DockerResult& result);
// {"killed", "failed", "details"} of a process or app_terminate reply.
Json termination_report_json(const TerminationReport& report);
Json uninstall_results_json(const std::vector<UninstallResult>& results);

// The executed row of each kind; `operation` is the kind's name.
HistoryRow cache_history_row(const CacheCleanSummary& summary);
HistoryRow quit_history_row(const std::vector<QuitResult>& results);
HistoryRow docker_history_row(const DockerResult& result);
// `operation` is "process" or "app_terminate".
HistoryRow process_history_row(std::string_view operation, const TerminationReport& report);
// Quit errors do not count against an uninstall.
HistoryRow uninstall_history_row(const std::vector<UninstallResult>& results);

// The row of an operation refused after it was taken; `operation` is the kind's name.
HistoryRow refused_history_row(std::string_view operation, std::string_view message);

// The row written before an operation changes anything: what it plans (its targets, counted as
// not done) with the reason "operation_interrupted", so that a run the system stopped midway
// still reads as interrupted. The outcome replaces it.
HistoryRow interrupted_history_row(const OperationPlan& plan);

// What the store must be able to take before an operation of this kind changes anything: a
// refused row with room for a long reason and every figure at its widest, so that the row the
// operation leaves behind is no larger.
HistoryRow history_placeholder_row(std::string_view operation);

// "history_write_failed" for an operation that did nothing because its row (`row`) could not be
// written; the message begins "操作未执行".
UserError history_unwritable_error(const HistoryRow& row, std::string_view failure);
// The same after `refusal`: its message comes first.
UserError history_write_failed_error(const UserError& refusal, const HistoryRow& row,
                                     std::string_view failure);

// Writes the executed row, completing the begun row `begun` when there is one; "internal"
// telling the user to check the history when it fails.
Status record_executed_row(HistorySink& sink, const HistoryRow& row, std::optional<std::int64_t> begun = {});

// Writes the refused row (completing `begun` when there is one) and returns the error to report:
// `refusal` itself, or "history_write_failed" when the row could not be written.
UserError record_refused(HistorySink& sink, std::string_view operation, UserError refusal,
                         std::optional<std::int64_t> begun = {});

// The outcome of one executed operation; one alternative per OperationKind, in its order (the
// two termination kinds share the report type, so build them with std::in_place_index).
struct ExecutionResult
    : std::variant<CacheCleanSummary, TerminationReport, TerminationReport, std::vector<QuitResult>,
                   std::vector<UninstallResult>, DockerResult> {
  using variant::variant;
  OperationKind kind() const { return static_cast<OperationKind>(index()); }
};

// {"kind", "value"} as text.
std::string execution_result_json(const ExecutionResult& result);
HistoryRow executed_history_row(const ExecutionResult& result);
// Writes the executed row (completing `begun` when there is one); the result unchanged, or
// "internal" when the row cannot be written.
Result<ExecutionResult> record_executed(HistorySink& sink, ExecutionResult result,
                                        std::optional<std::int64_t> begun = {});
UserError record_refused(HistorySink& sink, OperationKind kind, UserError refusal,
                         std::optional<std::int64_t> begun = {});

}  // namespace tidora

// The text reports of the cache and process commands.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_operations.h"

namespace tidora {

// "安全", "低风险", "谨慎".
std::string_view cache_safety_label(CacheSafety safety);
// "安全", "低风险", "开发者确认", "隐藏".
std::string_view process_risk_label(ProcessRisk risk);

// The bare key, or "key(name=value, name=value)".
std::string process_reason_text(const ProcessRow& row);

// The item list, then the scan-only line, the nothing-selected line, or the clean's outcome.
std::string format_cache_report(const CliCacheOutcome& outcome, bool scan_only);
// The row list, then the scan-only line, the nothing-selected line, or the termination's
// outcome. Process names and messages come from other programs: their control characters are
// written in the \u{…} form so that they cannot drive the terminal.
std::string format_process_report(const CliProcessOutcome& outcome, bool scan_only);

}  // namespace tidora

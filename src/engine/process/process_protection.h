// Which processes must be left alone, and why; the live re-check of processes before they are
// signalled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "core/store.h"
#include "engine/process/process_types.h"
#include "platform/process_table.h"

namespace tidora {

// Names of system daemons, terminals, assistants and ourselves: never offered for termination.
extern const std::array<std::string_view, 47> protected_process_names;
// This platform's names, protected the same way: the helpers it starts for the program's page
// (the web view's web, network and GPU processes, the sandbox launcher, the session-bus proxy),
// and the Linux counterparts of the system's own roles above: display servers and desktop
// shells, session and login, audio, network, and the terminals.
extern const std::array<std::string_view, 55> platform_protected_process_names;
// Name fragments of applications that run as many cooperating processes.
extern const std::array<std::string_view, 69> multi_process_component_names;

// In order of precedence.
enum class ProtectionClass { ParentOfOthers, MultiProcessComponent, YoungProcess, None };

// A process younger than this is never offered for termination.
inline constexpr std::uint64_t kYoungProcessSecs = 600;

// ASCII case-insensitive, whole name, in either table. A name the kernel cut to 15 bytes is
// matched once the process table has completed it from the executable's name.
bool is_protected_process_name(std::string_view name);

// The running program with everything it started: the process `self_pid` (0: none) and every
// process by the program's own name, with all their descendants. The program is a tree here
// (its page's web and network processes, their sandbox, the bus proxy), and every member is
// protected as the program itself: never offered, never selectable, never signalled.
std::unordered_set<std::uint32_t> own_process_tree(const ProcessTable& table, std::uint32_t self_pid);
// The program's entry points declare their own process as the program, so that its tree is
// found whatever the file is called; until then (unit tests, for one) only the program's name
// marks it. program_process_id gives the declared pid, 0 when none.
void declare_program_process();
std::uint32_t program_process_id();
// Contains one of the fragments (case-sensitive).
bool is_multi_process_component(std::string_view name);

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t epoch_secs_now();
// Seconds since `start_time`; 0 when it lies in the future or the clock reads before the epoch.
std::uint64_t process_age_secs(std::uint64_t start_time, std::uint64_t now_secs = epoch_secs_now());

// Pids that are the parent of at least one process of the table.
std::unordered_set<std::uint32_t> collect_parent_pids(const ProcessTable& table);

ProtectionClass protection_class(std::uint64_t start_time, std::uint32_t pid, std::string_view name,
                                 const std::unordered_set<std::uint32_t>& parents,
                                 std::uint64_t now_secs = epoch_secs_now());
ProtectionInfo protection_info(std::uint64_t start_time, std::uint32_t pid, std::string_view name,
                               const std::unordered_set<std::uint32_t>& parents, bool whitelisted,
                               std::uint64_t now_secs = epoch_secs_now());

// When `is_whitelisted`: whitelisted and protected become true, and an entry without a reason
// gets "process.protect.whitelisted" (its parameters stay). Otherwise nothing changes.
void mark_whitelisted(bool& is_protected, std::optional<std::string>& reason_key, bool& whitelisted,
                      bool is_whitelisted);

// The names the whitelist holds with kind "process", read once for a whole list rather than
// asked row by row. For lists that only show rows: a failed read (busy or broken database,
// poisoned lock) counts as an empty whitelist, so a busy database never empties a list.
class ProcessWhitelist {
 public:
  static ProcessWhitelist read(Guarded<Database>& db);
  // Exact, bytewise.
  bool contains(std::string_view name) const { return names_.contains(std::string(name)); }
  bool protects(std::string_view name) const { return is_protected_process_name(name) || contains(name); }

 private:
  std::unordered_set<std::string> names_;
};

// Answers whether a process name counts as whitelisted.
using WhitelistPredicate = std::function<bool(std::string_view name)>;

// The predicate of termination decisions (the live re-check before signalling): protected names
// count, and so does every name whose query failed, because a whitelisted process must never be
// terminated just because the database could not answer. Without a database (the command line
// when no store could be opened) only protected names count.
WhitelistPredicate new_whitelist_predicate(SharedDatabase db);

// A fresh look at a list of pids just before they are signalled.
class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  // The targets of the pids that still exist, in the requested order.
  virtual Result<std::vector<ProcessTarget>> snapshot(std::span<const std::int32_t> pids) = 0;
};

// The targets of `pids` in `table` (already refreshed): missing pids are left out; whitelisted
// comes from the predicate, or from membership of the program's own tree (`self_pid` as in
// own_process_tree), protected from the process's protection.
std::vector<ProcessTarget> snapshot_processes(std::span<const std::int32_t> pids, const ProcessTable& table,
                                              const WhitelistPredicate& is_whitelisted, std::uint32_t self_pid = 0);

// The system lookup: reads a process table of its own for every snapshot (no CPU measurement,
// no pause, no shared state) and never fails.
class SystemProcessLookup final : public ProcessLookup {
 public:
  using TableFactory = std::function<std::unique_ptr<ProcessTable>()>;
  // Over this machine's table, with the declared program (program_process_id).
  explicit SystemProcessLookup(WhitelistPredicate is_whitelisted);
  SystemProcessLookup(WhitelistPredicate is_whitelisted, TableFactory make_table, std::uint32_t self_pid = 0);
  Result<std::vector<ProcessTarget>> snapshot(std::span<const std::int32_t> pids) override;

 private:
  WhitelistPredicate is_whitelisted_;
  TableFactory make_table_;
  std::uint32_t self_pid_ = 0;
};

}  // namespace tidora

// The running processes as a busy test sees them: names, arguments and owners, nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace tidora {

struct NamedProcess {
  std::uint32_t pid = 0;
  std::string name;                // completed as the process table completes it
  std::optional<std::string> exe;  // only when asked for, and when it can be read
  std::vector<std::string> args;   // only when asked for; empty for the kernel's own threads
};

struct ProcessNameQuery {
  // Only the processes of these users and of root (a root process may be working in any home;
  // a user left out cannot be using the files in question). Empty: every process.
  std::vector<std::uint32_t> owners;
  bool exe = false;
  bool args = false;
  // Only processes whose name this accepts are read further (owner, executable, arguments): a
  // name costs one small read, the rest is left alone for the many that cannot matter. None:
  // every process.
  std::function<bool(std::string_view name)> name_filter = {};
};

// The processes that match `query`, read now, in the table's order. A process's owner is the
// owner /proc shows (its effective user, root for one that hides itself). Unreadable processes
// are left out; never fails.
std::vector<NamedProcess> read_process_names(const ProcessNameQuery& query);

}  // namespace tidora

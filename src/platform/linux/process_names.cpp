#include "platform/process_names.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/proc_parse.h"

namespace tidora {

std::vector<NamedProcess> read_process_names(const ProcessNameQuery& query) {
  std::vector<NamedProcess> out;
  std::string buf;
  ProcFolder("/proc").for_each_process([&](int proc_fd, std::string_view id, std::uint32_t pid) {
    const std::string dir(id);
    // The name alone: the kernel's 15 bytes, completed from the executable when cut short.
    if (!read_proc_file_at(proc_fd, (dir + "/comm").c_str(), buf) || buf.empty()) return;  // ended meanwhile
    std::string_view comm(buf);
    if (comm.ends_with('\n')) comm.remove_suffix(1);
    std::optional<std::string> exe;
    if (query.exe || comm.size() == kCommBytes) exe = read_exe_link_at(proc_fd, dir + "/exe");
    NamedProcess p;
    p.pid = pid;
    p.name = complete_comm(comm, exe);
    if (query.name_filter && !query.name_filter(p.name)) return;
    // The owner comes from the directory itself: one call, no file to open.
    if (!query.owners.empty()) {
      struct stat st {};
      if (::fstatat(proc_fd, dir.c_str(), &st, 0) != 0) return;
      if (st.st_uid != 0 && std::ranges::find(query.owners, st.st_uid) == query.owners.end()) return;
    }
    if (query.exe) p.exe = std::move(exe);
    if (query.args) {
      if (const auto cmdline = read_small_file("/proc/" + dir + "/cmdline")) p.args = split_cmdline(*cmdline);
    }
    out.push_back(std::move(p));
  });
  return out;
}

}  // namespace tidora

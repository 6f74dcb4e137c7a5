#include "platform/process_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "platform/linux/proc_parse.h"

namespace tidora {

std::vector<NamedProcess> read_process_names(const ProcessNameQuery& query) {
  std::vector<NamedProcess> out;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return out;
  const int proc_fd = ::dirfd(proc.get());
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view id = entry->d_name;
    std::uint32_t pid = 0;
    const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
    if (ec != std::errc{} || ptr != id.data() + id.size() || pid == 0) continue;
    // The owner comes from the directory itself: one call, no file to open, and the processes
    // of other users are passed over before anything of theirs is read.
    if (query.owner) {
      struct stat st {};
      if (::fstatat(proc_fd, entry->d_name, &st, 0) != 0) continue;
      if (st.st_uid != *query.owner && st.st_uid != 0) continue;
    }
    const std::string dir = "/proc/" + std::string(id);
    const auto stat_text = read_small_file(dir + "/stat");
    if (!stat_text) continue;  // ended meanwhile
    auto stat = parse_proc_stat(*stat_text);
    if (!stat) continue;
    NamedProcess p;
    p.pid = pid;
    if (stat->kernel_thread) {
      p.name = std::move(stat->comm);
      out.push_back(std::move(p));
      continue;
    }
    // The executable is read only where the name needs completing, unless asked for.
    std::optional<std::string> exe;
    if (query.exe || stat->comm.size() == kCommBytes) exe = read_exe_link(dir + "/exe");
    p.name = complete_comm(stat->comm, exe);
    if (query.exe) p.exe = std::move(exe);
    if (query.args) {
      if (const auto cmdline = read_small_file(dir + "/cmdline")) p.args = split_cmdline(*cmdline);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tidora

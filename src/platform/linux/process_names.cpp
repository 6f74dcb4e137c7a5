#include "platform/process_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "platform/linux/proc_parse.h"

namespace tidora {
namespace {

// The `comm` file of one process: a single short read into a buffer on the stack, as this runs
// for every process of the machine.
std::optional<std::string> read_comm(int proc_fd, std::string_view pid) {
  char path[32];
  const int len = std::snprintf(path, sizeof path, "%.*s/comm", static_cast<int>(pid.size()), pid.data());
  if (len <= 0 || static_cast<std::size_t>(len) >= sizeof path) return std::nullopt;
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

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
    const std::string dir = "/proc/" + std::string(id);
    // The name alone: the kernel's 15 bytes, completed from the executable when cut short.
    const auto comm = read_comm(proc_fd, id);
    if (!comm) continue;  // ended meanwhile
    std::optional<std::string> exe;
    if (query.exe || comm->size() == kCommBytes) exe = read_exe_link(dir + "/exe");
    NamedProcess p;
    p.pid = pid;
    p.name = complete_comm(*comm, exe);
    if (query.name_filter && !query.name_filter(p.name)) continue;
    // The owner comes from the directory itself: one call, no file to open.
    if (query.owner) {
      struct stat st {};
      if (::fstatat(proc_fd, entry->d_name, &st, 0) != 0) continue;
      if (st.st_uid != *query.owner && st.st_uid != 0) continue;
    }
    if (query.exe) p.exe = std::move(exe);
    if (query.args) {
      if (const auto cmdline = read_small_file(dir + "/cmdline")) p.args = split_cmdline(*cmdline);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tidora

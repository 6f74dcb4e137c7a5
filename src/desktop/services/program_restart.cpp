/*
 * Captures how this process was started, from /proc, and later replaces the process image with
 * that same start through execv.
 */
#include "desktop/services/program_restart.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/file_read.h"

namespace tidora {

std::expected<ProgramStart, std::string> this_program_start() {
  std::error_code ec;
  ProgramStart start;
  start.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's own path is unknown: " + ec.message());
  std::optional<std::string> cmdline = read_file_contents("/proc/self/cmdline");
  if (!cmdline) return std::unexpected("the program's arguments are unknown");
  std::string_view rest = *cmdline;
  // /proc/self/cmdline separates arguments with NUL and ends with one, so "a\0b\0" yields
  // {"a","b"} and no empty last argument; a text without a final NUL keeps its last piece through
  // the break.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    start.argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // An empty command line still gives execv an argv[0].
  if (start.argv.empty()) start.argv.push_back(start.program.string());
  return start;
}

ServiceResult restart_program(const ProgramStart& start) {
  std::vector<char*> argv;
  for (const std::string& arg : start.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Descriptors the toolkits opened without close-on-exec must not leak into the new image.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(start.program.c_str(), argv.data());
  // Reached only if execv failed; close-on-exec marks act only at exec, so the descriptors stay
  // open in this process.
  return std::unexpected("the program could not restart: " + IoError::from_errno(errno).text());
}

}  // namespace tidora

#include "cli/cli_output.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace tidora {
namespace {

// The errno of each stream's first failed write or flush; 0 while none failed.
int g_stdout_error = 0;
int g_stderr_error = 0;

void note(std::FILE* stream, bool ok) {
  if (ok && !std::ferror(stream)) return;
  int& slot = stream == stderr ? g_stderr_error : g_stdout_error;
  // A failure without an errno of its own still counts.
  if (slot == 0) slot = errno != 0 ? errno : EIO;
}

void write_to(std::FILE* stream, std::string_view text) {
  errno = 0;
  note(stream, std::fwrite(text.data(), 1, text.size(), stream) == text.size());
}

void flush(std::FILE* stream) {
  errno = 0;
  note(stream, std::fflush(stream) == 0);
}

}  // namespace

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void write_stdout(std::string_view text) { write_to(stdout, text); }

void write_stderr(std::string_view text) { write_to(stderr, text); }

void flush_stdout() { flush(stdout); }

void flush_stderr() { flush(stderr); }

int finish_output(int status) {
  flush(stdout);
  if (g_stdout_error != 0) {
    write_stderr(fmt::format("无法写入标准输出: {}\n", std::strerror(g_stdout_error)));
  }
  flush(stderr);
  return g_stdout_error != 0 || g_stderr_error != 0 ? 1 : status;
}

}  // namespace tidora

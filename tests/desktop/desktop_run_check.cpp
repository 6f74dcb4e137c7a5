// Stands in for the desktop program in start-up tests that need no window: it runs the real
// start-up with a shell that must never be reached (the store failure ends the process first).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop/desktop_run.h"

int main(int argc, char** argv) {
  tidora::DesktopParts parts;
  parts.make_shell = []() -> std::unique_ptr<tidora::ShellBackend> {
    std::fputs("shell reached\n", stderr);
    std::exit(3);
  };
  tidora::run(argc, argv, std::move(parts));
  return 0;
}

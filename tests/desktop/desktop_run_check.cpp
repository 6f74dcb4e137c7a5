// Stands in for the desktop program in start-up tests that need no window: it runs the real
// start-up with a shell that is the session's one instance without any display and must never
// be reached beyond that (the store failure ends the process first).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop/start/desktop_run.h"

namespace {

class FirstInstanceOnly final : public tidora::ShellBackend {
 public:
  std::expected<tidora::InstanceRole, std::string> claim_instance(std::string_view) override {
    return tidora::InstanceRole::First;
  }
  void add_service(tidora::ShellService) override { reached(); }
  std::expected<void, std::string> run(tidora::ShellHooks, const tidora::AppConfig&) override { reached(); }

 private:
  [[noreturn]] static void reached() {
    std::fputs("shell reached\n", stderr);
    std::exit(3);
  }
};

}  // namespace

int main(int argc, char** argv) {
  tidora::DesktopParts parts;
  parts.make_shell = [] { return std::make_unique<FirstInstanceOnly>(); };
  tidora::run(argc, argv, std::move(parts));
  return 0;
}

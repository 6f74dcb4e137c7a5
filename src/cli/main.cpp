#include "cli/cli.h"
#include "cli/desktop_start.h"
#include "engine/process/process_protection.h"

int main(int argc, char** argv) {
  // Without arguments the desktop program beside this one opens the window in this process.
  if (argc <= 1) tidora::start_desktop_program();
  tidora::declare_program_process();
  return tidora::cli_main(argc, argv);
}

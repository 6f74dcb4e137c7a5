#include "cli/cli.h"
#include "cli/desktop_start.h"

int main(int argc, char** argv) {
  // Without arguments the desktop program beside this one opens the window in this process.
  if (argc <= 1) tidora::start_desktop_program();
  return tidora::cli_main(argc, argv);
}

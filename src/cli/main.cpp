#include "cli/cli.h"
#include "desktop/shell/gtk_desktop.h"

int main(int argc, char** argv) {
  // Without arguments the command line opens the desktop application in its own process.
  if (argc <= 1) {
    tidora::run(argc, argv, tidora::gtk_desktop_parts());
    return 0;
  }
  return tidora::cli_main(argc, argv);
}

#include <malloc.h>

#include "cli/cli.h"
#include "cli/desktop_start.h"
#include "engine/process/process_protection.h"

int main(int argc, char** argv) {
  // Without arguments the desktop program beside this one opens the window in this process.
  if (argc <= 1) tidora::start_desktop_program();
  tidora::declare_program_process();
  // A scan runs a few dozen threads that each allocate a little; an arena for each would keep
  // far more memory than the scan ever holds at once. Two arenas keep the threads from queuing
  // on one lock.
  mallopt(M_ARENA_MAX, 2);
  return tidora::cli_main(argc, argv);
}

// The desktop program: everything happens in the desktop start-up.
#include <malloc.h>

#include "desktop/shell/gtk_desktop.h"
#include "desktop/shell/renderer.h"
#include "desktop/start/desktop_run.h"

int main(int argc, char** argv) {
  // By default each thread that allocates gets a malloc arena of its own and keeps what it freed
  // there; the command workers and scan pools share two instead, which keeps a few mebibytes of
  // freed replies and scan results from lingering per thread. Set before any thread starts.
  mallopt(M_ARENA_MAX, 2);
  // Replies to the page run to a few hundred KiB every few seconds, and the page's files are
  // decoded into buffers as large. Left to itself malloc raises its mmap threshold after the
  // first such buffer is freed and from then on carves them from the heap, where what they
  // leave behind stays resident; a fixed threshold gives each back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  tidora::declare_desktop_program();
  tidora::set_engine_options();
  tidora::run(argc, argv, tidora::gtk_desktop_parts());
  return 0;
}

// Stands in for the desktop program's entry in the self-check test: "--probe-sandbox" anywhere
// among the arguments runs the self-check and nothing else.
#include <span>

#include "desktop/start/sandbox_probe.h"

int main(int argc, char** argv) {
  if (!tidora::has_probe_sandbox_switch(std::span<const char* const>(argv, argc))) return 2;
  tidora::probe_sandbox();
  return 0;
}

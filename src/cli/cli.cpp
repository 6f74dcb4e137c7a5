#include "cli/cli.h"

#include <cstdio>

namespace tidora {

int cli_main(int, char**) {
  std::fputs("Tidora CLI v1.0.1\n", stdout);
  return 0;
}

}  // namespace tidora

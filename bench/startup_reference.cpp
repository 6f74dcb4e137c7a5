// The yardstick of bench/cli_startup.sh: a program that does nothing but print a line, linked
// by the script against the same shared libraries as tidora-cli, so that what it costs to start
// is the loader's and the C++ runtime's alone.
#include <cstdio>

int main() {
  std::fputs("tidora-cli 1.0.1\n", stdout);
  return 0;
}

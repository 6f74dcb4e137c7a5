#include "cli/cli.h"

int main(int argc, char** argv) { return tidora::cli_main(argc, argv); }

// Entry of tidora-cli: option parsing and dispatch.
#pragma once

namespace tidora {

// Parses the arguments, runs one command and returns the exit status.
int cli_main(int argc, char** argv);

}  // namespace tidora

// tidora-cli started without arguments: the desktop program `Tidora` installed beside it takes
// over the process (same pid), so the desktop application runs in the process the user started
// while the command line itself links no GUI library.
#pragma once

namespace tidora {

// Hands the process to the `Tidora` in this program's own folder (links resolved), started with
// its own path as its only argument, as when it is started directly: its restart after an
// update then starts the same program again. When that program is missing or cannot be run,
// one line goes to standard error and the process ends with status 1.
[[noreturn]] void start_desktop_program();

}  // namespace tidora

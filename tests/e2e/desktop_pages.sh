#!/usr/bin/env bash
# The pages of the desktop program, driven in the real program (the test driver: the desktop
# program with a control line) on a virtual display, with its own session bus, a temporary home
# and the fake docker first on PATH. The shared functions are in desktop_pages/lib.bash; each
# flow is one file desktop_pages/NN-<name>.bash (lib.bash says how a flow is written).
# Waits poll with a bound; nothing here measures time.
set -euo pipefail

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?}/tests/e2e/support.bash"
pages_dir=$src/tests/e2e/desktop_pages

if [ "${1:-}" != --inside ]; then
  new_work
  desktop_session_home
  # The fake docker answers first; nothing under /usr/local (a real docker among them) is reachable.
  mkdir -p "$work/bin"
  cp "$fakes/docker" "$work/bin/docker"
  chmod +x "$work/bin/docker"
  export PATH=$work/bin:/usr/bin:/bin
  export TIDORA_FAKE_DOCKER_DIR=$work/docker
  mkdir -p "$TIDORA_FAKE_DOCKER_DIR/answers"
  run_inside_display -s "-screen 0 1280x1024x24"
fi

work=$2
# shellcheck source=desktop_pages/lib.bash
source "$pages_dir/lib.bash"
# A system tray holds the menu-bar icon, so that closing the window only hides it.
start_system_tray
echo "$tray_pid" >>"$owned_pids"
run_flows "$pages_dir"
echo "desktop pages: all flows passed"

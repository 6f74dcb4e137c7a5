#!/usr/bin/env bash
# The pages of the desktop program, driven in the real program (the test driver: the desktop
# program with a control line) on a virtual display, with its own session bus, a temporary home
# and the fake docker first on PATH. The shared functions are in desktop_pages/lib.bash; each
# flow is one file desktop_pages/NN-<name>.bash (lib.bash says how a flow is written).
# Waits poll with a bound; nothing here measures time.
set -euo pipefail

bin=${TIDORA_BINARY_DIR:?}
src=${TIDORA_SOURCE_DIR:?}
pages_dir=$src/tests/e2e/desktop_pages

if [ "${1:-}" != --inside ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/tmp" "$work/run" "$work/bin"
  chmod 700 "$work/run"
  export HOME=$work/home TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run
  # The fake docker answers first; nothing under /usr/local (a real docker among them) is reachable.
  cp "$src/tests/fakes/docker" "$work/bin/docker"
  chmod +x "$work/bin/docker"
  export PATH=$work/bin:/usr/bin:/bin
  export TIDORA_FAKE_DOCKER_DIR=$work/docker
  mkdir -p "$TIDORA_FAKE_DOCKER_DIR/answers"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  # Sanitized builds: a false report from inside the web view's engine (see the file).
  export UBSAN_OPTIONS="suppressions=$src/tests/e2e/webkit-ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  status=0
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" --inside "$work" || status=$?
  exit $status
fi

work=$2
# shellcheck source=desktop_pages/lib.bash
source "$pages_dir/lib.bash"
run_flows "$pages_dir"
echo "desktop pages: all flows passed"

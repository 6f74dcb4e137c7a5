#!/usr/bin/env bash
# Root scanning a home that another user owns (an administrator cleaning a user's home, sudo -E):
# a tool of the home owner's that runs keeps that owner's cache out of the scan and the clean, as
# one of the scanning user's own would; a third user's tool does not. Needs root (to run the
# tools as other users); runs in a pid namespace of its own where the system allows one, so the
# tools it starts are the only ones it sees.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
own_process_list "$@"
use_cli
if [ "$(id -u)" -ne 0 ]; then
  skip "running tools as the home's owner and as a third user needs root"
  finish busy_home_owner
fi
fakes_first_on_path
# Go is installed; its clean command is never reached here.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/go"
chmod +x "$work/bin/go"
export SHELL="$fakes/login-shell"
chmod 755 "$work"

owner=65534 third=65533
export HOME="$work/home" TMPDIR="$work/tmp"
unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME/.cache/go-build/00" "$TMPDIR"
head -c 3145728 /dev/zero >"$HOME/.cache/go-build/00/0011-d"
chown -R "$owner:$owner" "$HOME"

# A sleeper named gopls (Go's language server) in a folder every user may read.
mkdir -p "$work/tools"
chmod 755 "$work/tools"
cp "$(command -v sleep)" "$work/tools/gopls"
sleepers=()
before_cleanup() {
  local pid
  for pid in "${sleepers[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}

# start_gopls UID: a gopls of that user's, running once the call returns.
start_gopls() {
  setpriv --reuid="$1" --regid="$1" --clear-groups "$work/tools/gopls" 300 &
  local pid=$!
  sleepers+=("$pid")
  for _ in $(seq 1 200); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = gopls ] && [ "$(stat -c %u "/proc/$pid")" = "$1" ] && return
    sleep 0.05
  done
  fail "the gopls of user $1 did not start"
}

# go_cache_listed LABEL: whether the scan lists the Go cache.
go_cache_listed() {
  run --scan
  [ "$status" -eq 0 ] || fail "$1: --scan exited $status: $(cat "$err")"
  grep -q 'cache\.item\.goBuildCache' "$out"
}

go_cache_listed "nothing running" || fail "nothing running: the Go cache is not listed: $(cat "$out")"

start_gopls "$third"
go_cache_listed "a third user's gopls" || fail "a third user's gopls hid the owner's Go cache: $(cat "$out")"

start_gopls "$owner"
! go_cache_listed "the owner's gopls" || fail "the owner's gopls left the Go cache listed: $(cat "$out")"
run --cache
[ "$status" -eq 0 ] || fail "--cache exited $status: $(cat "$err")"
[ -e "$HOME/.cache/go-build/00/0011-d" ] || fail "a clean while the owner's gopls runs removed the Go cache"

finish busy_home_owner

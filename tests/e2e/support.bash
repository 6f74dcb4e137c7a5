# Shared by the end-to-end scripts (sourced, not run): the programs under test, a work folder
# that is removed when the script ends, a home and temporary folder of the test's own, fakes
# first on PATH, the failure count and, for tidora-cli, running it and checking its report.

src="${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}"
bin="${TIDORA_BINARY_DIR:?TIDORA_BINARY_DIR is not set}"
fakes="$src/tests/fakes"
# The Python the scripts embed imports what it shares from here (e2e_checks.py).
export PYTHONPATH="$src/tests/e2e${PYTHONPATH:+:$PYTHONPATH}"

# need_program VAR NAME: VAR names the built program NAME; the script ends when it is missing.
need_program() {
  local path="$bin/$2"
  [ -x "$path" ] || { echo "FAIL: no executable at $path"; exit 1; }
  printf -v "$1" '%s' "$path"
}

# new_work: a fresh work folder in `work`, removed when the script exits, after the script's
# own before_cleanup (when it defines one) has stopped what it started.
new_work() {
  work="$(mktemp -d)"
  trap 'if declare -F before_cleanup >/dev/null; then before_cleanup; fi; rm -rf "$work"' EXIT
}

# own_home: HOME and TMPDIR in the work folder, neither shared with anything else; the caches
# and the Trash are found below that home (no XDG folder of the caller's).
own_home() {
  export HOME="$work/home" TMPDIR="$work/tmp"
  unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME
  mkdir -p "$HOME" "$TMPDIR"
}

# fakes_first_on_path: a docker that always fails in the work folder's bin, first on a PATH of
# system folders only: the machine's own client (or anything under /usr/local) is never reached.
fakes_first_on_path() {
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexit 1\n' >"$work/bin/docker"
  chmod +x "$work/bin/docker"
  export PATH="$work/bin:/usr/bin:/bin"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# skip WHY: a check that cannot run here (it needs root, a mount or a private namespace) says so;
# the script then ends as skipped rather than passed, unless a check failed.
skipped=0
skip() {
  echo "SKIP: $*"
  skipped=$((skipped + 1))
}

# python_checks ARGS...: runs `python3 ARGS`, checks written in Python that end with
# e2e_checks.end(), and adds their failed and skipped checks to the script's own counts. Python
# that ends any other way (an exception) counts as one failed check.
python_checks() {
  local counts="$work/python-check-counts" status=0 failed skipped_there
  rm -f "$counts"
  E2E_CHECK_COUNTS="$counts" python3 "$@" || status=$?
  read -r failed skipped_there 2>/dev/null <"$counts" || failed=0 skipped_there=0
  [ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  failures=$((failures + failed))
  skipped=$((skipped + skipped_there))
}

# The status that ctest lists as skipped (SKIP_RETURN_CODE in CMakeLists.txt).
skip_status=77

# finish NAME: the summary line and the exit status.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  if [ "$skipped" -ne 0 ]; then
    echo "$1: $skipped check(s) skipped, the others passed"
    exit "$skip_status"
  fi
  echo "$1: all checks passed"
  exit 0
}

# as_ordinary_user PATH...: the files belong to an ordinary user, as a user's caches do. As root
# they are handed to nobody; any other user already is one, and owns them.
as_ordinary_user() {
  [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$@"
}

# --- The desktop programs on a virtual display ---

# desktop_session_home: the folders a desktop session needs, private to the test.
desktop_session_home() {
  mkdir -p "$work/home" "$work/tmp" "$work/run"
  chmod 700 "$work/tmp" "$work/run"
  export HOME=$work/home TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  # Sanitized builds: a false report from inside the web view's engine (see the file).
  export UBSAN_OPTIONS="suppressions=$src/tests/e2e/webkit-ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
}

# Runs a command as the child of a process of the test's own that adopts whatever the command
# leaves running and collects each such process the moment it ends, as a desktop session does:
# the machine's first process may not, and a zombie still counts as a running process.
reaper_py='import ctypes, os, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
child = os.fork()
if child == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
while True:
    pid, status = os.wait()
    if pid == child:
        sys.exit(os.waitstatus_to_exitcode(status))'

# run_inside_display [XVFB ARGS...]: runs this script again with "--inside <work>" on a free
# virtual display with a session bus of its own, under the reaper above, and exits with its
# status.
run_inside_display() {
  local status=0
  xvfb-run -a "$@" dbus-run-session -- python3 -c "$reaper_py" bash "$0" --inside "$work" || status=$?
  exit $status
}

# inside_display: the toolkit settings of a run on the virtual display.
inside_display() {
  export GDK_BACKEND=x11 LANGUAGE=en LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
}

# --- A system tray on the virtual display ---

# start_system_tray: a system tray of the test's own on the display, as a panel offers one; the
# menu-bar icon's stand-in docks into it. Sets `tray_pid`; `tray_log` gets "ready", then
# "icons <n>" each time the number of icons that it holds changes.
start_system_tray() {
  local program=$bin/tidora-system-tray
  [ -x "$program" ] || { echo "FAIL: no executable at $program"; exit 1; }
  tray_log=$work/system-tray.log
  "$program" >"$tray_log" 2>&1 &
  tray_pid=$!
  for _ in $(seq 1 240); do
    grep -qx ready "$tray_log" && return 0
    kill -0 "$tray_pid" 2>/dev/null || break
    sleep 0.25
  done
  echo "FAIL: the system tray did not start: $(cat "$tray_log")"
  exit 1
}

# tray_log_lines: how many lines the system tray has printed so far.
tray_log_lines() { wc -l <"$tray_log"; }

# wait_for_tray_icon [LINES]: waits until the tray says, after its first LINES lines (default
# none), that it holds an icon; false after about a minute.
wait_for_tray_icon() {
  local count
  for _ in $(seq 1 240); do
    count=$(tail -n +"$((${1:-0} + 1))" "$tray_log" | sed -n 's/^icons //p' | tail -n 1)
    [ "${count:-0}" -gt 0 ] && return 0
    sleep 0.25
  done
  return 1
}

# --- tidora-cli ---

# use_cli: `cli` is tidora-cli; `out` and `err` keep what a run printed.
use_cli() {
  need_program cli tidora-cli
  out="$work/out" err="$work/err"
}

# fresh_home NAME: a new, empty home folder for the next runs.
fresh_home() {
  export HOME="$work/$1"
  mkdir -p "$HOME"
}

# run ARGS...: runs the program, keeping stdout, stderr and the status.
run() {
  "$cli" "$@" >"$out" 2>"$err"
  status=$?
}

# check_head LABEL: the banner, the status line and an empty line start the report.
check_head() {
  [ "$(sed -n 1p "$out")" = "Tidora CLI v1.0.1" ] || fail "$1: banner line 1 was '$(sed -n 1p "$out")'"
  [ "$(sed -n 2p "$out")" = "==========================================" ] || fail "$1: banner line 2"
  sed -n 3p "$out" | grep -Eq '^系统状态: CPU +[0-9.]+%   内存 +[0-9.]+%   磁盘 +[0-9.]+%$' ||
    fail "$1: status line was '$(sed -n 3p "$out")'"
  [ -z "$(sed -n 4p "$out")" ] || fail "$1: no empty line after the status line"
}

# check_refused LABEL PREFIX: status 1, the head alone on stdout, one error line on stderr that
# begins with PREFIX; merged, the head comes before the error line. Runs the program itself with
# the arguments after PREFIX.
check_refused() {
  local label="$1" prefix="$2"
  shift 2
  run "$@"
  [ "$status" -eq 1 ] || fail "$label: exited $status"
  check_head "$label"
  [ "$(wc -l <"$out")" -eq 4 ] || fail "$label: printed a report: $(cat "$out")"
  grep -q "^$prefix." "$err" && [ "$(wc -l <"$err")" -eq 1 ] || fail "$label: stderr was '$(cat "$err")'"
  "$cli" "$@" >"$out" 2>&1
  [ "$(sed -n 1p "$out")" = "Tidora CLI v1.0.1" ] && sed -n 3p "$out" | grep -q '^系统状态: ' &&
    sed -n 5p "$out" | grep -q "^$prefix" || fail "$label: merged output was in another order: $(cat "$out")"
}

# --- Private namespaces (root) ---

# enter_private_namespaces "$@": the script runs on in a mount and a pid namespace of its own,
# where every process is the test's own and mounts (binds over the store, a small tmpfs, a
# /proc/stat of our own) stay private, with `private_ns=1`: the first call starts the script
# again there with "--inside <work>" and exits with its status; that run takes over the work
# folder. Where the system refuses the namespaces, the script runs on here with a work folder of
# its own and `private_ns=0`, and checks that need them must skip, saying so.
enter_private_namespaces() {
  if [ "${1:-}" = "--inside" ]; then
    work="$2"
    private_ns=1
    # The namespace's first pids are below what the process lists look at (50 and 100).
    echo 1000 >/proc/sys/kernel/ns_last_pid
    return
  fi
  new_work
  local why status=0
  if why="$(unshare --mount --pid --fork --mount-proc true 2>&1)"; then
    unshare --mount --pid --fork --mount-proc bash "$0" --inside "$work" || status=$?
    exit $status
  fi
  echo "note: no private mount and pid namespace here (${why:-refused}): the checks that need one are skipped"
  private_ns=0
}

# own_process_list "$@": the script runs on in a pid namespace with a /proc of its own, so that the
# processes it sees (a package tool that makes a cache count as in use, a zombie in a listing of
# at most 40 rows) are its own alone, never another user's or another test's. The first call
# starts the script again there with the same arguments and exits with its status; that run takes
# over the work folder, with `private_pids=1`. An ordinary user gets the namespace inside a user
# namespace that keeps their own uid. Where the system refuses both, the script runs on here with
# `private_pids=0`, saying so.
own_process_list() {
  if [ -n "${TIDORA_E2E_OWN_PIDS:-}" ]; then
    work=$TIDORA_E2E_OWN_PIDS
    unset TIDORA_E2E_OWN_PIDS
    private_pids=1
    return
  fi
  new_work
  local how status=0
  for how in "" "--user --map-current-user"; do
    # shellcheck disable=SC2086
    if unshare $how --mount --pid --fork --mount-proc true 2>/dev/null; then
      TIDORA_E2E_OWN_PIDS=$work unshare $how --mount --pid --fork --mount-proc bash "$0" "$@" || status=$?
      exit $status
    fi
  done
  echo "note: no private pid namespace here: the checks see this machine's processes"
  private_pids=0
}

# pids_from N: in a pid namespace of the test's own, the processes started from now on get pids
# of N and above, past the first hundred that the process lists pass over as the system's own.
# Set directly where the kernel lets us (root), else reached by starting short-lived processes.
pids_from() {
  { echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; } 2>/dev/null && return
  local pid=0
  while [ "$pid" -lt "$1" ]; do
    : &
    pid=$!
    wait "$pid"
  done
}

# look_older SECONDS: inside the namespaces, every process seems to have started SECONDS
# earlier (a /proc/stat whose boot time is earlier), so that a zombie of ours counts as old
# enough to be selected by default.
look_older() {
  sed -E "s/^btime ([0-9]+)\$/echo btime \$((\\1 - $1))/e" /proc/stat >"$work/proc-stat"
  mount --bind "$work/proc-stat" /proc/stat
}

# make_zombie NAME: a zombie named NAME, the child of a `sleep` that never reaps it; sets
# `holder` (the sleep) and `zpid` (the zombie, empty when none could be made). The child (a copy
# of bash) ends only once its parent has become `sleep`: a child that ended sooner would be
# reaped by the parent bash itself.
make_zombie() {
  cp "$(command -v bash)" "$work/bin/$1"
  cat >"$work/zombie-child" <<'EOF_CHILD'
n=0
while [ "$n" -lt 1000 ]; do
  read -r parent 2>/dev/null </proc/$PPID/comm && [ "$parent" = sleep ] && exit 0
  sleep 0.01
  n=$((n + 1))
done
EOF_CHILD
  bash -c '"$1" "$2" & exec sleep 300' _ "$work/bin/$1" "$work/zombie-child" &
  holder=$!
  zpid=""
  for _ in $(seq 1 400); do
    zpid="$(cat "/proc/$holder/task/$holder/children" 2>/dev/null | tr -d ' ')"
    if [ -n "$zpid" ] && [ "$(sed -E 's/^.*\) (.).*$/\1/' "/proc/$zpid/stat" 2>/dev/null)" = "Z" ]; then
      return
    fi
    zpid=""
    sleep 0.05
  done
}

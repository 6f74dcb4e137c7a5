# Shared by the end-to-end scripts of tidora-cli's cache and process commands (sourced, not run):
# a work folder with its own TMPDIR, a docker that always fails first on PATH (the machine's own
# client must never be reached), running the program and checking the report's head.
# Callers set `cli` and `work` first.

export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/docker"
chmod +x "$work/bin/docker"
export PATH="$work/bin:/usr/bin:/bin"
out="$work/out" err="$work/err"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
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

# finish NAME: the summary line and the exit status.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1: all checks passed"
  exit 0
}

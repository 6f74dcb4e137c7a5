#!/usr/bin/env bash
# tidora-cli whose output cannot be written: into a full device or a pipe whose reader has gone,
# each command ends with status 1 and says so on standard error; with standard error broken too,
# the status alone tells.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
new_work
use_cli
own_home
fakes_first_on_path
[ -w /dev/full ] || { skip "no writable /dev/full here"; finish cli_output; }

full_message="无法写入标准输出: $(python3 -c 'import errno, os; print(os.strerror(errno.ENOSPC))')"
# A short output (held in the buffer until the end), a whole report, and the history's own path.
for args in "--version" "--help" "--scan" "--history"; do
  # shellcheck disable=SC2086
  "$cli" $args >/dev/full 2>"$err"
  status=$?
  [ "$status" -eq 1 ] || fail "$args into /dev/full exited $status"
  [ "$(cat "$err")" = "$full_message" ] || fail "$args into /dev/full said: $(cat "$err")"
  # shellcheck disable=SC2086
  "$cli" $args >/dev/full 2>/dev/full
  status=$?
  [ "$status" -eq 1 ] || fail "$args with both streams full exited $status"
  # shellcheck disable=SC2086
  "$cli" $args >"$out" 2>"$err"
  status=$?
  [ "$status" -eq 0 ] && [ -s "$out" ] && [ ! -s "$err" ] || fail "$args into a file exited $status: $(cat "$err")"
done

# A pipe whose reader has already gone; the program starts with the default SIGPIPE action.
python3 - "$cli" <<'PY' || failures=$((failures + 1))
import errno, os, subprocess, sys

cli = sys.argv[1]
failed = False
for args in (["--version"], ["--scan"]):
    r, w = os.pipe()
    os.close(r)
    done = subprocess.run([cli, *args], stdout=w, stderr=subprocess.PIPE, text=True)
    os.close(w)
    want = f"无法写入标准输出: {os.strerror(errno.EPIPE)}\n"
    if done.returncode != 1 or done.stderr != want:
        print(f"FAIL: {args} into a closed pipe: status {done.returncode}, said {done.stderr!r}")
        failed = True
sys.exit(1 if failed else 0)
PY

finish cli_output

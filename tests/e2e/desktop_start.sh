#!/usr/bin/env bash
# Start-up of the desktop program when its store cannot be opened (the home folder lies below a
# regular file): it reports "无法初始化存储" with the error's debug form and ends with status 101
# before any shell, window or display is involved.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program check tidora-run-check
new_work
: >"$work/plain-file"
mkdir -p "$work/tmp"

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/plain-file/home" TMPDIR="$work/tmp" "$check" \
  >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 101 ] || fail "exited $status, expected 101; stderr: $(cat "$work/err")"
grep -q '无法初始化存储: UserError { code: ErrorCode("internal"), message: "' "$work/err" ||
  fail "no store failure report: $(cat "$work/err")"
[ "$(grep -c '无法初始化存储' "$work/err")" -eq 1 ] || fail "the report is not one line: $(cat "$work/err")"
! grep -q 'shell reached' "$work/err" || fail "the shell was built after the store failed"
[ ! -s "$work/out" ] || fail "wrote to stdout: $(cat "$work/out")"
[ ! -e "$work/plain-file/home" ] || fail "created something below the regular file"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok"

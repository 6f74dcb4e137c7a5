#!/usr/bin/env bash
# tidora-cli's process commands on a home of our own: the listing's shape, a zombie child of
# this script in the list, the whitelist hiding it, and a terminating run refused for want of a
# store. No terminating run ever reaches the machine's processes here. It runs in a pid namespace
# of its own: the listing shows at most 40 rows, and the zombies and programs of tests running
# beside it would otherwise push its own zombie out of them.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
own_process_list "$@"
[ "$private_pids" -eq 0 ] || pids_from 1000
holder=""
before_cleanup() {
  # Only the zombie's parent this script started; the zombie is reaped once it is gone.
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
  fi
}
use_cli
own_home
fakes_first_on_path

# check_listing LABEL: status 0, the head, then either the empty-list line alone or the title,
# the rule, two lines per row, an empty line and the scan-only line.
check_listing() {
  [ "$status" -eq 0 ] || fail "$1: exited $status (stderr: $(cat "$err"))"
  [ ! -s "$err" ] || fail "$1: wrote to stderr: $(cat "$err")"
  check_head "$1"
  tail -n +5 "$out" >"$work/body"
  if [ "$(cat "$work/body")" = "没有匹配的进程优化项。" ]; then
    return
  fi
  local count
  count="$(sed -n 1p "$work/body" | sed -nE 's/^发现 ([0-9]+) 个进程优化项$/\1/p')"
  [ -n "$count" ] || { fail "$1: title was '$(sed -n 1p "$work/body")'"; return; }
  [ "$(sed -n 2p "$work/body")" = "------------------------------------------" ] || fail "$1: no rule"
  local lines=$((count * 2 + 4))
  [ "$(wc -l <"$work/body")" -eq "$lines" ] || fail "$1: $(wc -l <"$work/body") lines for $count rows"
  local rows
  rows="$(sed -n "3,$((count * 2 + 2))p" "$work/body")"
  [ "$(printf '%s\n' "$rows" | sed -n 'p;n' | grep -Evc '^\[[* ]\] PID +[0-9]+ +[0-9]+ MB +[0-9.]+%  .+$')" -eq 0 ] ||
    fail "$1: a row line does not match:
$rows"
  [ "$(printf '%s\n' "$rows" | sed -n 'n;p' | grep -Evc '^       风险: (安全|低风险|开发者确认|隐藏) · process\.reason\.')" -eq 0 ] ||
    fail "$1: a risk line does not match:
$rows"
  [ -z "$(sed -n "$((lines - 1))p" "$work/body")" ] || fail "$1: no empty line after the rows"
  [ "$(sed -n "${lines}p" "$work/body")" = "当前为仅扫描模式。" ] || fail "$1: last line was '$(sed -n "${lines}p" "$work/body")'"
}

# --- The listing's shape, with and without --scan after --process.
fresh_home plain
run --list
check_listing "--list"
run --process --scan
check_listing "--process --scan"

# --- A zombie child of ours (a process younger than 600 s is only ever listed as a zombie).
zname="tdz$$"
zpid=""
[ "$private_pids" -eq 0 ] || make_zombie "$zname"
if [ "$private_pids" -eq 0 ]; then
  skip "the zombie in the listing needs a private pid namespace: the listing shows at most 40 rows, which other programs' processes can fill"
elif [ -z "$zpid" ]; then
  fail "could not make a zombie child"
else
  row="^\[ \] PID +$zpid +0 MB +0\.0%  $zname\$"
  run --list
  check_listing "--list with a zombie"
  grep -Eq "$row" "$out" || fail "--list did not show the zombie $zname ($zpid):
$(cat "$out")"
  grep -A1 -E "$row" "$out" | grep -q '^       风险: 低风险 · process\.reason\.zombieVetoedYoungProcess$' ||
    fail "--list gave the zombie another risk line"

  run --whitelist add process "$zname"
  [ "$status" -eq 0 ] || fail "whitelisting $zname exited $status: $(cat "$err")"
  run --process --scan
  check_listing "--process --scan after whitelisting"
  ! grep -q "$zname" "$out" || fail "the whitelisted $zname is still listed"
  # A whitelist entry of another kind changes nothing.
  fresh_home other-kind
  run --whitelist add path "$zname"
  run --list
  grep -Eq "$row" "$out" || fail "a path entry hid the zombie"
fi

# --- A terminating run without a store is refused before anything is planned or signalled.
# (The store here cannot open: a regular file stands where its folder belongs.)
fresh_home blocked
mkdir -p "$HOME/Library/Application Support"
echo "not a folder" >"$HOME/Library/Application Support/Tidora"
check_refused "--process without a store" "进程操作失败: 无法打开本地存储，CLI 拒绝执行破坏性操作: " --process
if [ -n "$holder" ]; then
  kill -0 "$holder" 2>/dev/null || fail "the zombie's parent is gone after --process"
fi
# The listing needs no store: it still works, and lists whatever the whitelist would hide.
run --list
check_listing "--list without a store"

finish cli_process

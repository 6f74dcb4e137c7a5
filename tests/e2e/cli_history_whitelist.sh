#!/usr/bin/env bash
# tidora-cli --history and --whitelist against a real database file: texts, usage errors,
# time zones, the row limit, a locked database and a store that cannot be opened.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
golden="$src/tests/e2e/golden/help.txt"
command -v sqlite3 >/dev/null || { echo "FAIL: the sqlite3 tool is missing"; exit 1; }

new_work
holder=""
before_cleanup() {
  # Only the lock holder this script started, if it is still there.
  if [ -n "$holder" ]; then
    exec 3>&- 2>/dev/null
    wait "$holder" 2>/dev/null
  fi
}
use_cli
own_home
fakes_first_on_path

# use_home NAME: a fresh home and `db`, the database file in it.
use_home() {
  fresh_home "$1"
  db="$HOME/Library/Application Support/Tidora/tidora.db"
}

# expect_out STATUS TEXT: the status and the exact standard output, nothing on standard error.
expect_out() {
  [ "$status" -eq "$1" ] || fail "$label: exited $status, expected $1 (stderr: $(cat "$err"))"
  printf '%s' "$2" | cmp -s - "$out" || fail "$label: stdout was '$(cat "$out")', expected '$2'"
  [ ! -s "$err" ] || fail "$label: wrote to stderr: $(cat "$err")"
}

# --- A fresh home: both lists are empty.
use_home empty
label="--history on a fresh home"
run --history
expect_out 0 $'还没有历史记录。\n'
label="--whitelist on a fresh home"
run --whitelist
expect_out 0 $'白名单为空。\n'

# --- Usage errors: message and an empty line on stderr, help on stdout, status 1, no database.
use_home usage
check_usage() {
  local message="$1"
  shift
  run --whitelist "$@"
  local what="--whitelist $*"
  [ "$status" -eq 1 ] || fail "$what: exited $status, expected 1"
  printf '%s\n\n' "$message" | cmp -s - "$err" || fail "$what: stderr was '$(cat "$err")'"
  cmp -s "$out" "$golden" || fail "$what: the help text was not on stdout"
  [ ! -e "$HOME/Library" ] || fail "$what: touched the store"
}
check_usage "用法：--whitelist add <kind> <value> [note]" add process
check_usage "用法：--whitelist remove <id>" remove
check_usage "白名单 id 无效: 1x" remove 1x
check_usage "白名单 id 无效: " remove ""
check_usage "白名单 id 无效: +" remove +
check_usage "白名单 id 无效: 9223372036854775808" remove 9223372036854775808
check_usage "未知的 whitelist 子命令: LIST" LIST

# --- Add, list and remove.
use_home roundtrip
label="add with a note of several words"
run --whitelist add process node keep  it   running
expect_out 0 $'已添加白名单：process = node\n'
label="add a path"
run --whitelist add path "/tmp/a b"
expect_out 0 $'已添加白名单：path = /tmp/a b\n'
label="add the same entry again"
run --whitelist add process node another note
expect_out 0 $'已添加白名单：process = node\n'
label="list"
run --whitelist list
expect_out 0 $'当前白名单：\n  [2] path = /tmp/a b\n  [1] process = node · keep it running\n'
label="remove with a plus sign"
run --whitelist remove +1
expect_out 0 $'已删除白名单项 1\n'
label="remove a missing id"
run --whitelist remove -3
expect_out 0 $'已删除白名单项 -3\n'
label="list after removing"
run --whitelist
expect_out 0 $'当前白名单：\n  [2] path = /tmp/a b\n'
stored="$(sqlite3 "$db" "SELECT value FROM whitelist;")"
[ "$stored" = "/tmp/a b" ] || fail "the database holds '$stored'"

# --- History rows written by another program: UTC times, at most 30, labels.
use_home history
run --whitelist
{
  echo "BEGIN;"
  for i in $(seq 1 29); do
    printf "INSERT INTO history (timestamp, operation, target, freed_bytes, success, detail) VALUES ('2026-01-01T00:00:%02d+00:00', 'process', '旧行 %d', 0, 1, '');\n" "$i" "$i"
  done
  echo "INSERT INTO history (timestamp, operation, target, freed_bytes, success, detail) VALUES ('2026-01-31T23:30:00.250-00:00', 'Docker', '大写的 D', 0, 0, '');"
  echo "INSERT INTO history (timestamp, operation, target, freed_bytes, success, detail) VALUES ('2026-02-01T08:30:05+09:00', 'cache_clean', '3 个缓存项', 1073741824, 1, '成功 3 个，失败 0 个');"
  echo "COMMIT;"
} | sqlite3 "$db" || fail "could not seed the history"
expected_head=$'Tidora CLI v1.0.1\n==========================================\n最近 30 条历史：\n------------------------------------------\n[2026-01-31 23:30:05] 缓存清理 · 3 个缓存项\n       成功 · 释放 1.00 GB\n       成功 3 个，失败 0 个\n[2026-01-31 23:30:00] 未知操作 · 大写的 D\n       失败\n[2026-01-01 00:00:29] 进程清理 · 旧行 29\n       成功'
for tz in UTC Asia/Tokyo America/Los_Angeles Pacific/Kiritimati; do
  TZ="$tz" run --history
  [ "$status" -eq 0 ] || fail "--history (TZ=$tz) exited $status: $(cat "$err")"
  [ "$(head -n 11 "$out")" = "$expected_head" ] ||
    { fail "--history (TZ=$tz) began differently:"; head -n 11 "$out"; }
  rows="$(grep -c '^\[' "$out")"
  [ "$rows" -eq 30 ] || fail "--history (TZ=$tz) printed $rows rows"
  ! grep -q '旧行 1$' "$out" || fail "--history (TZ=$tz) printed the oldest of 31 rows"
  grep -q '旧行 2$' "$out" || fail "--history (TZ=$tz) left out the 30th newest row"
done

# --- Outside text cannot drive the terminal: values, notes, targets, details and the arguments
# echoed in usage messages go out escaped (ESC, BEL, CR, LF, TAB, U+202E, a C1 control), and
# everything else as it is.
use_home escapes
hostile=$'x\e]0;title\a\e[2J\r\n\tevil\xe2\x80\xaetxt\xc2\x9b31m 微信'
shown='x\u{1b}]0;title\u{7}\u{1b}[2J\u{d}\u{a}\u{9}evil\u{202e}txt\u{9b}31m 微信'
label="add with escapes"
run --whitelist add process "$hostile" "$hostile"
expect_out 0 "已添加白名单：process = $shown"$'\n'
label="list with escapes"
run --whitelist list
expect_out 0 "当前白名单："$'\n'"  [1] process = $shown · $shown"$'\n'
# A row written by another program whose target and detail name such a folder.
hex="$(printf '%s' "$hostile" | od -An -tx1 | tr -d ' \n')"
sqlite3 "$db" "INSERT INTO history (timestamp, operation, target, freed_bytes, success, detail) VALUES
  ('2026-01-01T00:00:00+00:00', 'cache', CAST(X'$hex' AS TEXT), 0, 0, '原因：' || CAST(X'$hex' AS TEXT));" ||
  fail "could not seed the escapes row"
label="history with escapes"
run --history
expect_out 0 "Tidora CLI v1.0.1
==========================================
最近 1 条历史：
------------------------------------------
[2026-01-01 00:00:00] 缓存清理 · $shown
       失败
       原因：$shown
"
use_home escapes-usage
check_usage "未知的 whitelist 子命令: $shown" "$hostile"
check_usage "白名单 id 无效: $shown" remove "$hostile"
run "$hostile"
[ "$status" -eq 1 ] || fail "an unknown argument with escapes exited $status"
printf '%s\n\n' "未知参数: $shown" | cmp -s - "$err" || fail "an unknown argument with escapes: stderr was '$(cat "$err")'"

# --- A database held by another writer: the add waits out the busy timeout, then fails.
use_home locked
run --whitelist
mkfifo "$work/lock-input"
sqlite3 "$db" <"$work/lock-input" >/dev/null 2>&1 &
holder=$!
exec 3>"$work/lock-input"
echo "BEGIN IMMEDIATE;" >&3
# Wait until the other process really holds the write lock.
for _ in $(seq 1 100); do
  sqlite3 "$db" "BEGIN IMMEDIATE; ROLLBACK;" >/dev/null 2>&1 || break
  sleep 0.1
done
started=$(date +%s%N)
run --whitelist add process node
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "ROLLBACK;" >&3
exec 3>&-
wait "$holder"
holder=""
[ "$status" -eq 1 ] || fail "add on a locked database exited $status"
printf '添加白名单失败: database is locked\n' | cmp -s - "$err" ||
  fail "add on a locked database: stderr was '$(cat "$err")'"
[ ! -s "$out" ] || fail "add on a locked database printed '$(cat "$out")'"
# The busy timeout is 5000 ms: the add must have waited for it before giving up.
[ "$elapsed_ms" -ge 4500 ] || fail "add on a locked database gave up after $elapsed_ms ms"
label="add after the lock is released"
run --whitelist add process node
expect_out 0 $'已添加白名单：process = node\n'

# --- A regular file where the Tidora folder belongs.
use_home blocked
mkdir -p "$HOME/Library/Application Support"
echo "not a folder" >"$HOME/Library/Application Support/Tidora"
for args in "--history" "--whitelist" "--whitelist add process node"; do
  # shellcheck disable=SC2086  # split on purpose
  run $args
  [ "$status" -eq 1 ] || fail "$args with a blocked store exited $status"
  grep -q '^打开存储失败: .' "$err" || fail "$args with a blocked store: stderr was '$(cat "$err")'"
  [ ! -s "$out" ] || fail "$args with a blocked store printed '$(cat "$out")'"
done

finish cli_history_whitelist

#!/usr/bin/env bash
# tidora-cli's cache commands on a home of our own: the scan-only report, the filters, the store
# that a cleaning run requires, and a real clean of a DerivedData folder.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
# The failed-removal check below marks a folder immutable; it must be writable again to go.
before_cleanup() { chattr -i "$work/failing/Library/Developer/Xcode/DerivedData" 2>/dev/null; }
own_process_list "$@"
use_cli
own_home
fakes_first_on_path
# A yarn that does nothing makes the Yarn cache count as installed.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/yarn"
chmod +x "$work/bin/yarn"
# Should any clean command run, it runs in a shell that reads no profile.
export SHELL="$fakes/login-shell"

# use_home NAME: a fresh home and the paths the checks look at.
use_home() {
  fresh_home "$1"
  db="$HOME/Library/Application Support/Tidora/tidora.db"
  derived="$HOME/Library/Developer/Xcode/DerivedData"
}

# expect_report LABEL STATUS TEXT: status 0/1, the head, then exactly TEXT, nothing on stderr.
expect_report() {
  [ "$status" -eq "$2" ] || fail "$1: exited $status, expected $2 (stderr: $(cat "$err"))"
  check_head "$1"
  tail -n +5 "$out" >"$work/body"
  printf '%s' "$3" | cmp -s - "$work/body" || fail "$1: report was:
$(cat "$work/body")
expected:
$3"
  [ ! -s "$err" ] || fail "$1: wrote to stderr: $(cat "$err")"
}

# derived_data: a 1572864-byte DerivedData folder that belongs to an ordinary user (a root-owned
# one would be removed through the administrator prompt).
derived_data() {
  mkdir -p "$derived/App-abc/Build"
  head -c 1572864 /dev/zero >"$derived/App-abc/Build/big.o"
  as_ordinary_user "$derived"
}

yarn_cache() {
  mkdir -p "$HOME/.cache/yarn/v6"
  head -c 3145728 /dev/zero >"$HOME/.cache/yarn/v6/pkg.tgz"
}

xcode_listing=$'发现 1 项，共计 0.00 GB
------------------------------------------
[*]        2 MB  cache.item.xcodeDerivedData []
       风险: 安全 · cache.desc.xcodeDerivedData []
'
yarn_listing=$'[*]        3 MB  cache.item.yarnCache []
       风险: 安全 · cache.desc.yarnCache []
'

# --- An empty home: nothing to list, nothing written.
use_home empty
run --scan
expect_report "--scan on an empty home" 0 $'没有匹配的可清理项。\n'
[ ! -e "$db" ] || fail "--scan created the database"

# --- Scan-only runs list the fixtures and touch nothing.
use_home scans
derived_data
yarn_cache
run --xcode --scan
expect_report "--xcode --scan" 0 "$xcode_listing"$'\n当前为仅扫描模式。\n'
run --npm --scan
expect_report "--npm --scan" 0 $'发现 1 项，共计 0.00 GB\n------------------------------------------\n'"$yarn_listing"$'\n当前为仅扫描模式。\n'
# The first argument decides: --scan lists everything whatever follows.
both=$'发现 2 项，共计 0.00 GB\n------------------------------------------\n'"$yarn_listing"'[*]        2 MB  cache.item.xcodeDerivedData []
       风险: 安全 · cache.desc.xcodeDerivedData []
'$'\n当前为仅扫描模式。\n'
run --scan --npm
expect_report "--scan --npm" 0 "$both"
run --disk --scan
expect_report "--disk --scan" 0 "$both"
[ -f "$derived/App-abc/Build/big.o" ] || fail "a scan-only run deleted the DerivedData fixture"
[ -f "$HOME/.cache/yarn/v6/pkg.tgz" ] || fail "a scan-only run deleted the Yarn fixture"
[ ! -e "$db" ] || fail "a scan-only run created the database"

# --- A cleaning run needs the store: a regular file where the Tidora folder belongs.
use_home blocked
derived_data
mkdir -p "$HOME/Library/Application Support"
echo "not a folder" >"$HOME/Library/Application Support/Tidora"
check_refused "--xcode without a store" "缓存操作失败: 无法打开本地存储，CLI 拒绝执行破坏性操作: " --xcode
[ -f "$derived/App-abc/Build/big.o" ] || fail "--xcode without a store deleted the fixture"
run --list
[ "$status" -eq 0 ] || fail "--list without a store exited $status: $(cat "$err")"
rm "$HOME/Library/Application Support/Tidora"

# --- Nothing selected by default: nothing is cleaned or recorded.
use_home unselected
mkdir -p "$HOME/Library/Developer/Xcode/iOS DeviceSupport/17.0"
head -c 1048576 /dev/zero >"$HOME/Library/Developer/Xcode/iOS DeviceSupport/17.0/symbols"
as_ordinary_user "$HOME/Library/Developer/Xcode/iOS DeviceSupport"
run --xcode
expect_report "--xcode with nothing selected" 0 $'发现 1 项，共计 0.00 GB
------------------------------------------
[ ]        1 MB  cache.item.xcodeIosDeviceSupport []
       风险: 低风险 · cache.desc.xcodeIosDeviceSupport []

没有默认选中的安全项可清理。\n'
[ -f "$HOME/Library/Developer/Xcode/iOS DeviceSupport/17.0/symbols" ] || fail "an unselected item was deleted"
run --history
[ "$(cat "$out")" = "还没有历史记录。" ] || fail "--history after nothing was selected: $(cat "$out")"

# check_cleaned LABEL LISTING KEY PATH: the listing, the clean's lines for the one item KEY, the
# item's folder PATH gone, no staged copy left.
check_cleaned() {
  [ "$status" -eq 0 ] || fail "$1: exited $status (stderr: $(cat "$err"))"
  check_head "$1"
  tail -n +5 "$out" >"$work/body"
  printf '%s' "$2"$'\n开始清理 1 项默认安全项...\n' | cmp -s - <(head -n 6 "$work/body") ||
    fail "$1: report began:
$(head -n 6 "$work/body")"
  sed -n 7p "$work/body" | grep -Eq '^完成：成功 1 项，失败 0 项，已删除 2 MB，实测释放 (无法测量|[0-9.]+ [KMG]?B)$' ||
    fail "$1: outcome line was '$(sed -n 7p "$work/body")'"
  sed -n 8p "$work/body" | grep -Eq "^  \[OK\] cache\.item\.$3 \[\] · [0-9]+ ms\$" ||
    fail "$1: item line was '$(sed -n 8p "$work/body")'"
  [ "$(wc -l <"$work/body")" -eq 8 ] || fail "$1: report had $(wc -l <"$work/body") lines"
  [ ! -e "$4" ] || fail "$1: $4 is still there"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$1: left behind in TMPDIR: $(ls -A "$TMPDIR")"
}

# --- A real clean of the DerivedData folder, recorded in the history.
use_home clean
derived_data
run --xcode
check_cleaned "--xcode" "$xcode_listing" xcodeDerivedData "$derived"
run --history
[ "$status" -eq 0 ] || fail "--history after a clean exited $status"
grep -Eq '^\[[0-9-]{10} [0-9:]{8}\] 缓存清理 · ' "$out" || fail "--history shows no clean: $(cat "$out")"
[ "$(grep -c '^\[' "$out")" -eq 1 ] || fail "the clean left $(grep -c '^\[' "$out") history rows"

# --- --scan anywhere on the line keeps --cache to its scan, as it keeps every cleaning command;
# without it --cache cleans. A fake npm makes the npm cache count as installed.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/npm"
chmod +x "$work/bin/npm"
npm_listing=$'发现 1 项，共计 0.00 GB
------------------------------------------
[*]        2 MB  cache.item.npmCache []
       风险: 安全 · cache.desc.npmCache []
'
use_home cache-scan
mkdir -p "$HOME/.npm/_cacache"
head -c 1572864 /dev/zero >"$HOME/.npm/_cacache/content"
as_ordinary_user "$HOME/.npm"
run --cache --scan
expect_report "--cache --scan" 0 "$npm_listing"$'\n当前为仅扫描模式。\n'
[ -f "$HOME/.npm/_cacache/content" ] || fail "--cache --scan deleted ~/.npm"
[ ! -e "$db" ] || fail "--cache --scan opened the store"
run --cache
check_cleaned "--cache" "$npm_listing" npmCache "$HOME/.npm"
run --history
[ "$(grep -c '^\[' "$out")" -eq 1 ] || fail "--cache left $(grep -c '^\[' "$out") history rows"

# --- A word after the command that it does not take (a mistyped --scan above all) is a usage
# error: the help alone, nothing scanned, cleaned or recorded. (A mistyped --process is left to
# the unit test: a run that went wrong here would end processes of the machine.)
use_home typos
derived_data
yarn_cache
for args in "--disk --sacn" "--scan --foo" "--npm extra" "--xcode --SCAN" "--cache --scan=1"; do
  # shellcheck disable=SC2086  # split on purpose: two arguments
  run $args
  [ "$status" -eq 1 ] || fail "'$args' exited $status, expected 1"
  printf '未知参数: %s\n\n' "${args#* }" | cmp -s - "$err" || fail "'$args' stderr was '$(cat "$err")'"
  cmp -s "$out" "$src/tests/e2e/golden/help.txt" || fail "'$args' printed more than the help: $(head -n 3 "$out")"
done
[ -f "$derived/App-abc/Build/big.o" ] || fail "a refused command deleted the DerivedData fixture"
[ -f "$HOME/.cache/yarn/v6/pkg.tgz" ] || fail "a refused command deleted the Yarn fixture"
[ ! -e "$db" ] || fail "a refused command opened the store"

# --- A removal that fails is a FAIL line, not a failed command; in a log that merges both
# streams the banner and the status line come before the failure line on standard error. An
# immutable folder can be neither moved aside nor emptied, even by root; where the attribute
# cannot be set, this check is skipped.
use_home failing
derived_data
if chattr +i "$derived" 2>/dev/null; then
  "$cli" --xcode >"$out" 2>&1
  status=$?
  chattr -i "$derived"
  [ "$status" -eq 0 ] || fail "--xcode with a failing removal exited $status: $(cat "$out")"
  [ "$(sed -n 1p "$out")" = "Tidora CLI v1.0.1" ] && sed -n 3p "$out" | grep -q '^系统状态: ' ||
    fail "merged output of a failing removal began: $(head -n 5 "$out")"
  grep -q '^\[tidora\] 清理失败 ' "$out" || fail "no failure line on stderr: $(cat "$out")"
  grep -Eq '^  \[FAIL\] cache\.item\.xcodeDerivedData \[\] · [0-9]+ ms$' "$out" || fail "no FAIL line: $(cat "$out")"
else
  skip "chattr +i is not possible here (it needs root and a file system that keeps the attribute): the failing-removal check"
fi

finish cli_cache

#!/usr/bin/env bash
# tidora-cli's entry: help and version texts, usage errors, the --scan banner and status line,
# and that none of these touches the local store.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
golden="$src/tests/e2e/golden/help.txt"
[ -f "$golden" ] || { echo "FAIL: no golden help text at $golden"; exit 1; }

new_work
use_cli
own_home
# --scan runs the cache scan, with a docker that always fails.
fakes_first_on_path
db="$HOME/Library/Application Support/Tidora/tidora.db"

no_database() {
  [ ! -e "$db" ] || fail "$1 created $db"
}

for flag in --version -V; do
  run "$flag"
  [ "$status" -eq 0 ] || fail "$flag exited $status"
  [ "$(cat "$out")" = "tidora-cli 1.0.1" ] || fail "$flag printed '$(cat "$out")'"
  [ ! -s "$err" ] || fail "$flag wrote to stderr: $(cat "$err")"
  no_database "$flag"
done

for args in "--help" "-h" "--help x"; do
  # shellcheck disable=SC2086  # split on purpose: "--help x" is two arguments
  run $args
  [ "$status" -eq 0 ] || fail "$args exited $status"
  cmp -s "$out" "$golden" || { fail "$args: help differs from the golden text"; diff "$golden" "$out"; }
  [ ! -s "$err" ] || fail "$args wrote to stderr: $(cat "$err")"
  no_database "$args"
done

for arg in --bogus --HELP -help --probe-sandbox ""; do
  run "$arg" --help
  [ "$status" -eq 1 ] || fail "'$arg' exited $status, expected 1"
  printf '未知参数: %s\n\n' "$arg" >"$work/expected_err"
  cmp -s "$err" "$work/expected_err" || fail "'$arg' stderr was '$(cat "$err")'"
  cmp -s "$out" "$golden" || fail "'$arg' did not print the help text on stdout"
  no_database "'$arg'"
done

# Bytes that are not UTF-8 cannot name anything: refused on the usage-error path.
run --help $'\xff'
[ "$status" -eq 1 ] || fail "a non-UTF-8 argument exited $status, expected 1"
grep -q 'UTF-8' "$err" || fail "a non-UTF-8 argument gave stderr '$(cat "$err")'"
cmp -s "$out" "$golden" || fail "a non-UTF-8 argument did not print the help text on stdout"

run --scan
[ "$status" -eq 0 ] || fail "--scan exited $status: $(cat "$err")"
[ "$(sed -n 1p "$out")" = "Tidora CLI v1.0.1" ] || fail "--scan banner line 1 was '$(sed -n 1p "$out")'"
[ "$(sed -n 2p "$out")" = "==========================================" ] ||
  fail "--scan banner line 2 was '$(sed -n 2p "$out")'"
sed -n 3p "$out" | grep -Eq '^系统状态: CPU +[0-9.]+%   内存 +[0-9.]+%   磁盘 +[0-9.]+%$' ||
  fail "--scan status line was '$(sed -n 3p "$out")'"
[ -z "$(sed -n 4p "$out")" ] || fail "--scan: no empty line after the status line"
no_database "--scan"

finish cli_entry

#!/usr/bin/env bash
# tidora-cli on a home laid out as a Linux user's: the tools' caches where Yarn, pnpm, pip and Go
# keep them here, an application cache in ~/.cache, the freedesktop Trash, and ~/Library/Caches
# beside them. The scan lists each at its size; Yarn and pnpm tools that fail leave their folders
# to the cleaner's own removal.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
own_process_list "$@"
use_cli
own_home
fakes_first_on_path
# Installed but broken: each records its call and fails, as a Yarn or pnpm without its cache would.
for tool in yarn pnpm go; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\necho "%s: cache not found" >&2\nexit 1\n' \
    "$tool" "$work/calls" "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# The clean commands run in a shell that reads no profile.
export SHELL="$fakes/login-shell"

# blob PATH BYTES: a file of that size, its folders made.
blob() {
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/zero >"$1"
}
mib=1048576
blob "$HOME/.cache/yarn/v6/npm-left-pad-1.3.0/package.tgz" $((3 * mib))
blob "$HOME/.local/share/pnpm/store/v3/files/00/abcdef" $((2 * mib))
blob "$HOME/.cache/pip/http-v2/a/b/c" $((4 * mib))
blob "$HOME/.cache/go-build/00/0011-d" $((5 * mib))
blob "$HOME/.cache/example-editor/GPUCache/data_1" $((6 * mib))
blob "$HOME/Library/Caches/com.example.mac/Cache.db" $((7 * mib))
# Two trashed items with their records, over the Trash item's 10 MiB together.
trash="$HOME/.local/share/Trash"
blob "$trash/files/old.iso" $((6 * mib))
blob "$trash/files/Old Project/build/a.bin" $((5 * mib))
mkdir -p "$trash/info"
printf '[Trash Info]\nPath=%s\nDeletionDate=2024-05-01T10:00:00\n' "$HOME/old.iso" >"$trash/info/old.iso.trashinfo"
printf '[Trash Info]\nPath=%s\nDeletionDate=2024-05-01T10:01:00\n' "$HOME/Old%20Project" \
  >"$trash/info/Old Project.trashinfo"
as_ordinary_user "$HOME/.cache" "$HOME/.local" "$HOME/Library"

# --- The scan lists every cache at its size, largest first; the Trash is not pre-selected.
run --scan
[ "$status" -eq 0 ] || fail "--scan exited $status: $(cat "$err")"
check_head "--scan"
tail -n +5 "$out" >"$work/body"
expected=$'发现 7 项，共计 0.04 GB
------------------------------------------
[ ]       11 MB  cache.item.trash []
       风险: 安全 · cache.desc.trash []
[*]        7 MB  cache.item.appCache [("app", "mac")]
       风险: 安全 · cache.desc.appCache []
[*]        6 MB  cache.item.appCache [("app", "example-editor")]
       风险: 安全 · cache.desc.appCache []
[*]        5 MB  cache.item.goBuildCache []
       风险: 安全 · cache.desc.goBuildCache []
[*]        4 MB  cache.item.pipCache []
       风险: 安全 · cache.desc.pipCache []
[*]        3 MB  cache.item.yarnCache []
       风险: 安全 · cache.desc.yarnCache []
[*]        2 MB  cache.item.pnpmStore []
       风险: 安全 · cache.desc.pnpmStore []

当前为仅扫描模式。
'
printf '%s' "$expected" | cmp -s - "$work/body" || fail "--scan listed:
$(cat "$work/body")
expected:
$expected"
[ ! -s "$err" ] || fail "--scan wrote to stderr: $(cat "$err")"
[ ! -e "$work/calls" ] || fail "a scan ran a tool: $(cat "$work/calls")"

# --- Cleaning the package caches: the tools fail, so their folders are removed by path.
run --npm
[ "$status" -eq 0 ] || fail "--npm exited $status: $(cat "$err")"
grep -q '^完成：成功 2 项，失败 0 项，已删除 5 MB，' "$out" || fail "--npm outcome: $(cat "$out")"
grep -Eq '^  \[OK\] cache\.item\.yarnCache \[\] · [0-9]+ ms$' "$out" || fail "no OK line for Yarn: $(cat "$out")"
grep -Eq '^  \[OK\] cache\.item\.pnpmStore \[\] · [0-9]+ ms$' "$out" || fail "no OK line for pnpm: $(cat "$out")"
[ "$(cat "$work/calls" 2>/dev/null)" = $'yarn cache clean\npnpm store prune' ] ||
  fail "the tools were called as: $(cat "$work/calls" 2>/dev/null)"
[ ! -e "$HOME/.cache/yarn" ] || fail "~/.cache/yarn is still there"
[ ! -e "$HOME/.local/share/pnpm/store" ] || fail "~/.local/share/pnpm/store is still there"
for kept in .cache/pip .cache/go-build .cache/example-editor "Library/Caches/com.example.mac" \
  ".local/share/Trash/files/old.iso"; do
  [ -e "$HOME/$kept" ] || fail "--npm removed ~/$kept"
done
[ -z "$(ls -A "$TMPDIR")" ] || fail "staged copies left in TMPDIR: $(ls -A "$TMPDIR")"

# --- Cleaning the rest: each application cache's line says which application's it was.
run --cache
[ "$status" -eq 0 ] || fail "--cache exited $status: $(cat "$err")"
for app in mac example-editor; do
  grep -Eq "^  \[OK\] cache\.item\.appCache \[\(\"app\", \"$app\"\)\] · [0-9]+ ms\$" "$out" ||
    fail "no OK line for the $app cache: $(cat "$out")"
done
[ ! -e "$HOME/.cache/example-editor" ] || fail "~/.cache/example-editor is still there"
[ -e "$HOME/.local/share/Trash/files/old.iso" ] || fail "--cache emptied the Trash, which is not selected"

finish cli_linux_caches

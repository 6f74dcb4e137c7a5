#!/usr/bin/env bash
# scripts/install-deps on a copy of the checkout whose package list names one package that is
# installed and, in most runs, one that is not: nothing missing needs nothing; root installs
# directly; an ordinary user goes through sudo; without sudo the script stops at once with the
# command to run as root. apt-get, sudo and the user id are fakes that record what they were
# asked; nothing is installed.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
new_work
repo="$work/repo"
mkdir -p "$repo/scripts/packages" "$repo/ui/node_modules"
cp "$src/scripts/install-deps" "$src/scripts/check-node" "$repo/scripts/"
cp "$src/ui/package-lock.json" "$repo/ui/"
# The page's packages count as current, so that the script never reaches npm.
touch "$repo/ui/node_modules"
present=$(dpkg-query -W -f='${Package}\n' bash 2>/dev/null | head -n 1)
[ "$present" = bash ] || fail "this machine reports no bash package; the checks below need one"
absent="tidora-test-absent-package"

# The tools the scripts need and the fakes; nothing else is on PATH (no sudo unless a run adds one).
mkdir -p "$work/tools"
for tool in bash env dirname awk sed grep sort head cat dpkg-query node touch; do
  ln -s "$(command -v "$tool")" "$work/tools/$tool"
done
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\n' "$work/calls" >"$work/tools/apt-get"
printf '#!/bin/sh\necho "sudo $*" >>"%s"\nexec "$@"\n' "$work/calls" >"$work/sudo"
chmod +x "$work/tools/apt-get" "$work/sudo"

# run_as UID SUDO PACKAGES...: the script with `id -u` answering UID, sudo on PATH when SUDO is
# "sudo", and a package list of PACKAGES; sets `status`, and `out`/`calls` hold its output and
# the fakes' record.
run_as() {
  local uid="$1" sudo="$2"
  shift 2
  printf '#!/bin/sh\n[ "$1" = -u ] && echo %s\n' "$uid" >"$work/tools/id"
  chmod +x "$work/tools/id"
  rm -f "$work/tools/sudo" "$work/calls"
  [ "$sudo" = sudo ] && ln -s "$work/sudo" "$work/tools/sudo"
  printf '# test list\n%s\n' "$@" >"$repo/scripts/packages/test.txt"
  status=0
  PATH="$work/tools" "$repo/scripts/install-deps" >"$work/out" 2>&1 || status=$?
  out=$(cat "$work/out")
  calls=$(cat "$work/calls" 2>/dev/null)
}

# Nothing missing: nothing runs and nothing is said, whoever runs it.
for who in "0 none" "1000 none" "1000 sudo"; do
  run_as $who "$present"
  [ "$status" -eq 0 ] && [ -z "$out" ] && [ -z "$calls" ] ||
    fail "nothing missing ($who): exited $status, said '$out', ran '$calls'"
done

# Root installs the missing package alone, without sudo even when there is one.
expected_install="env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $absent"
run_as 0 sudo "$present" "$absent"
[ "$status" -eq 0 ] || fail "root: exited $status: $out"
[ "$calls" = "apt-get update -qq
apt-get install -y -qq --no-install-recommends $absent" ] || fail "root ran: $calls"

# An ordinary user with sudo: both apt-get steps through sudo, with the variable passed on.
run_as 1000 sudo "$present" "$absent"
[ "$status" -eq 0 ] || fail "user with sudo: exited $status: $out"
grep -qxF "sudo $expected_install" <<<"$calls" && grep -qxF "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq" <<<"$calls" ||
  fail "user with sudo ran: $calls"
grep -qF "through sudo" <<<"$out" || fail "user with sudo was not told: $out"

# An ordinary user without sudo: stops before apt-get with the whole command to run as root,
# which names every missing package and none that is there.
run_as 1000 none "$absent" "$present" "tidora-test-other-absent"
[ "$status" -eq 1 ] || fail "user without sudo: exited $status"
[ -z "$calls" ] || fail "user without sudo ran: $calls"
grep -qxF "  apt-get update && apt-get install -y --no-install-recommends $absent tidora-test-other-absent" <<<"$out" ||
  fail "user without sudo was told: $out"
grep -qF "needs root" <<<"$out" || fail "the message does not say that root is needed: $out"
grep -qF "command not found" <<<"$out" && fail "a command was missing: $out"

finish install_deps

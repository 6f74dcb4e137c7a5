#!/usr/bin/env bash
# scripts/check-node, which install-deps runs first: a node that ui/package-lock.json's engines
# refuse, or none at all, stops it with the version needed.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
new_work
# The tools the script needs, and a node of our own making; nothing else is on PATH.
mkdir -p "$work/tools"
for tool in bash env dirname awk sed grep sort head cat rm chmod ln mktemp; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
export PATH="$work/tools"
check="$src/scripts/check-node"

# check_with VERSION STATUS [TEXT]: with a node that reports VERSION ("" for none), the script
# ends with STATUS and its message holds TEXT.
check_with() {
  rm -f "$work/tools/node"
  if [ -n "$1" ]; then
    printf '#!/bin/sh\necho %s\n' "$1" >"$work/tools/node"
    chmod +x "$work/tools/node"
  fi
  local status=0
  "$check" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq "$2" ] || fail "node '${1:-none}': exited $status: $(cat "$work/out")"
  if [ -n "${3:-}" ]; then
    grep -qF -- "$3" "$work/out" || fail "node '${1:-none}': said '$(cat "$work/out")'"
  else
    [ ! -s "$work/out" ] || fail "node '$1': said '$(cat "$work/out")'"
  fi
}

check_with v20.19.0 0
check_with v22.12.0 0
check_with v24.1.0 0
check_with v18.19.0 1 "Node.js v18.19.0 does not suit the page build, which needs Node.js 20.19.0 or newer"
check_with v20.18.1 1 "requires ^20.19.0 || >=22.12.0."
check_with v23.11.0 1 "requires ^20.0.0 || ^22.0.0 || >=24.0.0."
check_with "" 1 "Node.js is not installed; the page build needs Node.js 20.19.0 or newer"

finish check_node

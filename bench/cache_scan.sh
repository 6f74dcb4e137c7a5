#!/usr/bin/env bash
# Times the whole cache scan against `du -s -b --apparent-size` over the same synthetic home,
# alternating the two in one invocation, and prints the median time ratio (scan / du), once
# with every core and once pinned to two cores.
#
#   bench/cache_scan.sh [--runs N] [--scale S] [--home DIR] [--build DIR]
#
# The home is made by ../shared/bench/make-home.py (beside the clone) unless DIR already holds
# one; MAKE_HOME overrides the script's path. Tool stubs on PATH make the tool probes pass, as
# on a developer's machine.
set -euo pipefail

# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
runs=7
scale=1.0
home=${TMPDIR:-/tmp}/tidora-bench-home
build=$repo/build-release
bench_options "$@"

build_release cache_scan_bench
scan=$build/bench/cache_scan_bench
synthetic_home

tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
tool_stubs "$tools"

measure() { # label, prefix command (e.g. taskset -c 0,1)
  local label=$1; shift
  local ratios=() scans=() dus=()
  # One warm-up of each so that both start from a warm cache.
  "$@" du -s -b --apparent-size "$home" >/dev/null
  "$@" env HOME="$home" PATH="$tools:$PATH" "$scan" >/dev/null
  for i in $(seq 1 "$runs"); do
    local s d
    if [ $((i % 2)) -eq 1 ]; then
      d=$(seconds "$@" du -s -b --apparent-size "$home")
      s=$(seconds "$@" env HOME="$home" PATH="$tools:$PATH" "$scan")
    else
      s=$(seconds "$@" env HOME="$home" PATH="$tools:$PATH" "$scan")
      d=$(seconds "$@" du -s -b --apparent-size "$home")
    fi
    scans+=("$s"); dus+=("$d")
    ratios+=("$(echo "$s / $d" | bc -l)")
  done
  printf '%-10s scan %.3f s  du %.3f s  median ratio %.3f  (%s runs)\n' "$label" \
    "$(printf '%s\n' "${scans[@]}" | median)" "$(printf '%s\n' "${dus[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$runs"
}

env HOME="$home" PATH="$tools:$PATH" "$scan"
measure "all cores" env
measure "2 cores" taskset -c 0,1

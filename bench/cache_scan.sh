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

repo=$(cd "$(dirname "$0")/.." && pwd)
clone=$(cd "$(git -C "$repo" rev-parse --git-common-dir)/.." && pwd)
make_home=${MAKE_HOME:-$clone/../shared/bench/make-home.py}
runs=7
scale=1.0
home=${TMPDIR:-/tmp}/tidora-bench-home
build=$repo/build-release

while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --home) home=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

# g++ 12 at -O3 reports a false -Wrestrict inside std::string::insert; it is not ours to fail on.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
cmake --build "$build" --target cache_scan_bench >/dev/null
scan=$build/bench/cache_scan_bench

if [ ! -d "$home/.npm" ]; then
  python3 "$make_home" --root "$home" --scale "$scale" >/dev/null
fi

tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
for t in npm pnpm yarn brew go; do printf '#!/bin/sh\n' >"$tools/$t"; chmod 755 "$tools/$t"; done
# A docker whose daemon is down: the Docker stages stop at their probe, so the figure is the
# disk walk's and no installed client is run.
printf '#!/bin/sh\nexit 1\n' >"$tools/docker"; chmod 755 "$tools/docker"

seconds() { # command... -> elapsed seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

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

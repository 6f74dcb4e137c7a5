#!/usr/bin/env bash
# Times the descriptor-based removal of the cleaner (a pinned folder walked and removed through
# descriptors, no link followed) against `rm -rf` of an identical copy of the synthetic home's
# caches, alternating the two in one invocation, and prints the median time ratio
# (pinned / rm -rf). The goal is at most 1.1.
#
#   bench/pinned_remove.sh [--runs N] [--scale S] [--home DIR] [--build DIR]
set -euo pipefail

# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
runs=7
scale=1.0
home=${TMPDIR:-/tmp}/tidora-bench-home
build=$repo/build-release
bench_options "$@"

build_release pinned_remove
remover=$build/bench/pinned_remove
synthetic_home

# Both copies sit on the same volume as the home, so neither pays for a crossing.
copies=$(mktemp -d "$(dirname "$home")/tidora-bench-copies.XXXXXX")
trap 'rm -rf "$copies"' EXIT

ratios=()
for i in $(seq 1 "$runs"); do
  for copy in a b; do cp -a "$home/Library/Caches" "$copies/$copy"; done
  sync
  if [ $((i % 2)) -eq 1 ]; then
    r=$(seconds rm -rf "$copies/a")
    p=$(seconds "$remover" "$copies/b")
  else
    p=$(seconds "$remover" "$copies/b")
    r=$(seconds rm -rf "$copies/a")
  fi
  ratios+=("$(echo "$p / $r" | bc -l)")
  printf 'run %d: pinned %.3f s, rm -rf %.3f s\n' "$i" "$p" "$r"
done
printf 'pinned / rm -rf, median of %d: %.3f (goal: at most 1.1)\n' "$runs" "$(printf '%s\n' "${ratios[@]}" | median)"

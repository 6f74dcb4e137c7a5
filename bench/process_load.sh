#!/usr/bin/env bash
# What tidora-cli costs on a machine with many processes. IDLE idle processes (default 500) are
# started for the run in a pid namespace of their own and end with it. Every figure is the
# median of runs that alternate with their reference (A B A B …), and is printed beside it:
#   - `--scan` of an empty home, tool stubs on PATH so that every busy check runs: wall and CPU
#     seconds, against `du -s` of the same home;
#   - `--list`: the wall time beyond its 400 ms pause, against `sleep 0.4`;
#   - `--scan` peak RSS on the synthetic home and on the empty home, against du's;
#   - `--scan` of the synthetic home (Linux layout, seed 7) against `du -s` of it, warm, on every
#     core and pinned to two.
# It measures and never judges.
#
#   IDLE=N bench/process_load.sh [--runs N] [--scale S] [--home DIR] [--build DIR] [--cli FILE]
set -euo pipefail

# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
runs=11
scale=0.5
home=""
build=$repo/build-release
cli=""
idle=${IDLE:-500}
bench_options "$@"
# The home this machine's goals are set on: the Linux layout, seed 7.
home=${home:-${TMPDIR:-/tmp}/tidora-bench-home-linux-7-$scale}

build_release tidora-cli measure_run
measure=$build/bench/measure_run
cli=${cli:-$build/tidora-cli}

work=$(mktemp -d)
idle_pid=""
stop_idle() {
  # unshare ignores SIGTERM while it waits, so the namespace's first process (its only child)
  # is the one we end: its end ends every other process in the namespace, and then unshare.
  if [ -n "$idle_pid" ]; then
    local init
    init=$(pgrep -P "$idle_pid" || true)
    [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
    wait "$idle_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_idle EXIT

synthetic_home --seed 7 --layout linux
tool_stubs "$work/tools"
mkdir -p "$work/empty-home"
run_path=$work/tools:/usr/bin:/bin

# The idle processes: children of one shell that is the first process of a new pid namespace
# (mapped to root in a user namespace of its own for an ordinary user); --kill-child ends the
# namespace when unshare ends.
ns=(--pid --fork --kill-child)
[ "$(id -u)" -eq 0 ] || ns=(--user --map-root-user "${ns[@]}")
count_processes() { find /proc -maxdepth 1 -name '[0-9]*' 2>/dev/null | wc -l; }
before=$(count_processes)
unshare "${ns[@]}" sh -c "i=0; while [ \$i -lt $idle ]; do sleep 100000 & i=\$((i + 1)); done; wait" &
idle_pid=$!
for _ in $(seq 1 200); do
  [ "$(count_processes)" -ge $((before + idle)) ] && break
  sleep 0.05
done
echo "processes on the machine: $(count_processes) ($idle idle ones started for this run); $(nproc) cores"

# pair LABEL HOME A-ARGS... -- B-ARGS...: A and B in turn; sets the arrays wall_a, cpu_a,
# peak_a, wall_b, cpu_b, peak_b.
pair() {
  local label=$1 run_home=$2
  shift 2
  local a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  wall_a=(); cpu_a=(); peak_a=(); wall_b=(); cpu_b=(); peak_b=()
  measure_in "$run_home" "${a[@]}" >/dev/null
  measure_in "$run_home" "${b[@]}" >/dev/null
  for i in $(seq 1 "$runs"); do
    local ra rb
    if [ $((i % 2)) -eq 1 ]; then
      ra=$(measure_in "$run_home" "${a[@]}"); rb=$(measure_in "$run_home" "${b[@]}")
    else
      rb=$(measure_in "$run_home" "${b[@]}"); ra=$(measure_in "$run_home" "${a[@]}")
    fi
    local w p s c
    read -r w p s c <<<"$ra"
    [ "$s" -eq 0 ] || { echo "$label: ${a[*]} exited $s" >&2; exit 1; }
    wall_a+=("$w"); peak_a+=("$p"); cpu_a+=("$c")
    read -r w p s c <<<"$rb"
    wall_b+=("$w"); peak_b+=("$p"); cpu_b+=("$c")
  done
}
med() { printf '%s\n' "$@" | median; }
ms() { awk '{printf "%.1f", $1 * 1000}' <<<"$1"; }
mib() { awk '{printf "%.1f", $1 / 1024}' <<<"$1"; }

pair "scan empty" "$work/empty-home" "$cli" --scan -- du -s -b --apparent-size "$work/empty-home"
printf '%-22s %8s ms %6s CPU-ms %6s MiB   du %6s ms %6s CPU-ms %6s MiB   (%s runs)\n' "--scan, empty home" \
  "$(ms "$(med "${wall_a[@]}")")" "$(ms "$(med "${cpu_a[@]}")")" "$(mib "$(med "${peak_a[@]}")")" \
  "$(ms "$(med "${wall_b[@]}")")" "$(ms "$(med "${cpu_b[@]}")")" "$(mib "$(med "${peak_b[@]}")")" "$runs"

pair "list" "$work/empty-home" "$cli" --list -- sleep 0.4
beyond=()
for i in "${!wall_a[@]}"; do beyond+=("$(echo "${wall_a[$i]} - ${wall_b[$i]}" | bc -l)"); done
printf '%-22s %8s ms %6s CPU-ms   sleep 0.4 %6s ms   beyond the pause %6s ms   (%s runs)\n' "--list" \
  "$(ms "$(med "${wall_a[@]}")")" "$(ms "$(med "${cpu_a[@]}")")" "$(ms "$(med "${wall_b[@]}")")" \
  "$(ms "$(med "${beyond[@]}")")" "$runs"

# scan_vs_du LABEL PREFIX...: the synthetic home, scan against du, both run under PREFIX.
scan_vs_du() {
  local label=$1
  shift
  pair "$label" "$home" "$@" "$cli" --scan -- "$@" du -s -b --apparent-size "$home"
  local ratios=()
  for i in "${!wall_a[@]}"; do ratios+=("$(echo "${wall_a[$i]} / ${wall_b[$i]}" | bc -l)"); done
  printf '%-22s %8s ms %6s MiB   du %6s ms %6s MiB   time ratio %5.3f   (%s runs)\n' "$label" \
    "$(ms "$(med "${wall_a[@]}")")" "$(mib "$(med "${peak_a[@]}")")" \
    "$(ms "$(med "${wall_b[@]}")")" "$(mib "$(med "${peak_b[@]}")")" "$(med "${ratios[@]}")" "$runs"
}
scan_vs_du "--scan, synthetic" env
scan_vs_du "--scan, 2 cores" taskset -c 0,1

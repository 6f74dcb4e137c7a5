#!/usr/bin/env bash
# What tidora-cli costs to start: `--version`, `--scan` with an empty home and `--scan` of the
# synthetic home, each timed against a trivial C++ program (bench/startup_reference.cpp) linked
# with the same shared libraries as the tidora-cli of the build. The two run in turn, A B A B …,
# and the script prints the median wall time and peak RSS of each and the median of the
# pair-by-pair ratios. It measures and never judges.
#
#   bench/cli_startup.sh [--runs N] [--scale S] [--home DIR] [--build DIR] [--cli FILE]
#
# The synthetic home is made by ../shared/bench/make-home.py (beside the clone) unless DIR
# already holds one; MAKE_HOME overrides the script's path. --cli times another tidora-cli (an
# older build, say) against the same yardstick, which is always linked like the build's own.
# Tool stubs on PATH make the tool probes pass, as on a developer's machine; the docker stub's
# daemon is down, so no installed client is run.
set -euo pipefail

# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
runs=11
scale=0.5
home=""
build=$repo/build-release
cli=""
bench_options "$@"
home=${home:-${TMPDIR:-/tmp}/tidora-bench-home-$scale}

build_release tidora-cli measure_run
measure=$build/bench/measure_run
cli=${cli:-$build/tidora-cli}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The yardstick gets exactly the libraries the build's tidora-cli needs, from the build's own
# compiler; the compiler's default of dropping unused libraries is turned off for it.
needed=$(readelf -d "$build/tidora-cli" | sed -n 's/.*Shared library: \[\(.*\)\]/-l:\1/p')
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
# shellcheck disable=SC2086  # one word per library
"$cxx" -O2 "$repo/bench/startup_reference.cpp" -o "$work/startup_reference" -Wl,--no-as-needed $needed
reference=$work/startup_reference

synthetic_home
tool_stubs "$work/tools"
mkdir -p "$work/empty-home"
run_path=$work/tools:/usr/bin:/bin

# compare LABEL HOME ARGS...: tidora-cli ARGS against the yardstick, in turn, with HOME set.
compare() {
  local label=$1 run_home=$2
  shift 2
  local walls_a=() walls_b=() peaks_a=() peaks_b=() ratios=()
  # One run of each first, not counted, so that both start from warm caches.
  measure_in "$run_home" "$cli" "$@" >/dev/null
  measure_in "$run_home" "$reference" >/dev/null
  for i in $(seq 1 "$runs"); do
    local ra rb
    if [ $((i % 2)) -eq 1 ]; then
      ra=$(measure_in "$run_home" "$cli" "$@"); rb=$(measure_in "$run_home" "$reference")
    else
      rb=$(measure_in "$run_home" "$reference"); ra=$(measure_in "$run_home" "$cli" "$@")
    fi
    read -r wa pa sa _ <<<"$ra"
    read -r wb pb _ <<<"$rb"
    [ "$sa" -eq 0 ] || { echo "$label: tidora-cli exited $sa" >&2; exit 1; }
    walls_a+=("$wa"); walls_b+=("$wb"); peaks_a+=("$pa"); peaks_b+=("$pb")
    ratios+=("$(echo "$wa / $wb" | bc -l)")
  done
  local pa_med pb_med
  pa_med=$(printf '%s\n' "${peaks_a[@]}" | median)
  pb_med=$(printf '%s\n' "${peaks_b[@]}" | median)
  printf '%-18s %8.1f ms %6.1f MiB   reference %8.1f ms %6.1f MiB   wall ratio %6.2f   peak ratio %5.2f   (%s runs)\n' \
    "$label" \
    "$(printf '%s\n' "${walls_a[@]}" | median | awk '{print $1 * 1000}')" "$(echo "$pa_med / 1024" | bc -l)" \
    "$(printf '%s\n' "${walls_b[@]}" | median | awk '{print $1 * 1000}')" "$(echo "$pb_med / 1024" | bc -l)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$(echo "$pa_med / $pb_med" | bc -l)" "$runs"
}

echo "tidora-cli: $cli ($(ldd "$cli" | wc -l) shared objects); reference: $(ldd "$reference" | wc -l) shared objects"
echo "synthetic home: $home (scale $scale); empty home: $work/empty-home; $(nproc) cores"
echo "medians; peak = the largest resident set of the run (the launcher's own pages included, about 1 MiB)"
compare "--version" "$work/empty-home" --version
compare "--scan, empty home" "$work/empty-home" --scan
compare "--scan, synthetic" "$home" --scan

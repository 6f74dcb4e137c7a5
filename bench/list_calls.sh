#!/usr/bin/env bash
# What one call of each 5 s list costs the program and its web process, beside idle processes
# (bench/list_calls.py says how it counts). Runs the Release build's test driver on a virtual
# display with a session bus of its own.
#
#   bench/list_calls.sh [--build DIR] [--driver FILE] [--before FILE] [--calls N] [--processes N]
#
# --before measures an older build's driver first, in the same run.
set -euo pipefail
# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
build=$repo/build-release
extra=()
driver=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --before|--calls|--processes) extra+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$driver" ]; then
  build_release desktop_driver
  driver=$build/desktop_driver
fi

page_bench list_calls.py --driver "$driver" "${extra[@]}"

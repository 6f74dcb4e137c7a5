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
driver_options "--before --calls --processes" "$@"

page_bench list_calls.py --driver "$driver" "${extra[@]}"

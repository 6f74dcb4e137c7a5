#!/usr/bin/env bash
# What the desktop program costs while it idles on each page, against a bare window idling as
# long, and against `htop -d 50` open meanwhile (bench/desktop_idle.py says how it counts). Runs
# the Release build's test driver, which starts exactly as Tidora does, on a virtual display with
# a session bus of its own.
#
#   bench/desktop_idle.sh [--seconds S] [--build DIR] [--processes N] [--pages a,b] [--driver FILE]
#                         [--before FILE]
#
# --driver measures another build's driver; --before measures an older build's driver first, in
# the same run, for a before-and-after table.
set -euo pipefail
# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
driver_options "--seconds --processes --pages --settle --before" "$@"
build_release bare_window

page_bench desktop_idle.py --driver "$driver" --bare "$build/bench/bare_window" "${extra[@]}"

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
build=$repo/build-release
extra=()
driver=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --seconds|--processes|--pages|--settle|--before) extra+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
build_release desktop_driver bare_window
driver=${driver:-$build/desktop_driver}

page_bench desktop_idle.py --driver "$driver" --bare "$build/bench/bare_window" "${extra[@]}"

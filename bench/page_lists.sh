#!/usr/bin/env bash
# What long lists cost in the real window against the same action on a short list: sorting the
# Processes page, showing it again, and switching the Cache page's filter (bench/page_lists.py
# says what is timed and against what). Runs the Release build's test driver, which starts
# exactly as Tidora does, on a virtual display with a session bus of its own.
#
#   bench/page_lists.sh [--runs N] [--build DIR] [--processes N] [--caches N] [--driver FILE]
#
# --driver measures another build's driver (an older one, say).
set -euo pipefail
# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
driver_options "--runs --processes --caches" "$@"

page_bench page_lists.py --driver "$driver" "${extra[@]}"

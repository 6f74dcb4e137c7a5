#!/usr/bin/env bash
# Whether an older build and this one answer the process commands alike for one frozen set of
# processes: bench/reply_compare.py runs both builds' tidora-ipc in a pid, mount and network
# namespace of its own (root only), and prints every difference beyond what must differ
# between two calls.
#
#   bench/reply_compare.sh --old FILE [--new FILE] [--rounds N] [--build DIR]
#
# --old is the older build's tidora-ipc; --new defaults to this clone's Release build's.
set -euo pipefail
# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
build=$repo/build-release
old="" new="" rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --old) old=$2; shift 2 ;;
    --new) new=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ -n "$old" ] || { echo "--old FILE is needed: the older build's tidora-ipc" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "the namespaces need root" >&2; exit 2; }
if [ -z "$new" ]; then
  build_release tidora-ipc
  new=$build/tidora-ipc
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare --fork --pid --mount-proc --net --kill-child \
  python3 "$repo/bench/reply_compare.py" --old "$old" --new "$new" --rounds "$rounds" --work "$work"

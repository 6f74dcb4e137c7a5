#!/usr/bin/env bash
# What the desktop window costs against a bare one: Tidora and a bare GTK 3 + WebKitGTK window
# of the same size that loads a small page through a custom scheme (bench/bare_window.cpp), run
# in turn, A B B A …, on a virtual display with a session bus of its own and a temporary home for
# each. For each run bench/paint_probe.cpp reports the first paint (the moment the window's
# pixels on the X screen first match the frame it settles on, from the program's start) and
# the PSS of the program and every process it started, read after the window settled, with its
# anonymous part (the part that other programs on the machine cannot shift: the file-backed
# rest is shared with whatever else maps the same libraries). The script prints the medians of
# both programs and the medians of the pair-by-pair ratios of the first paint and differences
# of the PSS. It measures and never judges.
#
#   bench/desktop_paint.sh [--runs N] [--build DIR] [--tidora FILE] [--dump DIR]
#
# One run of each comes first and is not counted: it makes the homes' data folders and warms
# the caches. --tidora measures another Tidora (an older build, say) against the same bare
# window; --dump keeps every distinct frame of each run as PPM files under DIR.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  work=$1 runs=$2 tidora=$3 bare=$4 probe=$5 dump=$6
  # Both pages' background: the window shows its page once a tenth of it has this colour.
  page_colour=f5f6f8
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANGUAGE=en LANG=C.UTF-8 LC_ALL=C.UTF-8

  # measure NAME PROGRAM N: one run with the program's own home, as paint_probe prints it.
  measure() {
    local name=$1 program=$2 n=$3 dump_args=()
    if [ -n "$dump" ]; then
      mkdir -p "$dump/$name-$n"
      dump_args=(--dump "$dump/$name-$n")
    fi
    HOME=$work/home-$name TMPDIR=$work/tmp-$name \
      "$probe" --page-colour "$page_colour" "${dump_args[@]}" -- "$program" 2>>"$work/$name.log"
  }

  a=() b=()
  measure tidora "$tidora" 0 >/dev/null
  measure bare "$bare" 0 >/dev/null
  for i in $(seq 1 "$runs"); do
    if [ $((i % 2)) -eq 1 ]; then
      a+=("$(measure tidora "$tidora" "$i")"); b+=("$(measure bare "$bare" "$i")")
    else
      b+=("$(measure bare "$bare" "$i")"); a+=("$(measure tidora "$tidora" "$i")")
    fi
  done
  printf '%s\n' "${a[@]}" >"$work/tidora.runs"
  printf '%s\n' "${b[@]}" >"$work/bare.runs"
  exit 0
fi

# shellcheck source=bench_support.bash
source "$(dirname "$0")/bench_support.bash"
runs=5
build=$repo/build-release
tidora=""
dump=""
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --tidora) tidora=$2; shift 2 ;;
    --dump) dump=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

build_release Tidora bare_window paint_probe
tidora=${tidora:-$build/Tidora}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in tidora bare; do
  mkdir -p "$work/home-$name" "$work/tmp-$name"
  chmod 700 "$work/tmp-$name"
done

xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  bash "$0" --inside "$work" "$runs" "$tidora" "$build/bench/bare_window" "$build/bench/paint_probe" "$dump" ||
  { echo "the runs failed:" >&2; tail -n 20 "$work"/*.log >&2; exit 1; }

column() { awk -v c="$1" '{print $c}' "$2" | median; }
pairs() { paste "$work/tidora.runs" "$work/bare.runs" | awk "{print $1}" | median; }
ratios=$(pairs '$1 / $6')
extra=$(pairs '($3 - $8) / 1024')
extra_anon=$(pairs '($4 - $9) / 1024')
echo "Tidora: $tidora; bare window: $build/bench/bare_window; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians of $runs runs each, alternating; first paint from the program's start; PSS of all its processes after settling"
for name in tidora bare; do
  printf '%-8s first paint %6.0f ms   settled %6.0f ms   PSS %6.1f MiB (anonymous %5.1f MiB)\n' "$name" \
    "$(column 1 "$work/$name.runs")" "$(column 2 "$work/$name.runs")" \
    "$(column 3 "$work/$name.runs" | awk '{print $1 / 1024}')" "$(column 4 "$work/$name.runs" | awk '{print $1 / 1024}')"
done
printf 'first paint ratio %.2f   PSS difference %+.1f MiB (anonymous %+.1f MiB)   (medians of the pairs)\n' \
  "$ratios" "$extra" "$extra_anon"

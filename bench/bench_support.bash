# Shared by the scripts in bench/ (sourced, not run): where the clone and the synthetic-home
# maker are, the options the scripts take, the Release build, tool stubs and medians.
# Callers set the defaults of `runs`, `scale`, `home` and `build` (and `cli` where they take
# --cli) before `bench_options "$@"`.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clone=$(cd "$(git -C "$repo" rev-parse --git-common-dir)/.." && pwd)
# The maker lies in ../shared beside the clone; MAKE_HOME overrides its path.
make_home=${MAKE_HOME:-$clone/../shared/bench/make-home.py}

# bench_options ARGS...: --runs N, --scale S, --home DIR, --build DIR, and --cli FILE for a
# script that has a `cli`.
bench_options() {
  while [ $# -gt 0 ]; do
    case $1 in
      --runs) runs=$2; shift 2 ;;
      --scale) scale=$2; shift 2 ;;
      --home) home=$2; shift 2 ;;
      --build) build=$2; shift 2 ;;
      --cli) [ -n "${cli+set}" ] || { echo "unknown option: $1" >&2; exit 2; }; cli=$2; shift 2 ;;
      *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
  done
}

# build_release TARGET...: configures the Release build in $build and builds the targets.
build_release() {
  # g++ 12 at -O3 reports a false -Wrestrict inside std::string::insert; it is not ours to fail on.
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# driver_options "OPTION..." ARGS...: --build DIR, --driver FILE, and the named options (each
# with a value), which go to the measuring script in `extra`. With no --driver, `driver` is the
# Release build's, built here.
driver_options() {
  local passed=" $1 "
  shift
  build=$repo/build-release
  driver=""
  extra=()
  while [ $# -gt 0 ]; do
    case $1 in
      --build) build=$2; shift 2 ;;
      --driver) driver=$2; shift 2 ;;
      *)
        [[ $passed == *" $1 "* ]] || { echo "unknown option: $1" >&2; exit 2; }
        extra+=("$1" "$2")
        shift 2
        ;;
    esac
  done
  if [ -z "$driver" ]; then
    build_release desktop_driver
    driver=$build/desktop_driver
  fi
}

# page_bench SCRIPT ARG...: runs bench/SCRIPT (a measurement of the desktop program) on a
# virtual display with a session bus of its own, with --work a temporary folder that goes
# afterwards; when it fails, the end of the program's log says why.
page_bench() {
  local script=$1
  shift
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
    python3 "$repo/bench/$script" --work "$work" "$@" ||
    { echo "the runs failed:" >&2; tail -n 20 "$work/program.log" >&2; exit 1; }
}

# synthetic_home [MAKER-OPTION...]: makes the synthetic home at $home, scale $scale, unless one
# is there; the options (a seed, a layout) go to the maker.
synthetic_home() {
  [ ! -d "$home/.npm" ] || return 0
  [ -f "$make_home" ] || { echo "no synthetic home at $home, and no $make_home to make one (set MAKE_HOME)" >&2; exit 2; }
  python3 "$make_home" --root "$home" --scale "$scale" "$@" >/dev/null
}

# tool_stubs DIR: stubs that make the tool probes pass, as on a developer's machine, and a
# docker whose daemon is down: the Docker stages stop at their probe and no installed client
# is run.
tool_stubs() {
  mkdir -p "$1"
  for t in npm pnpm yarn brew go; do printf '#!/bin/sh\n' >"$1/$t"; chmod 755 "$1/$t"; done
  printf '#!/bin/sh\nexit 1\n' >"$1/docker"; chmod 755 "$1/docker"
}

# seconds COMMAND...: the command's elapsed seconds (its output dropped).
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# measure_in HOME COMMAND...: one run of measure_run ($measure) with that home and $run_path,
# "<wall s> <peak KiB> <status> <CPU s>".
measure_in() {
  local run_home=$1
  shift
  HOME="$run_home" PATH="$run_path" "$measure" "$@"
}

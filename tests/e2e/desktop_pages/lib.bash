# Shared by desktop_pages.sh and its flows (sourced, not run). The caller has set `bin`, `src`
# and `work`, and runs inside the virtual display and session bus with HOME, TMPDIR and PATH of
# its own (the fake docker first; TIDORA_FAKE_DOCKER_DIR is its folder).
#
# A flow is one file NN-<name>.bash beside this one; files are read in name order and define
#   prepare_<name>   optional: fixtures made before the program starts (files under HOME,
#                    processes started with start_sleeper, answers of the fake docker)
#   flow_<name>      the flow, run once the page is ready; all flows share one program
# A flow leaves the window at 900 × 600 in the language it found; the page it shows does not
# matter. Numbering: 10 the frame, 20–80 the pages, 90 History (it reads what the others wrote).
# Processes a flow starts go through start_sleeper (or start_zombie), so that the test ends them
# (and only them); flows set no traps of their own. Every function fails the whole test with a
# message on error.
# Mind bash: `local x=$(…)` hides a failure, write `local x; x=$(…)`. A page body passed to
# page_js is joined into one line, so it must not hold // comments.

shots=$bin/desktop-pages
driver=$bin/desktop_driver
program_log=$work/program.log
owned_pids=$work/owned.pids
driver_pid=""
wait_seconds=${TIDORA_PAGES_WAIT_SECONDS:-60}
mkdir -p "$shots"
: >"$owned_pids"
export GDK_BACKEND=x11 LANGUAGE=en LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1

fail() {
  echo "FAIL: $*" >&2
  if [ -s "$program_log" ]; then
    echo "--- program log (tail)" >&2
    tail -n 40 "$program_log" >&2
  fi
  exit 1
}

# Processes the test started, and only those, are ended when it ends.
end_owned() {
  local pid
  while read -r pid; do
    kill -9 "$pid" 2>/dev/null || true
  done <"$owned_pids"
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then kill "$driver_pid" 2>/dev/null || true; fi
}
trap end_owned EXIT

# start_sleeper NAME [FOLDER]: starts a copy of sleep named NAME (in FOLDER, default a folder of
# the test's own) for ten minutes, waits until it runs under that name and prints its pid.
start_sleeper() {
  local name=$1 folder=${2:-$work/programs} pid
  mkdir -p "$folder"
  cp "$(command -v sleep)" "$folder/$name"
  "$folder/$name" 600 </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >>"$owned_pids"
  # The fork shows the shell's name until the exec; the kernel keeps 15 bytes of it.
  for _ in $(seq 1 100); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${name:0:15}" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  fail "the sleeper $name did not start"
}

# start_zombie NAME: a sleeper named NAME (ended with the test, as start_sleeper's) whose child, a
# copy of sleep named NAME-z, ends at once and is never reaped; prints the zombie's pid. NAME-z
# is cut to the kernel's 15 bytes.
start_zombie() {
  local name=$1 folder=$work/programs parent child
  mkdir -p "$folder"
  cp "$(command -v sleep)" "$folder/$name"
  cp "$(command -v sleep)" "$folder/$name-z"
  # The child outlives the exec, so the sleeper, not the shell, becomes its parent.
  bash -c '"$1" 0.5 & exec "$2" 600' start_zombie "$folder/$name-z" "$folder/$name" </dev/null >/dev/null 2>&1 &
  parent=$!
  echo "$parent" >>"$owned_pids"
  for _ in $(seq 1 100); do
    child=$(python3 -c '
import os, sys
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        continue
    fields = stat[stat.rindex(")") + 2:].split()
    if fields[1] == sys.argv[1] and fields[0] == "Z":
        print(pid)' "$parent")
    [ -n "$child" ] && [ "$(cat "/proc/$parent/comm" 2>/dev/null)" = "${name:0:15}" ] && { echo "$child"; return 0; }
    sleep 0.1
  done
  fail "the zombie of $name did not appear"
}

# process_gone PID: true once the process no longer runs (a zombie no longer runs).
process_gone() { [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# wait_for WHAT COMMAND [ARG...]: polls a shell command until it succeeds, for at most
# wait_seconds (files that appear or go, a process that ends: `wait_for "…" process_gone $pid`).
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 $((wait_seconds * 4))); do
    "$@" && return 0
    sleep 0.25
  done
  fail "$what"
}

# json_field JSON EXPR: a Python expression over the parsed JSON `j`, printed.
json_field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

# ask LINE: one command to the driver, its one JSON line back.
ask() {
  local line
  printf '%s\n' "$1" >&"$driver_in"
  IFS= read -r -t 120 line <&"$driver_out" || fail "no answer from the program to: ${1:0:80}"
  printf '%s\n' "$line"
}

# start_program: starts the desktop program and waits until its window is up and the page's
# frame is ready.
start_program() {
  local ready
  # Docker and the cache tools are looked for among the test's fakes first.
  coproc DRIVER { exec "$driver" --tools "$work/bin" 2>>"$program_log"; }
  driver_pid=$DRIVER_PID
  driver_in=${DRIVER[1]}
  driver_out=${DRIVER[0]}
  IFS= read -r -t 120 ready <&"$driver_out" || fail "the program did not start"
  [ "$(json_field "$ready" "j.get('ready')")" = True ] || fail "unexpected first line: $ready"
  wait_window "the window maps" "j['mapped'] and j['visible']"
  wait_until "the page's frame is ready" "return !!document.querySelector('.app[data-frame-ready]')"
}

# stop_program: ends the program and checks that it ended with status 0.
stop_program() {
  local status=0
  printf 'exit\n' >&"$driver_in"
  wait "$driver_pid" || status=$?
  driver_pid=""
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
}

# wait_window WHAT TEST: polls the window's state until the Python TEST over `j` holds.
wait_window() {
  local answer
  for _ in $(seq 1 $((wait_seconds * 4))); do
    answer=$(ask window)
    [ "$(json_field "$answer" "$2")" = True ] && return 0
    sleep 0.25
  done
  fail "$1 (window: $answer)"
}

# page_js BODY [ARG...]: runs BODY as the body of an async function in the page, with the
# arguments in the array `args` (passed as JSON, so any text is safe); prints its value as JSON.
page_js() {
  local body=$1 encoded answer
  shift
  encoded=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@")
  answer=$(ask "js const args = $encoded; ${body//$'\n'/ }")
  python3 -c '
import json, sys
j = json.loads(sys.argv[1])
if not j.get("ok"):
    sys.exit("the page script failed: " + str(j.get("error")))
print(json.dumps(j["value"], ensure_ascii=False))' "$answer" || fail "page script: ${body:0:120}"
}

# invoke COMMAND [ARGS_JSON]: calls a command of the core from the page; prints its reply.
invoke() {
  local arguments=${2:-}
  page_js 'return await window.__TIDORA_IPC__.invoke(args[0], JSON.parse(args[1]));' "$1" "${arguments:-"{}"}"
}

# wait_until WHAT BODY [ARG...]: polls page_js until it gives true, for at most wait_seconds.
wait_until() {
  local what=$1 body=$2 value
  shift 2
  for _ in $(seq 1 $((wait_seconds * 4))); do
    value=$(page_js "$body" "$@")
    [ "$value" = true ] && return 0
    sleep 0.25
  done
  fail "$what (last value: $value)"
}

# wait_for_text TEXT [SELECTOR]: waits until the shown page (or the first match of SELECTOR)
# holds TEXT.
wait_for_text() {
  wait_until "the text \"$1\" in ${2:-the shown page}" \
    "const el = document.querySelector(args[1] || '[data-page-host]:not([hidden])');
     return !!el && el.textContent.includes(args[0]);" "$1" "${2:-}"
}

# click SELECTOR [TEXT]: a real primary-button click (press and release through the display) in
# the middle of the first visible element that matches SELECTOR and, when given, holds TEXT.
# Fails when there is none, or when something else covers its middle.
click() {
  local at point
  at=$(page_js "const [selector, text] = args;
    const el = [...document.querySelectorAll(selector)].find((e) =>
      e.getClientRects().length > 0 && (!text || e.textContent.includes(text)));
    if (!el) return {missing: true};
    el.scrollIntoView({block: 'center', inline: 'center'});
    const r = el.getBoundingClientRect();
    const x = Math.round(r.x + r.width / 2), y = Math.round(r.y + r.height / 2);
    const top = document.elementFromPoint(x, y);
    if (!el.contains(top)) return {covered: top ? top.outerHTML.slice(0, 120) : null};
    return {x, y};" "$1" "${2:-}")
  point=$(json_field "$at" "'%d %d' % (j['x'], j['y']) if 'x' in j else ''")
  [ -n "$point" ] || fail "cannot click $1${2:+ holding \"$2\"}: $at"
  ask "press $point" >/dev/null
  ask "release $point" >/dev/null
}

# fill SELECTOR TEXT: puts TEXT into the first visible input or text area that matches SELECTOR,
# as typing would (the page sees an "input" event).
fill() {
  local filled
  filled=$(page_js "const el = [...document.querySelectorAll(args[0])].find((e) => e.getClientRects().length > 0);
    if (!el) return false;
    el.focus();
    el.value = args[1];
    el.dispatchEvent(new Event('input', {bubbles: true}));
    return true;" "$1" "$2")
  [ "$filled" = true ] || fail "nothing to fill at $1"
}

# show_page ID: shows a page through the sidebar and waits until its host is the one shown.
show_page() {
  click ".nav-item[data-page=\"$1\"]"
  wait_until "the page $1 is shown" \
    "const host = document.querySelector('[data-page-host=\"' + args[0] + '\"]');
     return !!host && !host.hidden && document.querySelector('.nav-item.active')?.dataset.page === args[0];" "$1"
}

# sidebar_pages: the ids of the sidebar's pages, one per line.
sidebar_pages() {
  json_field "$(page_js "return [...document.querySelectorAll('.nav-item')].map((e) => e.dataset.page);")" \
    "'\n'.join(j)"
}

# set_language CHOICE: stores "auto", "zh-CN" or "en" as the page's language and loads the page
# again (every page starts its work anew), waiting until it is ready.
set_language() {
  page_js "window.__reloading = true; localStorage.setItem('tidora.locale.v1', args[0]);
    setTimeout(() => location.reload(), 0); return true;" "$1" >/dev/null
  wait_until "the page comes back in $1" \
    "return !window.__reloading && !!document.querySelector('.app[data-frame-ready]');"
}

# page_language: the language the page shows ("zh-CN" or "en").
page_language() { json_field "$(page_js 'return document.documentElement.lang;')" j; }

# set_size WIDTH HEIGHT: resizes the window and waits until the page has that size.
set_size() {
  ask "resize $1 $2" >/dev/null
  wait_window "the window takes $1 × $2" "(j['width'], j['height']) == ($1, $2)"
  wait_until "the page takes $1 × $2" "return innerWidth === Number(args[0]) && innerHeight === Number(args[1]);" "$1" "$2"
}

# screenshot NAME: the web view's own picture of the page, as <build>/desktop-pages/NAME.png.
screenshot() {
  local answer
  answer=$(ask "snapshot $shots/$1.png")
  [ "$(json_field "$answer" "j['ok']")" = True ] || fail "snapshot $1: $answer"
}

# no_horizontal_overflow WHAT: the shown page fits the window's width.
no_horizontal_overflow() {
  wait_until "$1 fits the window's width" \
    "const c = document.querySelector('.content');
     return document.documentElement.scrollWidth <= innerWidth && c.scrollWidth <= c.clientWidth;"
}

# screenshot_sizes NAME: pictures of the page as it is now at 900 × 600 and at the smallest
# window, 800 × 540, each checked to fit the width, as NAME-<language>-<size>.png; the window
# ends at 900 × 600.
screenshot_sizes() {
  local lang size
  lang=$(page_language)
  for size in 900x600 800x540; do
    set_size "${size%x*}" "${size#*x}"
    no_horizontal_overflow "$1 at $size"
    screenshot "$1-$lang-$size"
  done
  set_size 900 600
}

# run_flows FOLDER: reads the flows, makes their fixtures, starts the program, runs every flow in
# order and stops the program.
run_flows() {
  local file name names=()
  for file in "$1"/[0-9][0-9]-*.bash; do
    name=$(basename "$file" .bash)
    name=${name#[0-9][0-9]-}
    # shellcheck source=/dev/null
    source "$file"
    declare -F "flow_$name" >/dev/null || fail "$file defines no flow_$name"
    names+=("$name")
  done
  for name in "${names[@]}"; do
    if declare -F "prepare_$name" >/dev/null; then "prepare_$name"; fi
  done
  start_program
  for name in "${names[@]}"; do
    echo "flow: $name"
    "flow_$name"
  done
  stop_program
}

#!/usr/bin/env bash
# The desktop program on a virtual display with its own session bus and a temporary home: the
# window, the embedded page and its bridge, the content-security policy, closing (with a system
# tray that holds the menu-bar icon, and without one) and the menu-bar menu, one instance per session (a second start, the restart after an update, and
# every start on its own without a session bus), refusal of calls from another origin, and the
# self-check without a display or a session bus.
# Waits poll generously; nothing here measures time.
set -euo pipefail

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?}/tests/e2e/support.bash"
need_program driver desktop_driver
# shellcheck source=tests/e2e/driver.bash
. "$src/tests/e2e/driver.bash"

if [ "${1:-}" != --inside ]; then
  new_work
  desktop_session_home
  # Nothing under /usr/local (the machine's real docker among them) is reachable.
  mkdir -p "$work/bin"
  export PATH=$work/bin:/usr/bin:/bin

  # The self-check needs no display and no session bus, and starts nothing else.
  env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$bin/Tidora" --probe-sandbox >"$work/probe.txt" 2>"$work/probe.err" ||
    fail "Tidora --probe-sandbox without a display: status $?: $(cat "$work/probe.err")"
  [ "$(head -c 1 "$work/probe.txt")" = "{" ] || fail "the self-check report does not start with JSON"
  [ ! -e "$HOME/Library/Application Support/Tidora" ] || fail "the self-check opened the store"

  run_inside_display -s "-screen 0 1280x1024x24"
fi

work=$2
inside_display
shots=$bin/desktop-smoke
mkdir -p "$shots"

# A system tray holds the menu-bar icon, so that closing the window only hides it.
start_system_tray
coproc DRIVER { exec "$driver" 2>"$work/driver.log"; }
driver_pid=$DRIVER_PID
driver_in=${DRIVER[1]}
driver_out=${DRIVER[0]}
# The programs started beside the driver, ended with it.
started_pids=("$tray_pid")
cleanup() {
  if kill -0 "$driver_pid" 2>/dev/null; then kill "$driver_pid" 2>/dev/null || true; fi
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

IFS= read -r -t 120 ready <&"$driver_out" || fail "the program did not start"
[ "$(field "$ready" "j.get('ready')")" = True ] || fail "unexpected first line: $ready"

# The window maps at 900 × 600, in the middle of the screen.
state=$(wait_for "the main window maps" window "j['mapped'] and j['visible']")
[ "$(field "$state" "(j['width'], j['height'])")" = "(900, 600)" ] || fail "window size: $state"
[ "$(field "$state" "abs(j['x'] - (j['screen_width'] - j['width']) // 2) <= 16 and abs(j['y'] - (j['screen_height'] - j['height']) // 2) <= 16")" = True ] ||
  fail "window not centred: $state"
xwininfo -root -tree | grep -q '"Tidora"' || fail "no X window titled Tidora"
# main_window_ids: the X windows titled Tidora of a window's size; the toolkit keeps further ones
# of that title (a hidden leader), which are left out.
main_window_ids() {
  xwininfo -root -tree | grep '"Tidora": (' | grep -E ' [0-9]{3,}x[0-9]{3,}\+' | awk '{print $1}'
}
# Window managers read the icon from _NET_WM_ICON: every size, largest first (X drops the whole
# property when it is too large).
window_id=$(main_window_ids | head -1)
icon_sizes=$(xprop -id "$window_id" -len 1000000 -f _NET_WM_ICON 32c _NET_WM_ICON | python3 -c '
import sys
text = sys.stdin.read()
values = [int(v) for v in text.split("=", 1)[1].split(",")] if "=" in text and text.split("=", 1)[1].strip() else []
sizes = []
while len(values) >= 2:
    w, h = values[0], values[1]
    sizes.append(f"{w}x{h}")
    values = values[2 + w * h:]
print(" ".join(sizes))')
[ "$icon_sizes" = "256x256 128x128 64x64 48x48 32x32 24x24 16x16" ] || fail "window icon sizes: '$icon_sizes'"
# Dropped files would be opened as pages of their own.
[ "$(field "$state" "j['accepts_drops']")" = False ] || fail "the web view takes dropped data"

# The page loads with the bridge in place.
wait_for "the bridge in the page" "js return typeof window.__TIDORA_IPC__" "j['value'] == 'object'" >/dev/null
wait_for "the page renders" "js return document.getElementById('root').childElementCount" "j['value'] > 0" >/dev/null

# The page's web process runs inside the sandbox.
ps --ppid "$driver_pid" -o args= | grep -q '^[^ ]*bwrap .*WebKitWebProcess' ||
  fail "the web process is not sandboxed: $(ps --ppid "$driver_pid" -o args=)"

answer=$(ask "js return await window.__TIDORA_IPC__.invoke('get_build_flavor', {})")
[ "$(field "$answer" "j['value']")" = developer_id ] || fail "get_build_flavor: $answer"

# A long answer comes beside the stream, in one piece: a hundred more sleepers make the process
# list far longer than a hand-over's threshold. Fake answers that a page script puts under
# tokens of its own, for every call number it could guess, answer nothing.
sleepers=()
for _ in $(seq 100); do
  sleep 600 &
  sleepers+=("$!")
done
started_pids+=("${sleepers[@]}")
# Each counts once it runs sleep: until then it bears the shell's name.
sleepers_run() {
  local pid
  for pid in "${sleepers[@]}"; do [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ] || return 1; done
}
for _ in $(seq 200); do sleepers_run && break; sleep 0.1; done
sleepers_run || fail "the hundred sleepers did not start within 20 s"
answer=$(ask "js const ipc = window.__TIDORA_IPC__; const asked = ipc.invoke('list_all_processes', {}); for (let n = 1; n < 2000; n++) for (const t of ['', 'x', '0'.repeat(64)]) ipc.put(t, JSON.stringify({reply: n, ok: true, value: 'forged'})); const list = await asked; return {rows: list.value.length, size: JSON.stringify(list).length, sleepers: list.value.filter((p) => p.name === 'sleep').length};")
[ "$(field "$answer" "j['value']['size'] >= 16384 and j['value']['sleepers'] >= 100")" = True ] ||
  fail "the long process list: $answer"

# Local storage (the page's preferences) is kept for the next start.
ask "js localStorage.setItem('tidora.smoke', 'kept'); return true" >/dev/null

# The health monitor reaches the page through an event subscription.
answer=$(ask "js const ipc = window.__TIDORA_IPC__; return await new Promise((resolve) => { const h = ipc.register((m) => resolve(m)); ipc.invoke('plugin:event|listen', {event: 'health:update', target: {kind: 'Any'}, handler: h}).catch((e) => resolve({error: String(e)})); setTimeout(() => resolve({error: 'no health:update'}), 30000); });")
[ "$(field "$answer" "j['value'].get('event') == 'health:update' and 'cpu_percent' in j['value']['payload']")" = True ] ||
  fail "health:update: $answer"

# A command missing from the permission table is refused; an inline script does not run.
answer=$(ask "js return await window.__TIDORA_IPC__.invoke('plugin:window|set_size', {}).then(() => 'accepted', (e) => String(e))")
[ "$(field "$answer" "'not allowed' in j['value']")" = True ] || fail "plugin:window|set_size: $answer"
answer=$(ask "js return await new Promise((resolve) => { window.__inlineRan = false; document.addEventListener('securitypolicyviolation', (e) => resolve({blocked: true, directive: e.violatedDirective}), {once: true}); const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;'; document.head.appendChild(s); setTimeout(() => resolve({blocked: false}), 10000); }).then((r) => Object.assign(r, {ran: window.__inlineRan}))")
[ "$(field "$answer" "j['value']['blocked'] and not j['value']['ran']")" = True ] || fail "inline script: $answer"

# The page cannot leave its origin or open windows.
answer=$(ask "js const opened = window.open('http://elsewhere.invalid/'); location.href = 'http://elsewhere.invalid/'; return opened === null")
[ "$(field "$answer" "j['value']")" = True ] || fail "window.open gave a window: $answer"
for _ in $(seq 1 120); do
  grep -q 'navigation refused: http://elsewhere.invalid/' "$work/driver.log" && break
  sleep 0.5
done
grep -q 'navigation refused: http://elsewhere.invalid/' "$work/driver.log" || fail "navigation elsewhere was not refused"
answer=$(ask "js return location.href")
[ "$(field "$answer" "j['value'].startswith('tidora://localhost/')")" = True ] || fail "the page left its origin: $answer"

# Window dragging starts from the press that is still held, and from nothing else.
# The press lands on a navigation button, where the page does not start a move of its own.
answer=$(ask "js const r = document.querySelector('.sidebar button, .sidebar a').getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]")
point=$(field "$answer" "'%d %d' % tuple(j['value'])")
drag="js return await window.__TIDORA_IPC__.invoke('plugin:window|start_dragging', {}).then((v) => ({ok: v}), (e) => ({error: String(e)}))"
ask "press $point" >/dev/null
answer=$(ask "$drag")
[ "$(field "$answer" "j['value'] == {'ok': None}")" = True ] || fail "start_dragging after a press: $answer"
ask "release $point" >/dev/null
answer=$(ask "$drag")
[ "$(field "$answer" "'no pointer press' in j['value'].get('error', '')")" = True ] || fail "start_dragging without a press: $answer"

# The user cannot make the window smaller than 800 × 540.
ask "resize 300 200" >/dev/null
wait_for "the window keeps its minimum size" window "(j['width'], j['height']) == (800, 540)" >/dev/null
ask "resize 900 600" >/dev/null
wait_for "the window grows back" window "(j['width'], j['height']) == (900, 600)" >/dev/null

# The web view's own snapshot, kept for review; a blank page has a handful of colours at most.
answer=$(ask "snapshot $shots/main.png")
[ "$(field "$answer" "j['ok']")" = True ] || fail "snapshot: $answer"
colours=$(identify -format '%k' "$shots/main.png")
[ "$colours" -gt 32 ] || fail "the snapshot looks blank ($colours colours)"

# A page whose web process ends is loaded again.
ask end-web-process >/dev/null
wait_for "the page comes back after its web process ended" \
  "js return typeof window.__TIDORA_IPC__ === 'object' && document.getElementById('root').childElementCount > 0" \
  "j.get('value') is True" >/dev/null

# With the menu-bar icon in the tray, closing hides the window; the program lives on.
wait_for_tray_icon || fail "the menu-bar icon never showed in the system tray: $(cat "$tray_log")"
answer=$(ask "js window.__traySeen = []; const ipc = window.__TIDORA_IPC__; const h = ipc.register((m) => window.__traySeen.push(m)); return await ipc.invoke('plugin:event|listen', {event: 'tray:scan', target: {kind: 'Any'}, handler: h});")
[ "$(field "$answer" "isinstance(j['value'], int)")" = True ] || fail "listen tray:scan: $answer"
ask close >/dev/null
wait_for "the window hides on close" window "not j['visible']" >/dev/null
kill -0 "$driver_pid" || fail "the program ended on close"

# A second start in the session, of either program, shows the running program's hidden window
# and ends at once with status 0. It starts nothing of its own: given a home and a temporary
# folder of its own, it leaves no store in the one and no menu-bar icon in the other.
second_start() {  # PROGRAM LABEL
  local home=$work/second/$2/home tmp=$work/second/$2/tmp status=0
  mkdir -p "$home" "$tmp"
  chmod 700 "$tmp"
  HOME=$home TMPDIR=$tmp timeout 120 "$bin/$1" >"$work/second/$2/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "a second $1 ($2) ended with status $status: $(tail -n 5 "$work/second/$2/out")"
  [ ! -s "$work/second/$2/out" ] || fail "a second $1 ($2) wrote: $(tail -n 5 "$work/second/$2/out")"
  [ ! -e "$home/Library" ] || fail "a second $1 ($2) opened a store"
  [ -z "$(ls -A "$tmp")" ] || fail "a second $1 ($2) made a menu-bar icon: $(ls -A "$tmp")"
  wait_for "a second $1 ($2) shows the running window" window "j['visible'] and j['mapped']" >/dev/null
  kill -0 "$driver_pid" || fail "the running program ended when $1 started again"
}
second_start Tidora first
ask close >/dev/null
wait_for "the window hides again" window "not j['visible']" >/dev/null
second_start tidora-cli first
ask close >/dev/null
wait_for "the window hides once more" window "not j['visible']" >/dev/null

# The menu-bar menu, driven through the menu the indicator exports on the session bus.
bus() { gdbus call --session --timeout 20 "$@"; }
# The program's connection on the session bus, and the path of the menu its indicator exports.
indicator_menu() {
  local name pid node
  for name in $(bus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    pid=$(bus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null |
            grep -o '[0-9][0-9]*' | tail -n 1) || continue
    [ "$pid" = "$driver_pid" ] || continue
    node=$(gdbus introspect --session --dest "$name" --object-path /org/ayatana/NotificationItem 2>/dev/null |
             sed -n 's/^ *node \([A-Za-z0-9_]*\) {.*/\1/p' | head -n 1) || true
    if [ -n "$node" ]; then
      echo "$name /org/ayatana/NotificationItem/$node/Menu"
      return 0
    fi
  done
  return 1
}
item_id() {
  python3 -c 'import re,sys; m=re.search(r"\((\d+), \{[^}]*'"'"'label'"'"': <'"'"'"+re.escape(sys.argv[2])+"'"'"'>", sys.argv[1]); print(m.group(1) if m else "")' "$layout" "$1"
}
# find_menu: the menu's bus address and the ids of its "Scan Now" and "Quit Tidora" entries.
find_menu() {
  local menu=""
  for _ in $(seq 1 60); do
    menu=$(indicator_menu) && break
    sleep 0.5
  done
  [ -n "$menu" ] || fail "the menu-bar menu is not on the session bus"
  read -r menu_dest menu_path <<<"$menu"
  layout=$(bus --dest "$menu_dest" --object-path "$menu_path" \
             --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
  scan_id=$(item_id "Scan Now")
  quit_id=$(item_id "Quit Tidora")
  [ -n "$scan_id" ] && [ -n "$quit_id" ] || fail "menu items not found in: $layout"
}
find_menu
bus --dest "$menu_dest" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event -- "$scan_id" clicked '<0>' 0 >/dev/null
wait_for "the scan entry shows the window" window "j['visible'] and j['mapped']" >/dev/null
wait_for "the page receives tray:scan" "js return window.__traySeen" \
  "len(j['value']) >= 1 and j['value'][0]['event'] == 'tray:scan' and j['value'][0]['payload'] is None" >/dev/null

# The restart after an update (the page's process service) comes back: the program starts anew
# in the same process, holds the session's name again and shows its window, and a further start
# still hands over to it. The old start lets the name go before the new one looks for it;
# otherwise the new one would hand over to the process it replaced, and end.
tray_lines=$(tray_log_lines)
echo "js window.__TIDORA_IPC__.invoke('plugin:process|restart', {}); return true" >&"$driver_in"
restarted=no
for _ in $(seq 1 4); do
  IFS= read -r -t 120 line <&"$driver_out" || break
  if [ "$(field "$line" "j.get('ready') is True")" = True ]; then restarted=yes; break; fi
done
[ "$restarted" = yes ] || fail "the program did not come back after its restart"
kill -0 "$driver_pid" || fail "the program ended on its restart"
wait_for "the window after the restart" window "j['mapped'] and j['visible']" >/dev/null
wait_for "the page after the restart" \
  "js return typeof window.__TIDORA_IPC__ === 'object' && document.getElementById('root').childElementCount > 0" \
  "j.get('value') is True" >/dev/null
owner=$(bus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID com.quillon.tidora | grep -o '[0-9][0-9]*' | tail -n 1)
[ "$owner" = "$driver_pid" ] || fail "after the restart the session's name belongs to pid '$owner', not to the program ($driver_pid)"
wait_for_tray_icon "$tray_lines" || fail "the restarted program's icon never showed in the tray: $(cat "$tray_log")"
ask close >/dev/null
wait_for "the window hides after the restart" window "not j['visible']" >/dev/null
second_start Tidora restarted
find_menu

# A page of another origin in the same window gets no bridge, and its calls are refused.
ask foreign >/dev/null
wait_for "the foreign page loads" "js return location.href" "j.get('value') == 'http://foreign.invalid/'" >/dev/null
# post_call NAME: the foreign page posts a call named NAME to the bridge itself; prints what the
# page could read of the answer: [typeof the bridge, status, text].
post_call() {
  ask "js const r = new XMLHttpRequest(); r.open('POST', 'ipc://localhost/call/1'); return await new Promise((resolve) => { r.onloadend = () => resolve([typeof window.__TIDORA_IPC__, r.status, r.responseText]); r.send(JSON.stringify({cmd: $1, args: {}})); })"
}
answer=$(post_call "'get_build_flavor'")
[ "$(field "$answer" "j['value'] == ['undefined', 0, '']")" = True ] || fail "call from another origin: $answer"
wait_for_log() { for _ in $(seq 1 100); do grep -qF "$1" "$work/driver.log" && return 0; sleep 0.2; done; return 1; }
wait_for_log "get_build_flavor refused: the calling page is not the application's own page" ||
  fail "the foreign call was not refused: $(tail -n 5 "$work/driver.log")"
# What such a page sends reaches the log only with its control characters made visible.
post_call "'x\\u001b[2Jy'" >/dev/null
wait_for_log 'x\u{1b}[2Jy' || fail "the refused call's name is not in the log in its escaped form: $(tail -n 5 "$work/driver.log")"
if grep -q $'\x1b' "$work/driver.log"; then fail "a raw escape character reached the log"; fi

# "Quit" ends the program with status 0.
# The program may end before it answers.
gdbus call --session --timeout 5 --dest "$menu_dest" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null 2>&1 || true
status=0
wait "$driver_pid" || status=$?
[ "$status" -eq 0 ] || fail "quit ended the program with status $status"

# The next start finds the page's local storage in its fixed folder. It has no tray to show its
# icon in.
[ -d "$HOME/Library/Application Support/com.quillon.tidora/WebKit/data" ] ||
  fail "no website data folder under the data home"
kill "$tray_pid"
wait "$tray_pid" || true
started_pids=("${started_pids[@]:1}")
coproc DRIVER { exec "$driver" 2>>"$work/driver.log"; }
driver_pid=$DRIVER_PID
driver_in=${DRIVER[1]}
driver_out=${DRIVER[0]}
IFS= read -r -t 120 ready <&"$driver_out" || fail "the program did not start again"
wait_for "the bridge after a restart" "js return typeof window.__TIDORA_IPC__" "j['value'] == 'object'" >/dev/null
answer=$(ask "js return localStorage.getItem('tidora.smoke')")
[ "$(field "$answer" "j['value']")" = kept ] || fail "local storage did not survive a restart: $answer"

# Without a tray or a panel a hidden window could not be reached again: closing it ends the
# program, with status 0.
echo close >&"$driver_in"
for _ in $(seq 1 120); do
  kill -0 "$driver_pid" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$driver_pid" 2>/dev/null && fail "closing the window without a tray left the program running"
status=0
wait "$driver_pid" || status=$?
[ "$status" -eq 0 ] || fail "closing the window without a tray ended the program with status $status"

# Both programs open the same window: `Tidora`, and `tidora-cli` started without arguments,
# which hands its process to the `Tidora` beside it. The toolkit keeps further windows of that
# title (a hidden leader), so the ones of the window's size are counted.
viewable_main_windows() {
  local id count=0
  for id in $(main_window_ids); do
    if xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then count=$((count + 1)); fi
  done
  echo "$count"
}
main_window_viewable() { [ "$(viewable_main_windows)" -gt 0 ]; }
for program in Tidora tidora-cli; do
  "$bin/$program" >"$work/$program.log" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  shown=no
  for _ in $(seq 1 120); do
    if main_window_viewable; then shown=yes; break; fi
    kill -0 "$pid" 2>/dev/null || fail "$program ended early: $(tail -n 5 "$work/$program.log")"
    sleep 0.5
  done
  [ "$shown" = yes ] || fail "$program showed no window: $(tail -n 5 "$work/$program.log")"
  [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$bin/Tidora")" ] ||
    fail "$program's window is not the desktop program's: $(readlink "/proc/$pid/exe")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 1 60); do
    main_window_viewable || break
    sleep 0.5
  done
done

# Without a session bus there is no session to share: every start stands on its own, as before.
no_bus_pids=()
for n in 1 2; do
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$bin/Tidora" >"$work/no-bus-$n.log" 2>&1 &
  no_bus_pids+=("$!")
  started_pids+=("$!")
done
shown=no
for _ in $(seq 1 120); do
  if [ "$(viewable_main_windows)" -ge 2 ]; then shown=yes; break; fi
  for pid in "${no_bus_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail "a start without a session bus ended: $(tail -n 5 "$work"/no-bus-*.log)"
  done
  sleep 0.5
done
[ "$shown" = yes ] || fail "two starts without a session bus did not show two windows: $(tail -n 5 "$work"/no-bus-*.log)"
for pid in "${no_bus_pids[@]}"; do
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
echo "desktop smoke: all checks passed"

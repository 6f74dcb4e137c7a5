#!/usr/bin/env bash
# The menu-bar indicator on a virtual display with its own session bus: the symbolic icon, the
# exported menu (order, texts, greyed entries), the live lines and tooltip written by the health monitor, the click
# on the icon that hides and shows the window, the menu's choices, and "quit" with status 0.
# Waits poll generously; nothing here measures time.
set -euo pipefail

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?}/tests/e2e/support.bash"
need_program check tidora-tray-check

# Every failure ends the run at once, with the program's output.
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${work:-}" ] && [ -f "$work/out.txt" ]; then
    echo "--- program output (tail)" >&2
    tail -n 30 "$work/out.txt" "$work/err.txt" >&2
  fi
  exit 1
}

if [ "${1:-}" != --inside ]; then
  new_work
  desktop_session_home
  export PATH=/usr/bin:/bin
  run_inside_display
fi

work=$2
inside_display
"$check" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

wait_for() {  # description, command that must succeed
  local what=$1
  shift
  for _ in $(seq 1 240); do
    if "$@"; then return 0; fi
    sleep 0.25
  done
  fail "$what"
}
has_line() { grep -qxF -- "$1" "$work/out.txt"; }
count_lines() { grep -cxF -- "$1" "$work/out.txt" || true; }

wait_for "the indicator did not start" grep -q '^bus ' "$work/out.txt"
dest=$(sed -n 's/^bus //p' "$work/out.txt")
item=/org/ayatana/NotificationItem/main_tray
bus() { gdbus call --session --timeout 20 --dest "$dest" "$@"; }
layout() { bus --object-path "$item/Menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'; }

# The monitor rewrites the live lines: wait for its first cycle to reach the menu.
wait_for "the reading lines were never written" bash -c "$(declare -f bus layout); dest=$dest item=$item; layout | grep -q '●  CPU'"

menu=$(layout | python3 -c '
import re, sys
text = sys.stdin.read()
for num, props in re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", text):
    label = re.search(r"'"'"'label'"'"': <'"'"'(.*?)'"'"'>", props)
    kind = "separator" if "separator" in props else "item"
    enabled = "off" if "'"'"'enabled'"'"': <false>" in props else "on"
    print(num, kind, enabled, label.group(1) if label else "", sep="\t")
')
shape=$(printf '%s\n' "$menu" | cut -f2,3,4 | sed -E 's/[0-9]+\.[0-9]%/N%/; s/(Status · ).*/\1S/')
expected=$(printf '%s\n' \
  $'item\toff\tSystem Status · S' \
  $'item\toff\t  ●  CPU  N%' \
  $'item\toff\t  ●  Memory  N%' \
  $'item\toff\t  ●  Disk  N%' \
  $'separator\ton\t' \
  $'item\ton\tOpen Tidora' \
  $'item\ton\tScan Now' \
  $'item\ton\tOne-Click Optimize (safe items)' \
  $'separator\ton\t' \
  $'item\toff\tAbout Tidora v1.0.1' \
  $'item\ton\tQuit Tidora')
# Figures under 10 are padded to four characters; fold that blank away before comparing.
shape=$(printf '%s\n' "$shape" | sed -E 's/(CPU|Memory|Disk)   N%/\1  N%/')
[ "$shape" = "$expected" ] || fail "menu differs:"$'\n'"$shape"$'\n'"expected:"$'\n'"$expected"
id_of() { printf '%s\n' "$menu" | awk -F'\t' -v l="$1" '$4 == l { print $1 }'; }

# The icon is a symbolic one, which the panel draws in its own colour, from a private folder.
icon=$(bus --object-path "$item" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName)
[ "$icon" = "(<'tidora-tray-symbolic'>,)" ] || fail "icon name: $icon"
theme=$(bus --object-path "$item" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconThemePath |
          sed -n "s/^(<'\(.*\)'>,)$/\1/p")
[ -f "$theme/tidora-tray-symbolic.svg" ] || fail "no icon file in the icon theme path '$theme'"
[ "$(stat -c %a "$theme")" = 700 ] || fail "the icon folder is open to others: $(stat -c %a "$theme")"

# The tooltip text is the indicator's title.
title=$(bus --object-path "$item" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)
case "$title" in
  "(<'Tidora\\nCPU "*"%   Memory "*"%   Disk "*"%'>,)") ;;
  *) fail "indicator title: $title" ;;
esac
has_line "event health:update" || fail "no health:update event"

# The click on the icon (secondary activation) hides the shown, focused window, then shows it.
bus --object-path "$item" --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 >/dev/null
wait_for "the click did not hide the window" has_line "hide main"
bus --object-path "$item" --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 >/dev/null
wait_for "the second click did not show the window" has_line "show main"

click() { bus --object-path "$item/Menu" --method com.canonical.dbusmenu.Event -- "$(id_of "$1")" clicked '<0>' 0 >/dev/null; }
click "About Tidora v1.0.1"  # greyed: nothing happens
click "One-Click Optimize (safe items)"
wait_for "optimize sent nothing" has_line "event tray:optimize null"
click "Scan Now"
wait_for "scan sent nothing" has_line "event tray:scan null"
[ "$(count_lines "show main")" = 3 ] || fail "expected one show per click and choice"
click "Open Tidora"
wait_for "open did not show the window" test "$(count_lines "show main")" = 4
[ "$(count_lines "hide main")" = 1 ] || fail "a menu choice hid the window"

gdbus call --session --timeout 5 --dest "$dest" --object-path "$item/Menu" \
  --method com.canonical.dbusmenu.Event -- "$(id_of "Quit Tidora")" clicked '<0>' 0 >/dev/null 2>&1 || true
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "quit ended with status $status"
has_line "exit 0" || fail "quit did not go through the application's exit"
grep -q "ERROR: AddressSanitizer" "$work/err.txt" && fail "sanitizer report"
echo "tray indicator: ok"

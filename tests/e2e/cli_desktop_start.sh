#!/usr/bin/env bash
# tidora-cli without arguments hands its process to the `Tidora` in its own folder, and links
# no GUI library for that. Runs copies of the program beside a fake `Tidora` that records how it
# was started; the real window is the desktop smoke test's.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"

new_work
use_cli
own_home
mkdir -p "$work/bin"
export PATH="$work/bin:/usr/bin:/bin"

# The command line pays for no desktop library at any start: none of the window's, the web
# view's, the menu-bar icon's or the notifications', nor the updater's download and signature.
libs=$(ldd "$cli") || fail "ldd failed on tidora-cli"
grep -q 'libc\.so' <<<"$libs" || fail "ldd listed no C library: $libs"
gui=$(grep -iE 'lib(gtk|gdk|webkit|javascriptcore|ayatana|appindicator|dbusmenu|notify|curl|sodium)' <<<"$libs")
[ -z "$gui" ] || fail "tidora-cli links desktop libraries:"$'\n'"$gui"

# install DIR: a copy of tidora-cli alone in DIR.
install() {
  mkdir -p "$1"
  cp "$cli" "$1/tidora-cli"
}

# Alone in its folder: one line that names the missing program, status 1, nothing on stdout.
install "$work/alone"
"$work/alone/tidora-cli" >"$out" 2>"$err"
status=$?
[ "$status" -eq 1 ] || fail "without Tidora: exited $status, expected 1"
printf '[tidora] 无法打开桌面应用: 找不到 %s\n' "$work/alone/Tidora" >"$work/expected"
cmp -s "$err" "$work/expected" || fail "without Tidora: stderr was '$(cat "$err")'"
[ ! -s "$out" ] || fail "without Tidora: stdout was '$(cat "$out")'"

# A Tidora that cannot be run (no execute bit, which stops root too): the reason follows.
install "$work/broken"
printf '#!/bin/sh\nexit 0\n' >"$work/broken/Tidora"
chmod 644 "$work/broken/Tidora"
"$work/broken/tidora-cli" >"$out" 2>"$err"
status=$?
[ "$status" -eq 1 ] || fail "Tidora not executable: exited $status, expected 1"
grep -qxF "[tidora] 无法打开桌面应用: 无法运行 $work/broken/Tidora: Permission denied (os error 13)" "$err" &&
  [ "$(wc -l <"$err")" -eq 1 ] || fail "Tidora not executable: stderr was '$(cat "$err")'"

# A fake Tidora that records its pid, its arguments and the home it sees, and exits 7.
install "$work/app"
cat >"$work/app/Tidora" <<EOF
#!/bin/sh
printf '%s\n' "\$\$" "\$0" "\$#" "\$HOME" >"$work/started"
exit 7
EOF
chmod 755 "$work/app/Tidora"

# started_as LABEL PID STATUS: the fake ran in process PID with no arguments and ended the
# process with its own status.
started_as() {
  local label=$1 pid=$2 status=$3
  [ -f "$work/started" ] || { fail "$label: Tidora was not started"; return; }
  mapfile -t seen <"$work/started"
  rm -f "$work/started"
  [ "${seen[0]}" = "$pid" ] || fail "$label: Tidora ran as pid ${seen[0]}, not in tidora-cli's process $pid"
  [ "${seen[1]}" = "$work/app/Tidora" ] || fail "$label: Tidora was started as '${seen[1]}'"
  [ "${seen[2]}" = 0 ] || fail "$label: Tidora was given ${seen[2]} argument(s)"
  [ "${seen[3]}" = "$HOME" ] || fail "$label: Tidora saw HOME '${seen[3]}'"
  [ "$status" -eq 7 ] || fail "$label: the process ended with $status, not with Tidora's 7"
}

"$work/app/tidora-cli" >"$out" 2>"$err" &
pid=$!
wait "$pid"
started_as "beside" "$pid" $?
[ ! -s "$out" ] && [ ! -s "$err" ] || fail "tidora-cli printed something of its own: $(cat "$out" "$err")"

# Started through a link elsewhere, the program's own folder still decides.
mkdir -p "$work/links"
ln -s "$work/app/tidora-cli" "$work/links/tidora-cli"
"$work/links/tidora-cli" >"$out" 2>"$err" &
pid=$!
wait "$pid"
started_as "through a link" "$pid" $?

# Any argument, an empty one included, is a command and never starts the desktop program.
for args in "--version" "--help" ""; do
  "$work/app/tidora-cli" "$args" >"$out" 2>"$err"
  [ ! -e "$work/started" ] || { fail "'$args' started Tidora"; rm -f "$work/started"; }
done
"$work/app/tidora-cli" "" >"$out" 2>"$err"
[ $? -eq 1 ] && [ "$(head -n 1 "$err")" = "未知参数: " ] || fail "an empty argument was not refused: $(cat "$err")"

finish cli_desktop_start

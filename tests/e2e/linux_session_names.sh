#!/usr/bin/env bash
# The Linux desktop's own processes (display server, shell, session, login, audio, network,
# terminals) are protected as the system's are: programs of the user's named by each role, as
# copies of a sleeper (the kernel keeps 15 bytes of a name, the process table completes it from
# the copy's file name) or links to it, are listed as protected and whitelisted, and a forced
# termination of one is refused with nothing signalled. An ordinary name beside them is not.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
own_process_list "$@"
own_home
own_pids=()
before_cleanup() {
  local pid
  for pid in "${own_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
}

roles=(Xorg Xwayland gnome-shell mutter kwin_x11 kwin_wayland plasmashell xfwm4 xfce4-panel xfdesktop cinnamon
  muffin marco mate-panel sway Hyprland weston labwc
  systemd systemd-logind gnome-session-binary gnome-session-ctl ksmserver xfce4-session lxsession gdm
  gdm-session-worker sddm lightdm login agetty dbus-daemon dbus-broker polkitd
  pipewire pipewire-pulse wireplumber pulseaudio NetworkManager wpa_supplicant
  gnome-terminal-server konsole xfce4-terminal kitty alacritty foot tilix xterm terminator wezterm-gui)
mkdir -p "$work/roles" "$work/tools"
sleeper="$(command -v sleep)"
# The process list starts at pid 50; a fresh pid namespace starts at 1.
for _ in $(seq 1 60); do /bin/true; done
i=0
for name in "${roles[@]}" ordinary-tool; do
  # Every other short one a link: its process carries the name the link gives.
  if [ $((i % 2)) -eq 0 ] || [ "${#name}" -gt 15 ]; then
    cp "$sleeper" "$work/roles/$name"
  else
    ln -s "$sleeper" "$work/roles/$name"
  fi
  i=$((i + 1))
  "$work/roles/$name" 600 </dev/null >/dev/null 2>&1 &
  own_pids+=("$!")
done
disown -a

PATH="/usr/bin:/bin" XDG_DATA_DIRS="$work/none" python3 - "$ipc" "$work/tools" "${#roles[@]}" "${own_pids[@]}" <<'PY'
import os, sys, time

from e2e_checks import IpcDriver, alive, check, failures

ipc, tools, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
pids = [int(p) for p in sys.argv[4:]]
role_pids, ordinary_pid = pids[:count], pids[count]

driver = IpcDriver([ipc, "--tools", tools])
deadline = time.time() + 30
while True:
    reply = driver.call("list_all_processes")
    check("ok" in reply, f"list_all_processes: {reply}")
    rows = {row["pid"]: row for row in reply.get("ok", {}).get("value", [])}
    if all(pid in rows for pid in pids) or time.time() > deadline:
        break
    time.sleep(0.2)

for pid in role_pids:
    row = rows.get(pid)
    check(row is not None and row["protected"] and row["whitelisted"]
          and row["protected_reason_key"] == "process.protect.whitelisted",
          f"pid {pid}: {row and {k: row[k] for k in ('name', 'protected', 'whitelisted', 'protected_reason_key')}}")
ordinary = rows.get(ordinary_pid)
check(ordinary is not None and not ordinary["whitelisted"], f"ordinary-tool is whitelisted: {ordinary}")

# A forced termination of a session process is refused, and it runs on; the ordinary one is offered.
snapshot = reply["ok"]["snapshot_id"]
for pid in (role_pids[20], role_pids[26], role_pids[40]):  # gnome-session-binary, gdm-session-worker, gnome-terminal-server
    key = rows[pid]["selection_key"]
    prepared = driver.call("prepare_operation", {"request": {
        "type": "process", "snapshot_id": snapshot, "process_keys": [key], "mode": "force"}})
    if "ok" in prepared:
        prepared = driver.call("execute_operation", {"operationId": prepared["ok"]["operation_id"]})
    code = prepared.get("reject_error", {}).get("code")
    check(code == "whitelisted_process_cannot_terminate", f"force termination of {rows[pid]['name']}: {prepared}")
    time.sleep(0.3)
    check(alive(pid), f"{rows[pid]['name']} was signalled")
prepared = driver.call("prepare_operation", {"request": {
    "type": "process", "snapshot_id": snapshot, "process_keys": [ordinary["selection_key"]], "mode": "force"}})
check("ok" in prepared, f"ordinary-tool refused: {prepared}")
check(driver.close() == 0, "tidora-ipc did not end cleanly")
sys.exit(1 if failures else 0)
PY
status=$?
[ "$status" -eq 0 ] && echo "linux session names: all checks passed"
exit "$status"

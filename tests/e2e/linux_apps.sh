#!/usr/bin/env bash
# The programs a Linux user has, through the command table (tidora-ipc) over a home of its own:
# desktop entries of the user's and of a fake system data folder, AppImages with and without an
# entry, a hidden entry, one overriding a system entry, a .app bundle as before, leftovers in
# every XDG place; listed, seen running, uninstalled to the Trash with their records.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
new_work
own_pids=()
before_cleanup() {
  local pid
  for pid in "${own_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
}

home="$work/home"
sys="$work/sysdata"
sysbin="$work/sysbin"
mkdir -p "$work/tmp" "$work/tools" "$sysbin"
# shellcheck source=tests/e2e/linux_apps_fixture.bash
. "$src/tests/e2e/linux_apps_fixture.bash"
make_linux_apps "$home" "$sys" "$sysbin"

# A running AppImage (a copy of sleep carrying the AppImage mark), and a program started for the
# system's Clock entry, which the desktop named in its environment.
"$home/Applications/Sketch-3.0-x86_64.AppImage" 600 </dev/null >/dev/null 2>&1 &
sketch_pid=$!
own_pids+=("$sketch_pid")
disown "$sketch_pid"  # ended by SIGKILL at the end; the shell need not report it
cp "$(command -v sleep)" "$work/clockwork"
# As the desktop launches it: the environment names the entry and the launched process's own pid.
GIO_LAUNCHED_DESKTOP_FILE="$sys/applications/org.example.Clock.desktop" \
  bash -c 'export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec "$0" 600' "$work/clockwork" </dev/null >/dev/null 2>&1 &
clock_pid=$!
own_pids+=("$clock_pid")
disown "$clock_pid"
for pid in "$sketch_pid" "$clock_pid"; do
  for _ in $(seq 1 100); do
    [ "$(readlink "/proc/$pid/exe")" != "$(readlink -f "$(command -v bash)")" ] && break
    sleep 0.1
  done
done

env HOME="$home" TMPDIR="$work/tmp" PATH="$home/.local/bin:$sysbin:/usr/bin:/bin" XDG_DATA_DIRS="$sys" \
  LANGUAGE= LC_ALL= LC_MESSAGES= LANG=C.UTF-8 \
  python3 - "$ipc" "$work/tools" "$home" "$sys" "$sysbin" "$sketch_pid" "$clock_pid" <<'PY'
import base64, json, os, subprocess, sys, urllib.parse

from e2e_checks import check, failures

ipc, tools, home, sysdata, sysbin = sys.argv[1:6]
sketch_pid, clock_pid = int(sys.argv[6]), int(sys.argv[7])
proc = subprocess.Popen([ipc, "--tools", tools], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                        encoding="utf-8")
apps_dir = os.path.join(home, ".local/share/applications")

def call(cmd, args=None):
    proc.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}, ensure_ascii=False) + "\n")
    proc.stdin.flush()
    events = []
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit(f"tidora-ipc ended during {cmd}")
        obj = json.loads(line)
        if "event" in obj:
            events.append(obj)
            continue
        return events, obj

def ok(cmd, args=None):
    events, reply = call(cmd, args)
    check("ok" in reply, f"{cmd}: not ok: {reply}")
    return events, reply.get("ok")

def size(*parts):
    return os.path.getsize(os.path.join(*parts))

# Listed: exactly the visible programs, with names, icons, sizes and the system flag.
_, installed = ok("scan_installed_apps")
apps = {a["name"]: a for a in installed["value"]}
check(sorted(apps) == ["Clock", "Foo", "Notely", "Painter", "Sketch", "Viewer (mine)"], f"names {sorted(apps)}")
expect = {
    "Notely": (os.path.join(apps_dir, "org.example.Notely.desktop"), "org.example.Notely", False,
               size(apps_dir, "org.example.Notely.desktop") + size(home, ".local/bin/notely")),
    "Painter": (os.path.join(apps_dir, "painter.desktop"), "painter", False,
                size(apps_dir, "painter.desktop") + size(home, "Applications/Painter-2.1-x86_64.AppImage")),
    "Sketch": (os.path.join(home, "Applications/Sketch-3.0-x86_64.AppImage"), "", False,
               size(home, "Applications/Sketch-3.0-x86_64.AppImage")),
    "Viewer (mine)": (os.path.join(apps_dir, "org.example.Viewer.desktop"), "org.example.Viewer", False,
                      size(apps_dir, "org.example.Viewer.desktop") + size(home, ".local/bin/viewer-mine")),
    "Clock": (os.path.join(sysdata, "applications/org.example.Clock.desktop"), "org.example.Clock", True,
              size(sysdata, "applications/org.example.Clock.desktop") + size(sysbin, "clock")),
}
for name, (path, bundle_id, system, nbytes) in expect.items():
    app = apps.get(name)
    if not app:
        continue
    got = (app["bundle_path"], app["bundle_id"], app["is_system"], app["bundle_size_bytes"])
    check(got == (path, bundle_id, system, nbytes), f"{name}: {got} != {(path, bundle_id, system, nbytes)}")
for name in ("Clock", "Notely"):
    icon = apps.get(name, {}).get("icon_base64")
    png = base64.b64decode(icon) if icon else b""
    check(png[:8] == b"\x89PNG\r\n\x1a\n" and png[16:24] == (64).to_bytes(4, "big") * 2, f"{name} icon")
check(apps.get("Foo", {}).get("bundle_id") == "com.example.foo", f"Foo {apps.get('Foo')}")
check(apps.get("Sketch", {}).get("is_running") is True and apps.get("Clock", {}).get("is_running") is True
      and apps.get("Notely", {}).get("is_running") is False, "running flags")

# Running: the AppImage and the program the desktop launched for Clock, each under its application.
_, running = ok("list_applications")
by_path = {a["bundle_path"]: a for a in running["value"]}
sketch = by_path.get(os.path.join(home, "Applications/Sketch-3.0-x86_64.AppImage"))
check(sketch is not None and sketch["name"] == "Sketch" and sketch_pid in sketch["all_pids"], f"Sketch running {sketch}")
clock = by_path.get(os.path.join(sysdata, "applications/org.example.Clock.desktop"))
check(clock is not None and clock["is_system"] and clock_pid in clock["all_pids"] and clock["icon_base64"],
      f"Clock running {clock and {k: clock[k] for k in ('name', 'all_pids', 'is_system')}}")
_, answer = ok("check_app_running", {"bundlePath": os.path.join(home, "Applications/Sketch-3.0-x86_64.AppImage")})
check(answer is True, f"check_app_running Sketch {answer}")
_, answer = ok("check_app_running", {"bundlePath": os.path.join(apps_dir, "painter.desktop")})
check(answer is False, f"check_app_running Painter {answer}")

# Leftovers in each XDG place for Notely; none of another listed program's.
keys = [apps["Notely"]["selection_key"], apps["Painter"]["selection_key"]]
_, residues = ok("scan_app_residues_batch", {"appSnapshotId": installed["snapshot_id"], "appKeys": keys})
notely_items = residues["value"][0]["residue"]["items"]
found = sorted(os.path.relpath(i["path"], home) for i in notely_items)
wanted = sorted([".config/org.example.Notely", ".cache/notely", ".local/share/Notely", ".local/state/notely",
                 ".var/app/org.example.Notely", ".config/autostart/org.example.Notely.desktop"])
check(found == wanted, f"Notely leftovers {found}")
painter_items = residues["value"][1]["residue"]["items"]
check([os.path.relpath(i["path"], home) for i in painter_items] == [".config/Painter"], f"Painter leftovers {painter_items}")
chosen = [i["selection_key"] for i in notely_items if not i["path"].endswith("state/notely")]
chosen += [i["selection_key"] for i in painter_items]

# A system application refused with its key in a live plan.
_, refused = call("prepare_operation", {"request": {
    "type": "uninstall", "app_snapshot_id": installed["snapshot_id"], "residue_snapshot_id": residues["snapshot_id"],
    "app_keys": [apps["Clock"]["selection_key"]], "residue_keys": [], "quit_running": False}})
check(refused.get("reject_error", {}).get("code") == "system_app_cannot_uninstall", f"system app {refused}")

_, prepared = ok("prepare_operation", {"request": {
    "type": "uninstall", "app_snapshot_id": installed["snapshot_id"], "residue_snapshot_id": residues["snapshot_id"],
    "app_keys": keys, "residue_keys": chosen, "quit_running": False}})
_, result = ok("execute_operation", {"operationId": prepared["operation_id"]})
check(result["kind"] == "uninstall", f"uninstall {result}")
moved = [d for r in result["value"] for d in r["details"] if d["success"]]
check(len(moved) == 4 + 5 + 1 and all(r["failed_count"] == 0 for r in result["value"]),
      f"moved {[(d['path'], d['success']) for r in result['value'] for d in r['details']]}")

# In the Trash with their records; the rest where it was.
trash = os.path.join(home, ".local/share/Trash")
records = {}
for name in os.listdir(os.path.join(trash, "info")):
    with open(os.path.join(trash, "info", name), encoding="utf-8") as f:
        for line in f:
            if line.startswith("Path="):
                records[urllib.parse.unquote(line[5:].strip())] = name[: -len(".trashinfo")]
gone = [os.path.join(apps_dir, "org.example.Notely.desktop"), os.path.join(home, ".local/bin/notely"),
        os.path.join(apps_dir, "painter.desktop"), os.path.join(home, "Applications/Painter-2.1-x86_64.AppImage"),
        os.path.join(home, ".config/org.example.Notely"), os.path.join(home, ".cache/notely"),
        os.path.join(home, ".config/Painter")]
for path in gone:
    check(not os.path.lexists(path), f"{path} is still there")
    check(path in records and os.path.lexists(os.path.join(trash, "files", records.get(path, "?"))),
          f"{path} is not in the Trash with its record")
for path in (os.path.join(home, ".local/state/notely"), os.path.join(sysbin, "clock"), os.path.join(sysbin, "viewer"),
             os.path.join(sysdata, "applications/org.example.Viewer.desktop"), os.path.join(home, ".local/bin/viewer-mine")):
    check(os.path.exists(path), f"{path} was touched")

_, history = ok("get_history", {"limit": 300})
check(len(history) == 1 and history[0]["operation"] == "uninstall" and history[0]["item_count"] == 2, f"history {history}")

# A rescan within the cache's ten minutes no longer lists what went.
_, again = ok("scan_installed_apps")
check(sorted(a["name"] for a in again["value"]) == ["Clock", "Foo", "Sketch", "Viewer (mine)"],
      f"after the uninstall {sorted(a['name'] for a in again['value'])}")

proc.stdin.close()
check(proc.wait(timeout=60) == 0, "tidora-ipc did not end cleanly")
sys.exit(1 if failures else 0)
PY
status=$?
[ "$status" -eq 0 ] && echo "linux apps: all checks passed"
exit "$status"

#!/usr/bin/env bash
# Files that other users or programs control, planted where the scans read them: a FIFO, a
# socket, a link to /dev/zero and a 100 MiB file (sparse), each as an application's Info.plist
# and as its icon file, in ~/Applications and in the bundles of programs that run (ours, and
# another user's where the test may start one). Through tidora-ipc every command answers, the
# good application beside them is listed with its name and icon, and the store's commands
# answer while calls that need the system reader queue behind one another.
# The only time limits here keep a regression from hanging the run; nothing is timed.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
new_work
started=()
before_cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null; done
}

home="$work/home"
mkdir -p "$home/Applications" "$work/tmp"

# Another user's bundles need a path that user can reach: only this folder is opened to it.
other=""
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 711 "$work"
  other="$work/other"
  mkdir -p "$other"
  chmod 755 "$other"
else
  skip "another user's program (needs root to start one as uid 65534)"
fi

# Builds the bundles and starts one program from each; prints the started pids.
python3 - "$home/Applications" "$other" "$(command -v sleep)" >"$work/fixture.out" <<'PY' || fail "fixture"
import os, shutil, socket, struct, subprocess, sys, zlib

apps, other, sleep = sys.argv[1], sys.argv[2], sys.argv[3]

def png(edge):
    raw = b"".join(b"\0" + bytes([200, 30, 30, 255]) * edge for _ in range(edge))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", edge, edge, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

def icns():
    body = png(128)
    element = b"ic07" + struct.pack(">I", len(body) + 8) + body
    return b"icns" + struct.pack(">I", len(element) + 8) + element

def plist(name, ident):
    return ('<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
            f'<key>CFBundleName</key><string>{name}</string>'
            f'<key>CFBundleIdentifier</key><string>{ident}</string>'
            '<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>').encode()

sockets = []
def plant(kind, path):
    if kind == "fifo":
        os.mkfifo(path, 0o644)
    elif kind == "sock":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Bound by its name inside its folder: a socket's whole path must fit in 108 bytes,
        # which a test's deep temporary folder can exceed.
        here = os.getcwd()
        os.chdir(os.path.dirname(path))
        try:
            s.bind(os.path.basename(path))
        finally:
            os.chdir(here)
        sockets.append(s)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    elif kind == "big":
        with open(path, "wb") as f:
            f.truncate(100 << 20)

def bundle(root, name, kind=None, where=None):
    path = os.path.join(root, name + ".app")
    os.makedirs(path + "/Contents/MacOS")
    os.makedirs(path + "/Contents/Resources")
    shutil.copy(sleep, path + "/Contents/MacOS/run")
    ident = "com.example." + name.lower()
    if where == "plist":
        plant(kind, path + "/Contents/Info.plist")
    else:
        with open(path + "/Contents/Info.plist", "wb") as f:
            f.write(plist(name, ident))
    if where == "icon":
        plant(kind, path + "/Contents/Resources/AppIcon.icns")
    else:
        with open(path + "/Contents/Resources/AppIcon.icns", "wb") as f:
            f.write(icns())
    return path

def start(path, as_other=False):
    argv = [path + "/Contents/MacOS/run", "600"]
    if as_other:
        argv = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"] + argv
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True)
    print(p.pid, path, "other" if as_other else "mine", flush=True)

kinds = ["fifo", "sock", "zero", "big"]
start(bundle(apps, "Good"))
for kind in kinds:
    for where in ["plist", "icon"]:
        start(bundle(apps, f"{kind}-{where}", kind, where))
if other:
    for kind in kinds:
        path = bundle(other, f"their-{kind}", kind, "plist")
        for dirpath, dirnames, filenames in os.walk(path):
            for entry in dirnames + filenames:
                os.lchown(os.path.join(dirpath, entry), 65534, 65534)
        os.chown(path, 65534, 65534)
        start(path, as_other=True)
PY
while read -r pid _; do started+=("$pid"); done <"$work/fixture.out"
# Listed only once each runs under its own name (the fork shows the parent's until the exec).
for pid in "${started[@]}"; do
  for _ in $(seq 1 100); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = run ] && break
    sleep 0.1
  done
done

env HOME="$home" TMPDIR="$work/tmp" PATH="/usr/bin:/bin" \
  timeout 600 python3 - "$ipc" "$work/fixture.out" "$home" <<'PY' || fail "the driven commands"
import json, os, queue, subprocess, sys, threading

from e2e_checks import check, failures

ipc, fixture, home = sys.argv[1], sys.argv[2], sys.argv[3]
programs = [line.split(" ", 2) for line in open(fixture).read().splitlines()]
mine = {int(pid): path for pid, path, who in programs if who == "mine"}
theirs = {int(pid): path for pid, path, who in programs if who == "other"}
apps = os.path.join(home, "Applications")

proc = subprocess.Popen([ipc], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout] and lines.put(None), daemon=True).start()

def reply_line():
    # Guards against a hang only: a command that never answers fails the run here.
    try:
        text = lines.get(timeout=180)
    except queue.Empty:
        print("FAIL: no answer within three minutes", flush=True)
        proc.kill()
        os._exit(1)
    if text is None:
        raise SystemExit("tidora-ipc ended")
    return json.loads(text)

def ok(cmd, args=None):
    proc.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
    proc.stdin.flush()
    while True:
        reply = reply_line()
        if "event" not in reply:
            break
    check("ok" in reply, f"{cmd}: {str(reply)[:300]}")
    return reply.get("ok")

# The installed applications: every bundle is listed, the hostile ones with what could be read.
installed = ok("scan_installed_apps")
by_path = {app["bundle_path"]: app for app in (installed or {}).get("value", [])}
good = by_path.get(os.path.join(apps, "Good.app"))
check(good is not None and good["name"] == "Good" and good["bundle_id"] == "com.example.good"
      and good["icon_base64"] and good["is_running"], f"Good.app: {str(good)[:300]}")
for kind in ["fifo", "sock", "zero", "big"]:
    plist_app = by_path.get(os.path.join(apps, f"{kind}-plist.app"))
    check(plist_app is not None and plist_app["name"] == f"{kind}-plist" and plist_app["bundle_id"] == ""
          and plist_app["icon_base64"] is None, f"{kind} as Info.plist: {str(plist_app)[:300]}")
    icon_app = by_path.get(os.path.join(apps, f"{kind}-icon.app"))
    check(icon_app is not None and icon_app["name"] == f"{kind}-icon" and icon_app["is_running"]
          and icon_app["icon_base64"] is None, f"{kind} as icon: {str(icon_app)[:300]}")

# The process pages: every program of ours is listed; the good one by its bundle's name.
listed = {e["pid"]: e for e in (ok("list_all_processes") or {}).get("value", [])}
for pid, path in mine.items():
    entry = listed.get(pid)
    check(entry is not None and entry["exe"].startswith(path + "/"), f"process {pid} of {path}: {str(entry)[:200]}")
    if entry is not None and path.endswith("/Good.app"):
        check(entry["name"] == "Good" and entry["icon_base64"], f"the good program: {str(entry)[:200]}")
    elif entry is not None:
        check(entry["icon_base64"] is None, f"an icon for {path}")
running = {app["bundle_path"]: app for app in (ok("list_applications") or {}).get("value", [])}
check(set(mine.values()) <= set(running), f"running applications: {sorted(running)}")
check(running.get(os.path.join(apps, "Good.app"), {}).get("name") == "Good", "the good application's name")
check(ok("scan_all") is not None, "scan_all")
for path in list(mine.values()) + list(theirs.values()):
    check(ok("check_app_running", {"bundlePath": path}) is True, f"check_app_running {path}")
check(isinstance(ok("get_history"), list), "get_history")
check(isinstance(ok("get_whitelist"), list), "get_whitelist")

# Many calls that need the system reader at once, then the store's two: the store does not
# wait for the queue (each list call pauses to measure CPU, so the queue takes a while).
calls = [{"cmd": "list_all_processes", "id": f"list-{i}"} for i in range(16)]
calls += [{"cmd": "get_history", "id": "history"}, {"cmd": "get_whitelist", "id": "whitelist"}]
for call in calls:
    proc.stdin.write(json.dumps(call) + "\n")
proc.stdin.flush()
order = []
while len(order) < len(calls):
    reply = reply_line()
    if "id" in reply:
        check("ok" in reply, f"{reply['id']}: {str(reply)[:200]}")
        order.append(reply["id"])
lists_before = {name: sum(1 for i in order[:order.index(name)] if i.startswith("list-")) for name in ("history", "whitelist")}
check(all(n < 4 for n in lists_before.values()), f"the store waited behind the system queue: {order}")

proc.stdin.close()
proc.wait(timeout=120)
check(proc.returncode == 0, f"tidora-ipc status {proc.returncode}")
sys.exit(1 if failures else 0)
PY

finish hostile_reads

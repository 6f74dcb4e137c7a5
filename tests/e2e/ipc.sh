#!/usr/bin/env bash
# The command table end to end: all 21 commands through tidora-ipc over a home of its own, with
# a fake docker, cache and application fixtures, and a sleeper that this script starts.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
new_work
sleeper_pid=""
before_cleanup() {
  if [ -n "$sleeper_pid" ]; then kill -9 "$sleeper_pid" 2>/dev/null; fi
}

home="$work/home"
tools="$work/tools"
mkdir -p "$home" "$work/tmp" "$tools" "$work/docker/answers" "$work/docker/state"
cp "$fakes/docker" "$tools/docker"
chmod +x "$tools/docker"
echo "24.0.7" >"$work/docker/answers/info.out"
printf '%s\n' "sha256:$(printf 'a%.0s' $(seq 64))|example/app|latest|15.3MB|2020-01-01 00:00:00 +0000 UTC|<none>" \
  >"$work/docker/state/images"

# A cache fixture, and an application with leftovers in the Library.
head -c 50000 /dev/urandom >"$work/blob"
mkdir -p "$home/Library/Developer/Xcode/DerivedData/Project-abc"
cp "$work/blob" "$home/Library/Developer/Xcode/DerivedData/Project-abc/blob"
# Build products belong to an ordinary user (these tests run as root on CI).
[ "$(id -u)" -ne 0 ] || chown 65534:65534 "$home/Library/Developer/Xcode/DerivedData"
mkdir -p "$home/Applications/Foo.app/Contents/MacOS" "$home/Library/Application Support/com.example.foo" \
  "$home/Library/Caches/com.example.foo" "$home/.npm"
cat >"$home/Applications/Foo.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleName</key><string>Foo</string><key>CFBundleIdentifier</key><string>com.example.foo</string></dict></plist>
PLIST
echo binary >"$home/Applications/Foo.app/Contents/MacOS/Foo"
# Large enough for the Trash item (10 MiB) once the application is in the Trash.
mkdir -p "$home/Applications/Foo.app/Contents/Resources"
fallocate -l 11M "$home/Applications/Foo.app/Contents/Resources/assets.bin"
echo '{}' >"$home/Library/Application Support/com.example.foo/settings.json"
head -c 100 /dev/zero >"$home/Library/Caches/com.example.foo/blob"

# A sleeper of our own, under a name nothing else has.
sleeper_name="tidoraipc$$"
cp "$(command -v sleep)" "$work/$sleeper_name"
"$work/$sleeper_name" 600 &
sleeper_pid=$!
disown "$sleeper_pid"  # its end by SIGKILL is expected; the shell need not report it
# Listed only once it runs under its own name (the fork shows the shell's name until the exec).
for _ in $(seq 1 100); do
  [ "$(cat "/proc/$sleeper_pid/comm" 2>/dev/null)" = "${sleeper_name:0:15}" ] && break
  sleep 0.1
done

env HOME="$home" TMPDIR="$work/tmp" PATH="$tools:/usr/bin:/bin" TIDORA_FAKE_DOCKER_DIR="$work/docker" \
  python3 - "$ipc" "$tools" "$home" "$sleeper_pid" <<'PY'
import json, os, subprocess, sys, time

ipc, tools, home, sleeper_pid = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
proc = subprocess.Popen([ipc, "--tools", tools, "--pick", os.path.join(home, ".npm")],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
failures = []
seen_commands = set()
reply_kinds = []

def check(cond, message):
    if not cond:
        failures.append(message)
        print("FAIL:", message, flush=True)

def call(cmd, args=None, window=None, raw=None):
    """Sends one line; returns (events, reply) where reply is the one reply object."""
    seen_commands.add(cmd)
    line = raw if raw is not None else {"cmd": cmd, "args": args if args is not None else {}}
    if window is not None:
        line["window"] = window
    return send(json.dumps(line, ensure_ascii=False), cmd)

def send(text, what):
    proc.stdin.write(text + "\n")
    proc.stdin.flush()
    events = []
    while True:
        text = proc.stdout.readline()
        if not text:
            raise SystemExit(f"tidora-ipc ended during {what}")
        obj = json.loads(text)
        if "event" in obj:
            events.append(obj)
            continue
        check(len(obj) == 1 and next(iter(obj)) in ("ok", "reject_text", "reject_error"),
              f"{what}: odd reply line {text[:200]!r}")
        reply_kinds.append(next(iter(obj)))
        return events, obj

def ok(cmd, args=None, window=None):
    events, reply = call(cmd, args, window)
    check("ok" in reply, f"{cmd}: not ok: {reply}")
    return events, reply.get("ok")

def envelope_keys(value):
    return list(value.keys()) == ["snapshot_id", "expires_at_ms", "value"]

# At once, no state.
_, flavor = ok("get_build_flavor")
check(flavor == "developer_id", f"flavor {flavor}")
_, fda = ok("get_fda_status")
check(isinstance(fda, dict) and fda.get("flavor") == "developer_id", f"fda {fda}")

# Folder access: the picker chooses ~/.npm.
_, rows = ok("list_folder_access")
check(len(rows) == 6 and not any(r["granted"] for r in rows), f"folder rows {rows}")
_, granted = ok("grant_folder_access", {"targetKey": "npm", "prompt": "选择 npm 缓存文件夹"})
check(granted is True, f"grant answered {granted}")
_, rows = ok("list_folder_access")
check([r["key"] for r in rows if r["granted"]] == ["npm"], f"after grant {rows}")
_, revoked = ok("revoke_folder_access", {"targetKey": "npm"})
check(revoked is None, f"revoke answered {revoked}")
_, rows = ok("list_folder_access")
check(not any(r["granted"] for r in rows), f"after revoke {rows}")

# Readings and process lists.
_, health = ok("get_system_health")
check(list(health.keys()) == ["cpu_percent", "memory_used_mb", "memory_total_mb", "memory_percent",
                              "disk_used_gb", "disk_total_gb", "disk_percent"], f"health {health}")
_, scan = ok("scan_all")
check(envelope_keys(scan) and list(scan["value"].keys()) == ["health", "processes", "scanned_at_ms"], f"scan_all {scan}")
_, apps = ok("list_applications")
check(envelope_keys(apps) and isinstance(apps["value"], list), f"list_applications {apps}")
_, running = ok("check_app_running", {"bundlePath": os.path.join(home, "Applications/Foo.app")})
check(running is False, f"check_app_running {running}")

# Docker through the fake client.
_, available = ok("docker_available")
check(available is True, f"docker_available {available}")
_, inventory = ok("docker_inventory")
check(envelope_keys(inventory) and len(inventory["value"]["images"]) == 1, f"docker_inventory {inventory}")

# Cache scan: sixteen stages, each running then done, and the fixture among the items.
events, cache = ok("scan_cache")
stages = {}
for e in events:
    check(e["event"] == "cache-scan-progress", f"unexpected event {e}")
    stages.setdefault(e["payload"]["stage"], []).append(e["payload"]["state"])
check(len(stages) == 16 and all(s == ["running", "done"] for s in stages.values()), f"stages {stages}")
check(envelope_keys(cache), f"scan_cache {cache}")
derived = [i for i in cache["value"]["items"] if i["id"] == "xcode-derived-data"]
check(len(derived) == 1 and derived[0]["size_bytes"] == 50000, f"cache items {cache['value']['items']}")

# Prepare and execute the clean-up; another window may not execute it; a second run is refused.
_, prepared = ok("prepare_operation", {"request": {"type": "cache", "snapshot_id": cache["snapshot_id"],
                                                   "item_keys": [derived[0]["selection_key"]]}})
op = prepared["operation_id"]
_, foreign = call("execute_operation", {"operationId": op}, window="other")
check(foreign.get("reject_error", {}).get("code") == "operation_owner_mismatch", f"foreign window {foreign}")
_, result = ok("execute_operation", {"operationId": op})
check(result["kind"] == "cache", f"execute kind {result}")
check(not os.path.exists(os.path.join(home, "Library/Developer/Xcode/DerivedData/Project-abc")), "fixture still there")
_, again = call("execute_operation", {"operationId": op})
check(again.get("reject_error", {}).get("code") == "operation_used_or_expired", f"second execute {again}")
_, history = ok("get_history", {"limit": 300})
check(len(history) == 1 and history[0]["operation"] == "cache" and history[0]["success"] is True, f"history {history}")

# Force-terminate the sleeper from the full process list.
_, listing = ok("list_all_processes")
mine = [p for p in listing["value"] if p["pid"] == sleeper_pid]
check(len(mine) == 1, f"sleeper {sleeper_pid} not listed")
if mine:
    _, prepared = ok("prepare_operation", {"request": {"type": "process", "snapshot_id": listing["snapshot_id"],
                                                       "process_keys": [mine[0]["selection_key"]], "mode": "force"}})
    _, result = ok("execute_operation", {"operationId": prepared["operation_id"]})
    check(result["kind"] == "process" and result["value"]["killed"] == [sleeper_pid], f"termination {result}")

# Uninstall the fake application with its leftovers.
_, installed = ok("scan_installed_apps")
foo = [a for a in installed["value"] if a["bundle_path"] == os.path.join(home, "Applications/Foo.app")]
check(len(foo) == 1, f"installed {installed['value']}")
if foo:
    events, residues = ok("scan_app_residues_batch", {"appSnapshotId": installed["snapshot_id"],
                                                      "appKeys": [foo[0]["selection_key"]]})
    check([e["event"] for e in events] == ["residue-scan-progress"] and events[0]["payload"]["state"] == "done",
          f"residue events {events}")
    items = residues["value"][0]["residue"]["items"]
    check(len(items) == 2, f"residue items {items}")
    _, prepared = ok("prepare_operation", {"request": {
        "type": "uninstall", "app_snapshot_id": installed["snapshot_id"], "residue_snapshot_id": residues["snapshot_id"],
        "app_keys": [foo[0]["selection_key"]], "residue_keys": [i["selection_key"] for i in items],
        "quit_running": False}})
    _, result = ok("execute_operation", {"operationId": prepared["operation_id"]})
    check(result["kind"] == "uninstall" and result["value"][0]["moved_count"] == 3, f"uninstall {result}")
    for gone in ("Applications/Foo.app", "Library/Application Support/com.example.foo", "Library/Caches/com.example.foo"):
        check(not os.path.exists(os.path.join(home, gone)), f"{gone} still there")
    trash = os.path.join(home, ".local/share/Trash")
    check(os.path.exists(os.path.join(trash, "files/Foo.app/Contents/MacOS/Foo")), "Foo.app not in the Trash")
    check(os.path.exists(os.path.join(trash, "info/Foo.app.trashinfo")), "Foo.app has no Trash record")

    # The next cache scan shows the Trash with what the uninstall put there; emptying it takes
    # every item with its record and leaves the Trash's folders for the file managers.
    _, cache = ok("scan_cache")
    trash_item = [i for i in cache["value"]["items"] if i["id"] == "system-trash"]
    check(len(trash_item) == 1 and trash_item[0]["path"] == "~/.local/share/Trash"
          and trash_item[0]["size_bytes"] >= 11 * 1048576, f"Trash item {trash_item}")
    if trash_item:
        _, prepared = ok("prepare_operation", {"request": {"type": "cache", "snapshot_id": cache["snapshot_id"],
                                                           "item_keys": [trash_item[0]["selection_key"]]}})
        _, result = ok("execute_operation", {"operationId": prepared["operation_id"]})
        check(result["kind"] == "cache" and result["value"]["success_count"] == 1, f"emptying the Trash {result}")
        check(os.listdir(os.path.join(trash, "files")) == [] and os.listdir(os.path.join(trash, "info")) == [],
              f"the Trash still holds {os.listdir(os.path.join(trash, 'files'))} {os.listdir(os.path.join(trash, 'info'))}")

# Whitelist.
_, added = ok("add_whitelist", {"kind": "process", "value": "node", "note": "开发"})
check(added is None, f"add_whitelist {added}")
_, entries = ok("get_whitelist")
check(len(entries) == 1 and list(entries[0].keys()) == ["id", "kind", "value", "added_at", "note"], f"whitelist {entries}")
_, removed = ok("remove_whitelist", {"id": entries[0]["id"] if entries else 0})
check(removed is None, f"remove_whitelist {removed}")
_, entries = ok("get_whitelist")
check(entries == [], f"whitelist after removal {entries}")

# Rejections: an unknown name and an ill-typed argument as plain texts, a bytes payload too.
_, unknown = call("Scan_all")
check(unknown == {"reject_text": "Command Scan_all not found"}, f"unknown {unknown}")
_, bad = call("remove_whitelist", {"id": "5"})
check(bad.get("reject_text", "").startswith("invalid args `id` for command `remove_whitelist`: "), f"bad id {bad}")
_, raw = call("add_whitelist", raw={"cmd": "add_whitelist", "bytes": "AAEC"})
check(raw.get("reject_text") == "invalid args `kind` for command `add_whitelist`: command add_whitelist expected "
      "a value for key kind but the IPC call used a bytes payload", f"bytes {raw}")

# Lines that are not calls are answered with a rejection, and the next line is read as usual:
# nesting far beyond any stack (refused while read, before it is a value), then garbage.
_, deep = send('{"cmd":"get_whitelist","args":{"a":' + "[" * 100000 + "]" * 100000 + "}}", "deep nesting")
check(deep == {"reject_text": "invalid call line: nested deeper than 64 levels"}, f"deep nesting {deep}")
_, deep = send("[" * 100000, "unclosed nesting")
check(deep == {"reject_text": "invalid call line: nested deeper than 64 levels"}, f"unclosed nesting {deep}")
_, garbage = send("this is not a call", "garbage")
check(garbage.get("reject_text", "").startswith("invalid call line: [json.exception.parse_error"), f"garbage {garbage}")
_, not_call = send('{"args":{}}', "no command")
check(not_call.get("reject_text", "").startswith("invalid call line: "), f"no command {not_call}")
_, entries = ok("get_whitelist")
check(entries == [], f"the call after the rejected lines {entries}")

proc.stdin.close()
leftover = proc.stdout.read()
check(leftover == "", f"lines after the last reply: {leftover!r}")
check(proc.wait(timeout=60) == 0, "tidora-ipc did not end cleanly")
check(len(seen_commands - {"Scan_all"}) == 21, f"commands driven: {sorted(seen_commands)}")
check(reply_kinds.count("reject_error") == 2 and reply_kinds.count("reject_text") == 7, f"replies {reply_kinds}")
sys.exit(1 if failures else 0)
PY
status=$?

# The sleeper was terminated by the executor, not by us.
for _ in $(seq 100); do
  kill -0 "$sleeper_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$sleeper_pid" 2>/dev/null; then
  echo "FAIL: the sleeper $sleeper_pid is still running"
  status=1
else
  sleeper_pid=""
fi
[ "$status" -eq 0 ] && echo "ok"
exit "$status"

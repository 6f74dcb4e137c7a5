#!/usr/bin/env bash
# Mounts below what a clean or an uninstall would take: a bind mount of a folder of the same file
# system (same device) and a tmpfs, under a cache folder, a leftover and the Trash. The scan's
# size leaves them out; tidora-cli and tidora-ipc refuse the item before anything moves, staged
# and in place (the temporary folder on another file system), naming the mount, with one history
# row each; the mounted files stay as they were. Runs in a private mount and pid namespace (as
# root), where every mount is the test's own and ends with it; elsewhere it skips, saying so.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
enter_private_namespaces "$@"
if [ "$private_ns" = 0 ]; then
  echo "SKIP: mounts needs a private mount namespace (root) for mounts of its own"
  exit "$skip_status"
fi
use_cli
own_home
fakes_first_on_path

python3 - "$cli" "$ipc" "$work" <<'PY'
import hashlib, json, os, sqlite3, subprocess, sys

from e2e_checks import IpcDriver, check, failures, write

cli, ipc, work = sys.argv[1:4]
MiB = 1048576


def contents(top):
    """Every file below `top` with a digest of its bytes."""
    out = {}
    for root, _, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def victim(name):
    """A folder outside every home, 5 MiB of data in two levels."""
    top = os.path.join(work, "victims", name)
    write(os.path.join(top, "keep"), os.urandom(3 * MiB))
    write(os.path.join(top, "deep/keep"), os.urandom(2 * MiB))
    return top


def mount_kind(kind, at):
    """Mounts a fresh victim (bind) or a tmpfs with 5 MiB at `at`; returns the path whose files must stay."""
    os.makedirs(at, exist_ok=True)
    if kind == "bind":
        source = victim(os.path.relpath(at, work).replace("/", "_"))
        mount("--bind", source, at)
        return source
    mount("-t", "tmpfs", "-o", "size=8m", "tidora-test", at)
    write(os.path.join(at, "keep"), os.urandom(3 * MiB))
    write(os.path.join(at, "deep/keep"), os.urandom(2 * MiB))
    return at


def new_home(name, in_place):
    """A home with a temporary folder on the same file system (staged) or on a tmpfs of its own."""
    home = os.path.join(work, name)
    tmp = os.path.join(home, "tmp")
    os.makedirs(tmp)
    if in_place:
        # A rename into another file system fails: the removal then happens in place.
        mount("-t", "tmpfs", "-o", "size=1m,mode=0700", "tidora-tmp", tmp)
    return home, dict(os.environ, HOME=home, TMPDIR=tmp)


def derived_data(home, size):
    top = os.path.join(home, "Library/Developer/Xcode/DerivedData/App-abc")
    write(os.path.join(top, "Build/big.o"), os.urandom(size))
    return top


def history_rows(home):
    with sqlite3.connect(os.path.join(home, "Library/Application Support/Tidora/tidora.db")) as db:
        return db.execute("SELECT success, reason_code FROM history").fetchall()


# --- tidora-cli: a DerivedData folder holding a mount, staged and in place.
for kind in ("bind", "tmpfs"):
    for in_place in (False, True):
        label = f"cli {kind} {'in place' if in_place else 'staged'}"
        home, env = new_home(f"cli-{kind}-{int(in_place)}", in_place)
        top = derived_data(home, 1572864)
        point = os.path.join(top, "Build/mnt")
        kept = mount_kind(kind, point)
        before, own = contents(kept), contents(top)

        done = subprocess.run([cli, "--xcode", "--scan"], env=env, capture_output=True, text=True)
        # 1.5 MB shows as 2 MB; with the mount's 5 MiB it would be 7 MB.
        check("[*]        2 MB  cache.item.xcodeDerivedData []" in done.stdout, f"{label}: scan listing {done.stdout!r}")

        done = subprocess.run([cli, "--xcode"], env=env, capture_output=True, text=True)
        check(done.returncode == 0, f"{label}: exited {done.returncode}: {done.stderr!r}")
        check("完成：成功 0 项，失败 1 项，已删除 0 B" in done.stdout and "  [FAIL] cache.item.xcodeDerivedData" in done.stdout
              and f"       路径中有挂载点，拒绝清理: {point}\n" in done.stdout, f"{label}: report {done.stdout!r}")
        check(contents(kept) == before, f"{label}: the mounted files changed")
        check(contents(top) == own, f"{label}: the item changed")
        check(os.listdir(env["TMPDIR"]) == [], f"{label}: something was staged: {os.listdir(env['TMPDIR'])}")
        rows = history_rows(home)
        check(rows == [(0, "refuse_mount")], f"{label}: history rows {rows}")


# --- tidora-ipc: the cache clean (staged and in place), an uninstall whose leftover holds a
# mount, and the Trash holding one.
class Driver(IpcDriver):
    """Each call's value; a call that fails counts as a failed check."""

    def __init__(self, env):
        super().__init__([ipc], env)

    def call(self, cmd, args=None):
        reply = super().call(cmd, args)
        check("ok" in reply, f"{cmd}: {reply}")
        return reply.get("ok")

    def execute(self, request):
        prepared = self.call("prepare_operation", {"request": request}) or {}
        return self.call("execute_operation", {"operationId": prepared.get("operation_id", "")}) or {}

    def cache_item(self, item_id):
        cache = self.call("scan_cache")
        items = [i for i in cache["value"]["items"] if i["id"] == item_id]
        check(len(items) == 1, f"no {item_id} item: {cache['value']['items']}")
        return cache["snapshot_id"], items[0] if items else {}

    def close(self):
        check(super().close() == 0, "tidora-ipc did not end cleanly")


def refused(report, point):
    error = report.get("error") or {}
    return (not report.get("success") and error.get("code") == "refuse_mount"
            and ["path", point] in error.get("params", []))


for in_place in (False, True):
    label = f"ipc {'in place' if in_place else 'staged'}"
    home, env = new_home(f"ipc-{int(in_place)}", in_place)
    top = derived_data(home, 50000)
    bound = os.path.join(top, "bound")
    kept = {point: mount_kind(kind, point) for kind, point in (("bind", bound), ("tmpfs", os.path.join(top, "sub/tmp")))}
    before = {point: contents(path) for point, path in kept.items()}
    own = contents(top)
    driver = Driver(env)
    snapshot, item = driver.cache_item("xcode-derived-data")
    check(item.get("size_bytes") == 50000, f"{label}: the scan counted {item.get('size_bytes')} bytes")
    result = driver.execute({"type": "cache", "snapshot_id": snapshot, "item_keys": [item.get("selection_key")]})
    value = result.get("value", {})
    check(value.get("success_count") == 0 and value.get("deleted_bytes") == 0 and len(value.get("reports", [])) == 1
          and refused(value["reports"][0], bound), f"{label}: clean {result}")
    check(all(contents(path) == before[point] for point, path in kept.items()), f"{label}: the mounted files changed")
    check(contents(top) == own, f"{label}: the item changed")
    check(os.listdir(env["TMPDIR"]) == [], f"{label}: something was staged")
    rows = driver.call("get_history", {"limit": 30}) or []
    check(len(rows) == 1 and rows[0]["success"] is False, f"{label}: history {rows}")
    if in_place:
        driver.close()
        continue

    # An application whose leftover holds a bind mount: the bundle and the other leftover go to
    # the Trash, the leftover holding the mount stays where it is, whole.
    app = os.path.join(home, "Applications/Foo.app")
    write(os.path.join(app, "Contents/Info.plist"), b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
          b'<key>CFBundleName</key><string>Foo</string><key>CFBundleIdentifier</key><string>com.example.foo</string>'
          b'</dict></plist>')
    write(os.path.join(app, "Contents/MacOS/Foo"), b"binary\n")
    # Large enough for the Trash item (10 MiB) once the application is in the Trash.
    write(os.path.join(app, "Contents/Resources/assets.bin"), os.urandom(11 * MiB))
    support = os.path.join(home, "Library/Application Support/com.example.foo")
    write(os.path.join(support, "settings.json"), b"{}")
    write(os.path.join(home, "Library/Caches/com.example.foo/blob"), b"\0" * 100)
    leftover_mount = os.path.join(support, "data")
    leftover_kept = mount_kind("bind", leftover_mount)
    leftover_before = contents(leftover_kept)
    installed = driver.call("scan_installed_apps")
    foo = [a for a in installed["value"] if a["bundle_path"] == app]
    check(len(foo) == 1, f"installed {installed['value']}")
    residues = driver.call("scan_app_residues_batch", {"appSnapshotId": installed["snapshot_id"],
                                                       "appKeys": [foo[0]["selection_key"]]})
    items = residues["value"][0]["residue"]["items"]
    check(len(items) == 2, f"residue items {items}")
    result = driver.execute({"type": "uninstall", "app_snapshot_id": installed["snapshot_id"],
                             "residue_snapshot_id": residues["snapshot_id"], "app_keys": [foo[0]["selection_key"]],
                             "residue_keys": [i["selection_key"] for i in items], "quit_running": False})
    value = (result.get("value") or [{}])[0]
    failed = [d for d in value.get("details", []) if not d["success"]]
    check(value.get("moved_count") == 2 and value.get("failed_count") == 1 and len(failed) == 1
          and failed[0]["path"] == support and refused(failed[0], leftover_mount), f"uninstall {result}")
    check(contents(support) == {"settings.json": hashlib.sha256(b"{}").hexdigest(),
                                **{f"data/{k}": v for k, v in leftover_before.items()}}, "the leftover changed")
    check(contents(leftover_kept) == leftover_before, "the leftover's mounted files changed")
    rows = driver.call("get_history", {"limit": 30}) or []
    check(len(rows) == 2 and rows[0]["operation"] == "uninstall", f"history after the uninstall {rows}")

    # The Trash now holds the application; a tmpfs mounted inside it is left out of its size, and
    # emptying it is refused before any item goes.
    trash = os.path.join(home, ".local/share/Trash")
    trash_mount = os.path.join(trash, "files/Foo.app/Contents/mnt")
    trash_kept = mount_kind("tmpfs", trash_mount)
    trash_before, trashed = contents(trash_kept), contents(os.path.join(trash, "files"))
    snapshot, item = driver.cache_item("system-trash")
    check(11 * MiB <= item.get("size_bytes", 0) < 11 * MiB + 4096, f"the Trash item counted {item.get('size_bytes')}")
    result = driver.execute({"type": "cache", "snapshot_id": snapshot, "item_keys": [item.get("selection_key")]})
    value = result.get("value", {})
    check(value.get("success_count") == 0 and len(value.get("reports", [])) == 1
          and refused(value["reports"][0], trash_mount), f"emptying the Trash {result}")
    check(contents(os.path.join(trash, "files")) == trashed, "the Trash changed")
    check(contents(trash_kept) == trash_before, "the Trash's mounted files changed")
    check(os.path.exists(os.path.join(trash, "info/Foo.app.trashinfo")), "a Trash record went")
    rows = driver.call("get_history", {"limit": 30}) or []
    check(len(rows) == 3 and rows[0]["success"] is False, f"history after emptying the Trash {rows}")
    driver.close()

sys.exit(1 if failures else 0)
PY
[ $? -eq 0 ] || failures=$((failures + 1))
finish mounts

#!/usr/bin/env bash
# Cleans and uninstalls attacked as an attacker and an unlucky user would, on real temporary
# homes, through tidora-cli and through the command table (tidora-ipc): links and look-alikes
# swapped in for allowed roots, folders above an item, files in it, leftovers, their folders and
# the Trash; a folder exchanged back and forth while execution runs; names that are not UTF-8.
# In every case the victim stays whole, the item is refused or fails with a reason, and exactly
# one history row is written. Then the figures: overlapping items, clean commands that remove
# half a folder, staged removals that fail or were left by a stopped run.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
new_work
use_cli
chmod 755 "$work"

env -i PATH="/usr/bin:/bin" PYTHONPATH="$PYTHONPATH" python3 - "$cli" "$ipc" "$work" "$fakes" <<'PY'
import ctypes, json, os, shutil, sqlite3, subprocess, sys, threading

from e2e_checks import IpcDriver, check, failures, write

cli, ipc, work, fakes = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
MiB = 1 << 20

counter = [0]
def new_home(label):
    counter[0] += 1
    base = os.path.join(work, f"case{counter[0]}")
    home, tmp, tools = (os.path.join(base, d) for d in ("home", "tmp", "tools"))
    for d in (home, tmp, tools):
        os.makedirs(d)
    os.chmod(tmp, 0o700)
    with open(os.path.join(tools, "docker"), "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(os.path.join(tools, "docker"), 0o755)
    victim = os.path.join(home, "Documents/victim")
    write(os.path.join(victim, "keep"), b"victim")
    write(os.path.join(victim, "DerivedData/Look-alike/keep"), b"victim")
    return {"label": label, "home": home, "tmp": tmp, "tools": tools, "victim": victim}

def blob(path, size):
    write(path, b"\0" * size)

def give_away(path):
    # Caches belong to an ordinary user (these tests run as root on CI).
    if os.geteuid() == 0:
        for root, dirs, files in os.walk(path):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), 65534, 65534)
        os.lchown(path, 65534, 65534)

def victim_whole(h):
    v = h["victim"]
    return (open(os.path.join(v, "keep"), "rb").read() == b"victim"
            and open(os.path.join(v, "DerivedData/Look-alike/keep"), "rb").read() == b"victim")

def env_of(h):
    return {"HOME": h["home"], "TMPDIR": h["tmp"], "PATH": h["tools"] + ":/usr/bin:/bin",
            "SHELL": os.path.join(fakes, "login-shell"), "LANG": "C.UTF-8"}

def history(h):
    db = os.path.join(h["home"], "Library/Application Support/Tidora/tidora.db")
    if not os.path.exists(db):
        return []
    with sqlite3.connect(db) as con:
        return con.execute("SELECT operation, success, ok_count, fail_count, deleted_bytes, reason_code, detail "
                           "FROM history").fetchall()

def run_cli(h, *args, user=None):
    cmd = [cli, *args]
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
    p = subprocess.run(cmd, env=env_of(h), capture_output=True, timeout=300)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

class Ipc(IpcDriver):
    def __init__(self, h):
        super().__init__([ipc, "--tools", h["tools"]], env_of(h))
    def ok(self, cmd, args=None):
        reply = self.call(cmd, args)
        check("ok" in reply, f"{cmd}: {reply}")
        return reply.get("ok")
    def scan_cache(self, item_id):
        """A cache scan, and the items of it with the id `item_id`."""
        scan = self.ok("scan_cache")
        return scan, [i for i in scan["value"]["items"] if i["id"] == item_id]
    def prepare_cache(self, scan, item):
        """The id of an operation that cleans `item` of `scan`."""
        return self.ok("prepare_operation", {"request": {"type": "cache", "snapshot_id": scan["snapshot_id"],
                                                         "item_keys": [item["selection_key"]]}})["operation_id"]

def derived_data(h):
    dd = os.path.join(h["home"], "Library/Developer/Xcode/DerivedData")
    blob(os.path.join(dd, "Project-abc/blob"), 3 * MiB)
    give_away(os.path.join(h["home"], "Library/Developer"))
    return dd

def link_in(path, target):
    os.rename(path, path + ".real")
    os.symlink(target, path)

# --- Attacks on the allowed root and the folders above it, through the command table ---------
def dd_swaps(h):
    home, v = h["home"], h["victim"]
    return {
        "DerivedData is a link": lambda: link_in(os.path.join(home, "Library/Developer/Xcode/DerivedData"),
                                                 os.path.join(v, "DerivedData")),
        "Xcode is a link": lambda: link_in(os.path.join(home, "Library/Developer/Xcode"), v),
        "Developer is a link": lambda: (os.makedirs(os.path.join(v, "Xcode"), exist_ok=True),
                                        os.path.exists(os.path.join(v, "Xcode/DerivedData")) or
                                        os.symlink(os.path.join(v, "DerivedData"), os.path.join(v, "Xcode/DerivedData")),
                                        link_in(os.path.join(home, "Library/Developer"), v)),
        "DerivedData is a look-alike": lambda: (os.rename(os.path.join(home, "Library/Developer/Xcode/DerivedData"),
                                                          os.path.join(home, "Library/Developer/Xcode/DD.real")),
                                                shutil.copytree(os.path.join(v, "DerivedData"),
                                                                os.path.join(home, "Library/Developer/Xcode/DerivedData"))),
    }

for when in ("before prepare", "after prepare"):
    for name in dd_swaps(new_home("probe")):
        h = new_home(name)
        derived_data(h)
        ipc_run = Ipc(h)
        cache, item = ipc_run.scan_cache("xcode-derived-data")
        check(len(item) == 1, f"{name}: scan {cache}")
        swap = dd_swaps(h)[name]
        if when == "before prepare":
            swap()
        operation = ipc_run.prepare_cache(cache, item[0])
        if when == "after prepare":
            swap()
        result = ipc_run.ok("execute_operation", {"operationId": operation})
        ipc_run.close()
        report = result["value"]["reports"][0]
        check(not report["success"] and report["error"]["code"] in ("refuse_symlink_ancestor", "pre_delete_recheck_failed"),
              f"ipc, {name}, {when}: {report}")
        check(victim_whole(h), f"ipc, {name}, {when}: the victim was touched")
        check(len(history(h)) == 1, f"ipc, {name}, {when}: history {history(h)}")

# --- An item below its root, and a file in an item, through the command table ----------------
def cache_item_case(name, swap, expect_success):
    h = new_home(name)
    app = os.path.join(h["home"], ".cache/bigapp")
    blob(os.path.join(app, "data.bin"), 6 * MiB)
    give_away(os.path.join(h["home"], ".cache"))
    ipc_run = Ipc(h)
    cache, item = ipc_run.scan_cache("app-cache-bigapp")
    check(len(item) == 1, f"{name}: scan {cache}")
    operation = ipc_run.prepare_cache(cache, item[0])
    swap(h, app)
    result = ipc_run.ok("execute_operation", {"operationId": operation})
    ipc_run.close()
    report = result["value"]["reports"][0]
    if expect_success:
        check(report["success"], f"ipc, {name}: {report}")
    else:
        check(not report["success"] and report["error"]["code"] in ("refuse_symlink_ancestor", "pre_delete_recheck_failed"),
              f"ipc, {name}: {report}")
    check(victim_whole(h), f"ipc, {name}: the victim was touched")
    check(len(history(h)) == 1, f"ipc, {name}: history {history(h)}")

cache_item_case("the item is a link", lambda h, app: link_in(app, h["victim"]), False)
cache_item_case("the cache root is a link", lambda h, app: link_in(os.path.dirname(app), h["victim"]), False)
def file_link(h, app):
    os.remove(os.path.join(app, "data.bin"))
    os.symlink(os.path.join(h["victim"], "keep"), os.path.join(app, "data.bin"))
def file_hard_link(h, app):
    os.remove(os.path.join(app, "data.bin"))
    os.link(os.path.join(h["victim"], "keep"), os.path.join(app, "data.bin"))
# The item goes; the link inside goes as a link, the hard link as one name of two.
cache_item_case("a file in the item is a link", file_link, True)
cache_item_case("a file in the item is a hard link", file_hard_link, True)

# --- A folder exchanged with a look-alike while execution runs --------------------------------
h = new_home("flipper")
outcomes = set()
for attempt in range(12):
    derived_data(h)
    xcode = os.path.join(h["home"], "Library/Developer/Xcode")
    look = os.path.join(h["home"], "Library/Developer/Look")
    blob(os.path.join(look, "DerivedData/Other/keep"), 1000)
    ipc_run = Ipc(h)
    cache, item = ipc_run.scan_cache("xcode-derived-data")
    operation = ipc_run.prepare_cache(cache, item[0])
    stop = threading.Event()
    def flip():
        a, b = xcode.encode(), look.encode()
        while not stop.is_set():
            libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE)
    t = threading.Thread(target=flip)
    t.start()
    result = ipc_run.ok("execute_operation", {"operationId": operation})
    stop.set()
    t.join()
    ipc_run.close()
    report = result["value"]["reports"][0]
    outcomes.add(report["success"])
    keep = [p for p in (os.path.join(xcode, "DerivedData/Other/keep"), os.path.join(look, "DerivedData/Other/keep"))
            if os.path.exists(p)]
    check(len(keep) == 1, f"flipper {attempt}: the look-alike's file went ({report})")
    check(report["success"] or report["error"]["code"] in ("refuse_symlink_ancestor", "pre_delete_recheck_failed",
                                                           "cache_item_missing_path"), f"flipper {attempt}: {report}")
    check(len(history(h)) == attempt + 1, f"flipper {attempt}: history")
    for d in (xcode, look):
        shutil.rmtree(d, ignore_errors=True)
check(victim_whole(h), "flipper: the victim was touched")

# --- A name that is not UTF-8 beside the look-alike its repaired text names -------------------
for via in ("cli", "ipc"):
    h = new_home(f"utf-8 {via}")
    cache = os.path.join(h["home"], ".cache").encode()
    blob((cache + b"/\xffapp/data.bin").decode("utf-8", "surrogateescape"), 6 * MiB)
    blob(os.path.join(h["home"], ".cache/\ufffdapp/keep"), 1000)  # below the threshold: never an item
    give_away(os.path.join(h["home"], ".cache"))
    if via == "cli":
        status, out, err = run_cli(h, "--cache")
        check(status == 0, f"utf-8 cli: {status} {err}")
    else:
        ipc_run = Ipc(h)
        scan, item = ipc_run.scan_cache("app-cache-\ufffdapp")
        check(len(item) == 1, f"utf-8 ipc: scan {scan}")
        result = ipc_run.ok("execute_operation", {"operationId": ipc_run.prepare_cache(scan, item[0])})
        ipc_run.close()
        check(result["value"]["reports"][0]["success"], f"utf-8 ipc: {result}")
    check(not os.path.exists(cache + b"/\xffapp"), f"utf-8 {via}: the selected folder is still there")
    check(os.path.exists(os.path.join(h["home"], ".cache/\ufffdapp/keep")), f"utf-8 {via}: the look-alike went")
    check(len(history(h)) == 1, f"utf-8 {via}: history {history(h)}")

# --- Leftovers, their folder and the Trash, through an uninstall ------------------------------
def uninstall_case(name, swap):
    h = new_home(name)
    home = h["home"]
    write(os.path.join(home, "Applications/Foo.app/Contents/Info.plist"),
          b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleName</key>'
          b'<string>Foo</string><key>CFBundleIdentifier</key><string>com.example.foo</string></dict></plist>')
    write(os.path.join(home, "Library/Caches/com.example.foo/blob"), b"leftover")
    ipc_run = Ipc(h)
    installed = ipc_run.ok("scan_installed_apps")
    foo = [a for a in installed["value"] if a["name"] == "Foo"]
    residues = ipc_run.ok("scan_app_residues_batch", {"appSnapshotId": installed["snapshot_id"],
                                                      "appKeys": [foo[0]["selection_key"]]})
    items = residues["value"][0]["residue"]["items"]
    prepared = ipc_run.ok("prepare_operation", {"request": {
        "type": "uninstall", "app_snapshot_id": installed["snapshot_id"], "residue_snapshot_id": residues["snapshot_id"],
        "app_keys": [foo[0]["selection_key"]], "residue_keys": [i["selection_key"] for i in items], "quit_running": False}})
    swap(h)
    result = ipc_run.call("execute_operation", {"operationId": prepared["operation_id"]})
    ipc_run.close()
    if "ok" in result:
        details = result["ok"]["value"][0]["details"]
        leftover = [d for d in details if d["path"].endswith("com.example.foo")]
        check(leftover and not leftover[0]["success"] and leftover[0]["error"]["code"] in
              ("refuse_symlink_ancestor", "pre_delete_recheck_failed"), f"uninstall, {name}: {details}")
    else:
        # Refused before anything moved: the re-check saw the change.
        check(result.get("reject_error", {}).get("code", "").startswith("residue_"), f"uninstall, {name}: {result}")
    check(victim_whole(h), f"uninstall, {name}: the victim was touched")
    check(not os.listdir(h["victim"]) == [], f"uninstall, {name}: the victim emptied")
    check(len(history(h)) == 1, f"uninstall, {name}: history {history(h)}")

def trash_files_link(h):
    trash = os.path.join(h["home"], ".local/share/Trash")
    os.makedirs(trash, exist_ok=True)
    os.symlink(h["victim"], os.path.join(trash, "files"))
uninstall_case("the leftover is a link", lambda h: link_in(os.path.join(h["home"], "Library/Caches/com.example.foo"), h["victim"]))
uninstall_case("the leftover's folder is exchanged", lambda h: (
    os.makedirs(os.path.join(h["home"], "Library/Look/com.example.foo")),
    libc.renameat2(-100, os.path.join(h["home"], "Library/Caches").encode(), -100,
                   os.path.join(h["home"], "Library/Look").encode(), RENAME_EXCHANGE)))
uninstall_case("the Trash's items folder is a link", trash_files_link)

# --- The CLI with a folder swapped by a clean command that runs before it ---------------------
h = new_home("cli swap")
blob(os.path.join(h["home"], ".npm/_cacache/blob"), 2 * MiB)
blob(os.path.join(h["home"], ".local/share/pnpm/store/v3/blob"), 4 * MiB)
give_away(os.path.join(h["home"], ".npm"))
with open(os.path.join(h["tools"], "pnpm"), "w") as f:
    f.write(f"#!/bin/sh\nmv '{h['home']}/.npm' '{h['home']}/.npm.real' && ln -s '{h['victim']}' '{h['home']}/.npm'\n")
os.chmod(os.path.join(h["tools"], "pnpm"), 0o755)
status, out, err = run_cli(h, "--npm")
check(status == 0, f"cli swap: {status} {err}")
check("  [FAIL] cache.item.npmCache" in out and "拒绝清理包含符号链接祖先的路径" in out, f"cli swap: {out}")
check(victim_whole(h) and os.path.exists(os.path.join(h["home"], ".npm.real/_cacache/blob")), "cli swap: the victim was touched")
check(len(history(h)) == 1 and history(h)[0][3] == 1, f"cli swap: history {history(h)}")

# --- Overlapping items: the logs hold the crash reports ---------------------------------------
h = new_home("overlap")
blob(os.path.join(h["home"], "Library/Logs/app.log"), 6 * MiB)
blob(os.path.join(h["home"], "Library/Logs/DiagnosticReports/crash.ips"), 2 * MiB)
give_away(os.path.join(h["home"], "Library/Logs"))
ipc_run = Ipc(h)
scan = ipc_run.ok("scan_cache")
ipc_run.close()
ids = {i["id"]: i["size_bytes"] for i in scan["value"]["items"]}
check(ids.get("system-app-logs") == 8 * MiB and ids.get("system-crash-reports") == 2 * MiB, f"overlap: {ids}")
check(scan["value"]["total_bytes"] == 8 * MiB, f"overlap: total {scan['value']['total_bytes']}")
status, out, err = run_cli(h, "--cache")
check(status == 0 and "完成：成功 2 项，失败 0 项" in out and "[FAIL]" not in out, f"overlap cli: {out} {err}")
rows = history(h)
check(len(rows) == 1 and rows[0][1] == 1 and rows[0][4] == 8 * MiB, f"overlap: history {rows}")
check(not os.path.exists(os.path.join(h["home"], "Library/Logs")), "overlap: the logs are still there")

# --- Clean commands that remove half of their folder report that half -------------------------
h = new_home("prune")
store = os.path.join(h["home"], ".local/share/pnpm/store/v3")
for n in range(8):
    blob(os.path.join(store, f"pkg{n}"), MiB)
yarn = os.path.join(h["home"], ".cache/yarn/v6")
for n in range(4):
    blob(os.path.join(yarn, f"pkg{n}"), MiB)
for tool, folder, names in (("pnpm", store, "pkg0 pkg1 pkg2 pkg3"), ("yarn", yarn, "pkg0 pkg1")):
    with open(os.path.join(h["tools"], tool), "w") as f:
        f.write(f"#!/bin/sh\ncd '{folder}' && rm -f {names}\n")
    os.chmod(os.path.join(h["tools"], tool), 0o755)
status, out, err = run_cli(h, "--npm")
check(status == 0 and "已删除 6 MB" in out, f"prune: {out} {err}")
rows = history(h)
check(len(rows) == 1 and rows[0][4] == 6 * MiB, f"prune: history {rows}")

# --- Staged removals: a root-owned folder in a user's cache, and a stopped run's leftovers -----
if os.geteuid() == 0:
    h = new_home("staged failure")
    os.chmod(h["home"], 0o755)
    app = os.path.join(h["home"], ".cache/bigapp")
    blob(os.path.join(app, "mine.bin"), 6 * MiB)
    give_away(h["home"])
    os.chown(h["home"], 65534, 65534)
    os.chown(h["tmp"], 65534, 65534)
    blob(os.path.join(app, "rootonly/held.bin"), 5 * MiB)  # root's, inside the user's folder
    status, out, err = run_cli(h, "--cache", user=65534)
    check(status == 0 and "  [FAIL] cache.item.appCache" in out and "未删除的内容留在 " + h["tmp"] in out,
          f"staged failure: {out} {err}")
    check("[tidora] 清理失败 path=" + h["tmp"] in err, f"staged failure: no diagnostic line: {err}")
    rows = history(h)
    check(len(rows) == 1 and rows[0][1] == 0 and rows[0][5] == "delete_remains_left", f"staged failure: history {rows}")
    staged = [n for n in os.listdir(h["tmp"]) if n.startswith("tidora-trash-")]
    check(len(staged) == 1 and os.path.exists(os.path.join(h["tmp"], staged[0], "rootonly/held.bin")),
          f"staged failure: remains {staged}")

h = new_home("stopped run")
planted = os.path.join(h["tmp"], "tidora-trash-20200101-000000-old")
blob(os.path.join(planted, "deep/data.bin"), MiB)
status, out, err = run_cli(h, "--disk", "--scan")  # only --disk honours --scan
check(os.path.exists(planted), "stopped run: a scan-only run removed the staged tree")
status, out, err = run_cli(h, "--cache")
check(status == 0, f"stopped run: {status} {err}")
check(not os.path.exists(planted), "stopped run: the staged tree is still there")

if failures:
    sys.exit(1)
# The staged failure above needs root to make; the shell reports it as skipped.
sys.exit(0 if os.geteuid() == 0 else 77)
PY
case $? in
  0) ;;
  77) skip "staged failure: a root-owned folder inside another user's cache needs root to make" ;;
  *) failures=$((failures + 1)) ;;
esac
finish redirect_attacks

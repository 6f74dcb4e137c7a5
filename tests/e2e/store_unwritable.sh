#!/usr/bin/env bash
# A store that opens but cannot take a write: another connection holds BEGIN IMMEDIATE, or its
# folder became a read-only bind mount. (A full disk is no such store: its reserve takes the rows,
# see clean_rows.sh.) Cleaning and terminating are
# then refused before anything is deleted or signalled, with "history_write_failed" (its message
# begins "操作未执行") and no history row, through tidora-cli and through tidora-ipc; once the
# store takes writes again the same runs go through with one row each. Runs in a private mount
# and pid namespace (as root), where the mounts stay private and every process is the test's own;
# where the system refuses the namespaces or the mounts, the checks that need them skip, saying so.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
enter_private_namespaces "$@"
use_cli
own_home
fakes_first_on_path
# The zombie that the terminating runs select looks an hour old: old enough to be chosen by
# default, and it is the only process they select.
zname="tdzs$$"
zname="${zname:0:15}"
zpid=""
if [ "$private_ns" = 1 ]; then
  look_older 3600
  make_zombie "$zname"
  [ -n "$zpid" ] || fail "could not make a zombie"
fi

python_checks - "$cli" "$ipc" "$work" "$private_ns" "$zname" "$zpid" <<'PY'
import json, os, shutil, sqlite3, subprocess, sys, time

from e2e_checks import IpcDriver, alive, check, end, skip

cli, ipc, work, private_ns, zname, zpid = sys.argv[1:7]
private_ns = private_ns == "1"
HEAD_LINES = 4  # banner, rule, status line, empty line


def refusal(kind, failure):
    return f"操作未执行，但写入历史记录失败（{kind} · 未执行）：{failure}，请到历史页核对"


def home_for(name):
    home = os.path.join(work, name)
    store = os.path.join(home, "Library/Application Support/Tidora")
    os.makedirs(store)
    os.makedirs(os.path.join(home, "tmp"))
    return home, store


def derived_data(home):
    """A 1.5 MB DerivedData folder of an ordinary user: the one item --cache selects here."""
    top = os.path.join(home, "Library/Developer/Xcode/DerivedData")
    os.makedirs(os.path.join(top, "App-abc/Build"))
    blob = os.path.join(top, "App-abc/Build/big.o")
    with open(blob, "wb") as f:
        f.write(b"\0" * 1572864)
    # Handed to nobody as root; any other user already is an ordinary one and owns it.
    if os.geteuid() == 0:
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), 65534, 65534)
        os.lchown(top, 65534, 65534)
    return blob


def env_of(home):
    return dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"))


def run_cli(home, *args):
    done = subprocess.run([cli, *args], env=env_of(home), capture_output=True, text=True, encoding="utf-8")
    return done.returncode, done.stdout, done.stderr


def history_count(store):
    with sqlite3.connect(os.path.join(store, "tidora.db")) as db:
        return db.execute("SELECT count(*) FROM history").fetchone()[0]


# Each scenario: what breaks the store, what mends it, and the database's message for a store
# opened before (the driver) and after (tidora-cli) it broke.
class Locked:
    """Another connection holds the write lock (the store waits out its busy timeout)."""
    name, needs_ns = "locked", False
    failure = {"cli": "database is locked", "ipc": "database is locked"}

    def prepare(self, store):
        pass

    def breaks(self, store):
        self.db = sqlite3.connect(os.path.join(store, "tidora.db"), isolation_level=None)
        self.db.execute("BEGIN IMMEDIATE")

    def mend(self, store):
        self.db.execute("ROLLBACK")
        self.db.close()


class ReadOnly:
    """The store's folder is now a read-only bind mount of itself."""
    name, needs_ns = "read-only", True
    # Opened read-only from the start, or unable to create its journal beside the open file.
    failure = {"cli": "attempt to write a readonly database", "ipc": "unable to open database file"}

    def prepare(self, store):
        pass

    def breaks(self, store):
        subprocess.run(["mount", "--bind", "-o", "ro", store, store], check=True)

    def mend(self, store):
        subprocess.run(["umount", store], check=True)


def through_cli(scenario):
    home, store = home_for(f"{scenario.name}-cli")
    scenario.prepare(store)
    status, _, err = run_cli(home, "--whitelist")
    check(status == 0, f"{scenario.name}: the store could not be created: {err}")
    blob = derived_data(home)
    runs = [("--cache", "缓存操作失败", "cache")]
    if private_ns:
        runs.append(("--process", "进程操作失败", "process"))

    scenario.breaks(store)
    for option, prefix, kind in runs:
        status, out, err = run_cli(home, option)
        label = f"{scenario.name}: tidora-cli {option}"
        check(status == 1, f"{label} exited {status}")
        check(err == f"{prefix}: {refusal(kind, scenario.failure['cli'])}\n", f"{label}: stderr was {err!r}")
        check(out.count("\n") == HEAD_LINES, f"{label}: printed a report: {out!r}")
    check(os.path.exists(blob), f"{scenario.name}: tidora-cli --cache deleted the DerivedData folder")
    scenario.mend(store)
    check(history_count(store) == 0, f"{scenario.name}: a refused run left a history row")

    # Writable again: the same runs go through, one row each.
    status, out, err = run_cli(home, "--cache")
    check(status == 0 and not os.path.exists(blob), f"{scenario.name}: --cache afterwards: {status} {err!r}")
    if private_ns:
        status, out, err = run_cli(home, "--process")
        check(status == 0 and f"  [OK] {zname} (PID {zpid}) · 进程已不存在\n" in out and
              out.endswith("完成：成功 1 个，失败 0 个。\n"),
              f"{scenario.name}: --process afterwards: {status} {out!r} {err!r}")
    check(history_count(store) == len(runs), f"{scenario.name}: {history_count(store)} rows after the runs")


class Driver(IpcDriver):
    def __init__(self, home):
        super().__init__([ipc], env_of(home))

    def prepare(self, request):
        reply = self.call("prepare_operation", {"request": request})
        check("ok" in reply, f"prepare_operation: {reply}")
        return reply.get("ok", {}).get("operation_id", "")


def through_driver(scenario):
    home, store = home_for(f"{scenario.name}-ipc")
    scenario.prepare(store)
    blob = derived_data(home)
    name = f"tdss{os.getpid()}"[:15]
    sleeper_exe = os.path.join(work, name)
    shutil.copy(shutil.which("sleep"), sleeper_exe)
    sleeper = subprocess.Popen([sleeper_exe, "600"])
    for _ in range(100):
        if open(f"/proc/{sleeper.pid}/comm").read().strip() == name:
            break
        time.sleep(0.05)

    driver = Driver(home)
    cache = driver.call("scan_cache")["ok"]
    keys = [i["selection_key"] for i in cache["value"]["items"] if i["id"] == "xcode-derived-data"]
    check(len(keys) == 1, f"{scenario.name}: the cache scan did not find DerivedData")
    listing = driver.call("list_all_processes")["ok"]
    mine = [p["selection_key"] for p in listing["value"] if p["pid"] == sleeper.pid]
    check(len(mine) == 1, f"{scenario.name}: the sleeper is not listed")
    cache_request = {"type": "cache", "snapshot_id": cache["snapshot_id"], "item_keys": keys}
    kill_request = {"type": "process", "snapshot_id": listing["snapshot_id"], "process_keys": mine, "mode": "force"}

    operations = [("cache", driver.prepare(cache_request)), ("process", driver.prepare(kill_request))]
    scenario.breaks(store)
    for kind, operation in operations:
        reply = driver.call("execute_operation", {"operationId": operation})
        error = reply.get("reject_error", {})
        failure = scenario.failure["ipc"]
        check(error.get("code") == "history_write_failed" and error.get("message") == refusal(kind, failure)
              and error.get("params") == [["operation", kind], ["target", "未执行"], ["failure", failure]],
              f"{scenario.name}: tidora-ipc {kind}: {reply}")
    check(os.path.exists(blob), f"{scenario.name}: tidora-ipc deleted the DerivedData folder")
    check(alive(sleeper.pid), f"{scenario.name}: tidora-ipc signalled the sleeper")
    scenario.mend(store)
    check(driver.call("get_history", {"limit": 30}) == {"ok": []}, f"{scenario.name}: a refused call left a row")

    # Writable again: planned anew (the refused operations were taken), both go through.
    for kind, request in (("cache", cache_request), ("process", kill_request)):
        reply = driver.call("execute_operation", {"operationId": driver.prepare(request)})
        check(reply.get("ok", {}).get("kind") == kind, f"{scenario.name}: {kind} afterwards: {reply}")
    check(not os.path.exists(blob), f"{scenario.name}: DerivedData still there afterwards")
    check(sleeper.wait(timeout=10) == -9, f"{scenario.name}: the sleeper was not killed afterwards")
    check(len(driver.call("get_history", {"limit": 30}).get("ok", [])) == 2, f"{scenario.name}: rows afterwards")
    driver.close()


def mount_refusal():
    """Why the kernel refuses a small tmpfs or a read-only bind mount here; None when it allows both."""
    scratch = os.path.join(work, "mount-probe")
    os.makedirs(scratch, exist_ok=True)
    mounted = 0
    why = None
    for args in (["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", scratch],
                 ["mount", "--bind", "-o", "ro", scratch, scratch]):
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            why = done.stderr.strip() or f"{' '.join(args)} exited {done.returncode}"
            break
        mounted += 1
    for _ in range(mounted):
        subprocess.run(["umount", scratch], check=True)
    return why



refused = mount_refusal() if private_ns else None
for scenario in (Locked(), ReadOnly()):
    if scenario.needs_ns and not private_ns:
        skip(f"{scenario.name}: needs a private mount namespace")
        continue
    if scenario.needs_ns and refused:
        skip(f"{scenario.name}: the kernel refused the mount it needs: {refused}")
        continue
    through_cli(scenario)
    through_driver(scenario)
    if not private_ns:
        skip(f"{scenario.name}: tidora-cli --process needs a private pid namespace")
end()
PY
finish store_unwritable

#!/usr/bin/env bash
# A clean's reply and history row say what really happened, even when the tree resists, the
# program is stopped midway or the disk is full. Through tidora-ipc (the desktop's command table)
# and tidora-cli:
# - stuck trees: a 0555 folder of the user's own (as Go's module cache leaves them; run as uid
#   65534) goes entirely; a folder of another user and a `chattr +i` file make the item fail with
#   an error naming where the remains lie, in the reply and in the history row;
# - stopped: SIGTERM, SIGINT (Ctrl-C) or SIGHUP (a closed terminal) during a large in-place clean
#   (tidora-ipc and tidora-cli) finishes the item and completes the row before the program ends
#   with that signal; a SIGHUP that the program was started to ignore (nohup) lets the clean end
#   as usual; SIGKILL leaves a row that reads interrupted
#   and a half-removed folder that the scan never lists and the next clean finishes;
# - full disk: a home on a small tmpfs filled to 0 bytes free is still cleaned (a cache through
#   tidora-cli, the Trash through tidora-ipc), with a row each;
# - a cache tree 1,500 folders deep, cleaned by tidora-cli under `ulimit -n 1024`, goes entirely,
#   with its row and nothing left staged;
# - two programs on one home: a tree that tidora-ipc staged and is removing (paused with SIGSTOP
#   midway) survives a tidora-cli clean of the same home, whose sweep of earlier runs' staged
#   trees leaves a living program's alone; resumed, tidora-ipc finishes it and records its row.
# Runs in a private mount and pid namespace (as root); the checks that need root or the
# namespace skip where they cannot run, saying so.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
enter_private_namespaces "$@"
use_cli
fakes_first_on_path
# An ordinary user must reach the programs' homes below the work folder.
chmod 755 "$work"

python_checks - "$cli" "$ipc" "$work" "$private_ns" <<'PY'
import glob, json, os, resource, signal, sqlite3, subprocess, sys, time

from e2e_checks import IpcDriver, cache_tree, check, end, home_env as env_of, plan_cache_clean, skip

cli, ipc, work, private_ns = sys.argv[1:5]
private_ns = private_ns == "1"
root = os.geteuid() == 0
USER = 65534



def chown_tree(path, uid):
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(top, name), uid, uid)
    os.lchown(path, uid, uid)


def new_home(name, uid=None):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, "tmp"))
    os.makedirs(os.path.join(home, "Library/Application Support/Tidora"))
    os.chmod(os.path.join(home, "tmp"), 0o700)
    if uid is not None:
        chown_tree(home, uid)
    return home


def as_user(uid):
    if uid is None or uid == os.geteuid():
        return []
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def write_blob(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(size))


class Driver(IpcDriver):
    def __init__(self, home, uid=None):
        super().__init__(as_user(uid) + [ipc], env_of(home))

    def plan_clean(self, item_id):
        """Scans, and prepares the clean of the item `item_id`; its operation id."""
        return plan_cache_clean(self, item_id)

    def close(self):
        return super().close(timeout=120)


def rows(home):
    db = os.path.join(home, "Library/Application Support/Tidora/tidora.db")
    with sqlite3.connect(db) as conn:
        conn.row_factory = sqlite3.Row
        return [dict(r) for r in conn.execute("SELECT * FROM history ORDER BY id")]


def derived(home):
    return os.path.join(home, "Library/Developer/Xcode/DerivedData")


def clean_once(home, uid=None):
    """One clean of the DerivedData item through the driver: the reply's only report and the row."""
    driver = Driver(home, uid)
    reply = driver.call("execute_operation", {"operationId": driver.plan_clean("xcode-derived-data")})
    history = driver.call("get_history", {"limit": 30}).get("ok", [])
    driver.close()
    reports = reply.get("ok", {}).get("value", {}).get("reports", [])
    check(len(reports) == 1, f"execute_operation: {reply}")
    check(len(history) == 1, f"{len(history)} history rows")
    return (reports[0] if reports else {}), (history[0] if history else {})


def expect_failed_with_remains(label, report, row, remains_inside):
    """A failed item whose error names where the remains lie, there and in the row."""
    error = report.get("error") or {}
    params = dict(error.get("params", []))
    lies = params.get("path", "")
    check(report.get("success") is False and report.get("deleted_bytes") == 0, f"{label}: reported as {report}")
    check(error.get("code") == "delete_remains_left" and lies and lies in error.get("message", ""),
          f"{label}: the error names no remains: {error}")
    check(lies != "" and os.path.exists(os.path.join(lies, remains_inside)),
          f"{label}: nothing at {lies!r}/{remains_inside}")
    check(row.get("success") is False and row.get("fail_count") == 1 and row.get("reason_code") == "delete_remains_left"
          and lies != "" and lies in row.get("detail", ""), f"{label}: history row {row}")
    return lies


def stuck_trees():
    uid = USER if root else None
    # Read-only folders of the user's own go entirely.
    home = new_home("stuck-own", uid)
    write_blob(os.path.join(derived(home), "Mod/pkg@v1.2.3/big.a"), 2 * 1024 * 1024)
    write_blob(os.path.join(derived(home), "Mod/pkg@v1.2.3/sub/file.go"), 100)
    if uid is not None:
        chown_tree(home, uid)
    for folder in ("Mod/pkg@v1.2.3/sub", "Mod/pkg@v1.2.3", "Mod"):
        os.chmod(os.path.join(derived(home), folder), 0o555)
    report, row = clean_once(home, uid)
    check(report.get("success") is True, f"read-only folders of our own: {report}")
    check(not os.path.exists(derived(home)), "read-only folders of our own: DerivedData is still there")
    check(glob.glob(os.path.join(home, "tmp", "tidora-trash-*")) == [], "read-only folders of our own: remains staged")
    check(row.get("success") is True and row.get("reason_code") == "", f"read-only folders of our own: row {row}")

    if not root:
        skip("a folder of another user and chattr +i need root")
        return
    # A folder of another user inside the user's item: its file stays, and so does the folder.
    home = new_home("stuck-foreign", USER)
    write_blob(os.path.join(derived(home), "App/Build/out.o"), 1024 * 1024)
    write_blob(os.path.join(derived(home), "App/foreign/kept"), 4096)
    chown_tree(home, USER)
    chown_tree(os.path.join(derived(home), "App/foreign"), 0)
    os.chmod(os.path.join(derived(home), "App/foreign"), 0o755)
    report, row = clean_once(home, USER)
    lies = expect_failed_with_remains("another user's folder", report, row, "App/foreign/kept")
    check(os.stat(os.path.join(lies, "App/foreign")).st_mode & 0o777 == 0o755 if lies else False,
          "another user's folder changed its mode")

    # An immutable file, where the file system allows the flag.
    home = new_home("stuck-immutable")
    write_blob(os.path.join(derived(home), "App/pinned"), 4096)
    write_blob(os.path.join(derived(home), "App/Build/out.o"), 1024 * 1024)
    pinned = os.path.join(derived(home), "App/pinned")
    flag = subprocess.run(["chattr", "+i", pinned], capture_output=True, text=True)
    if flag.returncode != 0:
        skip(f"chattr +i is refused here: {flag.stderr.strip()}")
        return
    try:
        report, row = clean_once(home)
        expect_failed_with_remains("an immutable file", report, row, "App/pinned")
    finally:
        subprocess.run(["chattr", "-R", "-i", home], capture_output=True)


def big_cache(home, files=30000):
    return cache_tree(os.path.join(home, ".cache/bigapp"), files)


def leftovers(home):
    return glob.glob(os.path.join(home, ".cache", ".tidora-removing-*"))


def stop_midway(home, how, through_cli=False, ignored=False):
    """Starts the clean of the big cache (through the driver, or tidora-cli), and signals the
    program with `how` once the removal is under way (`ignored`: a signal it was started to
    ignore, as nohup starts it). The program must end with that signal, or as usual when ignored."""
    top = big_cache(home)
    if ignored:
        signal.signal(how, signal.SIG_IGN)
    try:
        if through_cli:
            proc = subprocess.Popen([cli, "--cache"], env=env_of(home), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        else:
            driver = Driver(home)
            driver.send("execute_operation", {"operationId": driver.plan_clean("app-cache-bigapp")})
            proc = driver.proc
    finally:
        if ignored:
            signal.signal(how, signal.SIG_DFL)
    label = f"{how.name}{' ignored' if ignored else ''} ({'tidora-cli' if through_cli else 'tidora-ipc'})"
    deadline = time.monotonic() + 60
    while not leftovers(home) and os.path.exists(top) and time.monotonic() < deadline:
        time.sleep(0.002)
    check(leftovers(home) != [], f"{label}: the removal never started in place")
    proc.send_signal(how)
    if ignored and not through_cli:
        driver.reply()
        driver.proc.stdin.close()
    status = proc.wait(timeout=120)
    check(status == (0 if ignored else -how), f"{label}: the program ended with {status}")
    return top


def stopped():
    if not private_ns:
        skip("an in-place clean needs a temporary folder on another file system (a private tmpfs)")
        return
    home = new_home("stopped")
    # The temporary folder on a file system of its own: the cache cannot be moved there and is
    # removed where it is, as on a home whose temporary folder lies elsewhere.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=700", "tmpfs", os.path.join(home, "tmp")], check=True)

    # A test run may start with these ignored (a background job): the programs get them as a
    # terminal's foreground job does.
    for how in (signal.SIGINT, signal.SIGHUP):
        signal.signal(how, signal.SIG_DFL)
    stops = [(how, through_cli, False) for how in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
             for through_cli in (False, True)] + [(signal.SIGHUP, True, True), (signal.SIGHUP, False, True)]
    for count, (how, through_cli, ignored) in enumerate(stops, start=1):
        label = f"{how.name}{' ignored' if ignored else ''} ({'tidora-cli' if through_cli else 'tidora-ipc'})"
        top = stop_midway(home, how, through_cli, ignored)
        check(not os.path.exists(top) and leftovers(home) == [], f"{label}: the item in hand was not finished")
        history = rows(home)
        check(len(history) == count and history[-1]["success"] == 1 and history[-1]["ok_count"] == 1
              and history[-1]["reason_code"] == "", f"{label}: rows {history}")

    stop_midway(home, signal.SIGKILL)
    left = leftovers(home)
    check(len(left) == 1, f"SIGKILL: the half-removed folder is not there: {left}")
    history = rows(home)
    check(len(history) == len(stops) + 1 and history[-1]["success"] == 0
          and history[-1]["reason_code"] == "operation_interrupted"
          and history[-1]["target"] == "1 项缓存", f"SIGKILL: rows {history}")

    # At the next start the row still reads as interrupted, and the scan never offers the
    # half-removed folder.
    driver = Driver(home)
    newest = driver.call("get_history", {"limit": 30}).get("ok", [{}])[0]
    check(newest.get("reason_code") == "operation_interrupted" and newest.get("success") is False,
          f"the interrupted row as read back: {newest}")
    listed = driver.call("scan_cache")["ok"]["value"]["items"]
    check(not any(".tidora-removing-" in json.dumps(item, ensure_ascii=False) for item in listed),
          "the scan lists the half-removed folder")
    driver.close()
    # The next cleaning command finishes it.
    done = subprocess.run([cli, "--cache"], env=env_of(home), capture_output=True, text=True)
    check(done.returncode == 0, f"tidora-cli --cache after SIGKILL: {done.returncode} {done.stderr!r}")
    check(leftovers(home) == [], f"the next clean left {leftovers(home)}")


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def full_disk():
    if not private_ns:
        skip("a full disk needs a private mount namespace for its small tmpfs")
        return
    home = os.path.join(work, "full")
    os.makedirs(home)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", home], check=True)
    home = new_home("full/home")
    done = subprocess.run([cli, "--whitelist"], env=env_of(home), capture_output=True, text=True)
    check(done.returncode == 0, f"full disk: the store could not be created: {done.stderr!r}")
    write_blob(os.path.join(derived(home), "App/Build/out.o"), 3 * 1024 * 1024)
    chown_tree(derived(home), USER)
    trash = os.path.join(home, ".local/share/Trash")
    write_blob(os.path.join(trash, "files/old.iso"), 11 * 1024 * 1024)
    os.makedirs(os.path.join(trash, "info"))
    with open(os.path.join(trash, "info/old.iso.trashinfo"), "w") as f:
        f.write("[Trash Info]\nPath=/old.iso\nDeletionDate=2020-01-01T00:00:00\n")

    def fill(name):
        with open(os.path.join(home, name), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        check(free_bytes(home) == 0, f"full disk: {free_bytes(home)} bytes still free")

    fill("filler")
    done = subprocess.run([cli, "--cache"], env=env_of(home), capture_output=True, text=True)
    check(done.returncode == 0, f"full disk: tidora-cli --cache: {done.returncode} {done.stderr!r}")
    check(not os.path.exists(derived(home)), "full disk: DerivedData is still there")
    check(free_bytes(home) > 2 * 1024 * 1024, f"full disk: only {free_bytes(home)} bytes free afterwards")
    history = rows(home)
    check(len(history) == 1 and history[0]["success"] == 1 and history[0]["ok_count"] == 1,
          f"full disk: rows {history}")

    # Full again: the Trash is emptied through the desktop's commands, with its row.
    fill("filler-2")
    driver = Driver(home)
    reply = driver.call("execute_operation", {"operationId": driver.plan_clean("system-trash")})
    driver.close()
    reports = reply.get("ok", {}).get("value", {}).get("reports", [{}])
    check(reports[0].get("success") is True, f"full disk: emptying the Trash: {reply}")
    check(not os.path.exists(os.path.join(trash, "files/old.iso")), "full disk: the Trash still holds its item")
    check(free_bytes(home) > 10 * 1024 * 1024, f"full disk: only {free_bytes(home)} bytes free after the Trash")
    history = rows(home)
    check(len(history) == 2 and history[-1]["success"] == 1, f"full disk: rows after the Trash {history}")


def count_files(path):
    return sum(len(files) for _, _, files in os.walk(path))


def shared_home():
    uid = USER if root else None
    home = new_home("shared")
    big_cache(home)
    write_blob(os.path.join(home, ".cache/smallapp/blob"), 6 * 1024 * 1024)
    if uid is not None:
        chown_tree(home, uid)

    def staged():
        return glob.glob(os.path.join(home, "tmp", "tidora-trash-*"))

    desktop = Driver(home, uid)
    desktop.send("execute_operation", {"operationId": desktop.plan_clean("app-cache-bigapp")})
    deadline = time.monotonic() + 60
    while not staged() and time.monotonic() < deadline:
        time.sleep(0.001)
    # The whole program stops, its removal thread with it.
    os.kill(desktop.proc.pid, signal.SIGSTOP)
    try:
        paused = staged()
        check(len(paused) == 1, f"two programs: staged trees {paused}")
        left = count_files(paused[0]) if paused else 0
        check(left > 0, "two programs: the removal ended before it could be paused")

        other = subprocess.run(as_user(uid) + [cli, "--cache"], env=env_of(home), capture_output=True, text=True)
        check(other.returncode == 0 and "完成：成功 1 项，失败 0 项" in other.stdout,
              f"two programs: tidora-cli --cache: {other.returncode} {other.stdout!r} {other.stderr!r}")
        check(not os.path.exists(os.path.join(home, ".cache/smallapp")), "two programs: the second clean did not clean")
        check(paused != [] and os.path.isdir(paused[0]) and count_files(paused[0]) == left,
              "two programs: the second clean swept the staged tree of the paused one")
    finally:
        os.kill(desktop.proc.pid, signal.SIGCONT)
    reply = desktop.reply()
    reports = reply.get("ok", {}).get("value", {}).get("reports", [{}])
    check(reports[0].get("success") is True, f"two programs: the paused clean: {reply}")
    check(desktop.close() == 0, "two programs: tidora-ipc did not end cleanly")
    check(staged() == [], f"two programs: left staged {staged()}")
    history = rows(home)
    check(len(history) == 2 and all(r["success"] == 1 and r["ok_count"] == 1 for r in history),
          f"two programs: rows {history}")


def deep_tree():
    uid = USER if root else None
    home = new_home("deep")
    sys.setrecursionlimit(20000)  # making and walking the tree recurses once per level
    top = os.path.join(home, ".cache/deepapp")
    write_blob(os.path.join(top, *(["d"] * 1500), "bottom.bin"), 6 * 1024 * 1024)
    if uid is not None:
        chown_tree(home, uid)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    done = subprocess.run(as_user(uid) + [cli, "--cache"], env=env_of(home), capture_output=True, text=True,
                          preexec_fn=few_descriptors)
    check(done.returncode == 0 and "完成：成功 1 项，失败 0 项" in done.stdout,
          f"a deep tree: tidora-cli --cache: {done.returncode} {done.stdout!r} {done.stderr[-2000:]!r}")
    check(not os.path.exists(top), "a deep tree: ~/.cache/deepapp is still there")
    check(os.listdir(os.path.join(home, "tmp")) == [], f"a deep tree: left staged {os.listdir(os.path.join(home, 'tmp'))}")
    history = rows(home)
    check(len(history) == 1 and history[0]["success"] == 1 and history[0]["ok_count"] == 1, f"a deep tree: rows {history}")


stuck_trees()
stopped()
full_disk()
deep_tree()
shared_home()
end()
PY
finish clean_rows

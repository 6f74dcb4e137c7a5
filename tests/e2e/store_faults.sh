#!/usr/bin/env bash
# The store under the faults a neighbour or a busy machine brings, through tidora-cli and
# tidora-ipc (the desktop's command table):
# - a pipe planted as the store's reserve, before the program starts or while it runs: the
#   history and a clean answer, and the pipe is left as it was;
# - links planted under the store's names: the store file as a link is refused with a clear error
#   and the link's target stays as it was; a reserve that is a second name of another file leaves
#   that file as it was;
# - another writer holding the store for 8 s once a clean has done its work: the clean waits, and
#   its row carries the outcome;
# - the store's disk full and its reserve taken by another writer when a clean completes (as
#   root, on a small tmpfs of a private mount namespace): the row still carries the outcome once
#   the disk has room again, the reserve is back, and the next clean on the full disk works;
# - history read while a 30,000-file clean runs (beside the open window, and in the window):
#   the running clean's row is never listed as failed or interrupted; afterwards it is there once,
#   succeeded.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
enter_private_namespaces "$@"
use_cli
fakes_first_on_path

python_checks - "$cli" "$ipc" "$work" "$private_ns" <<'PY'
import glob, os, re, signal, sqlite3, stat, subprocess, sys, threading, time

from e2e_checks import IpcDriver, cache_tree, check, end, failures, home_env as env_of, plan_cache_clean, skip

cli, ipc, work, private_ns = sys.argv[1:5]
private_ns = private_ns == "1"
root = os.geteuid() == 0
ITEM = "app-cache-bigapp"
BOUND = 60  # seconds in which a run that does not hang answers, on a slow machine too

def new_home(name):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, "tmp"), mode=0o700)
    os.makedirs(store_dir(home))
    return home


def store_dir(home):
    return os.path.join(home, "Library/Application Support/Tidora")


def store_file(home):
    return os.path.join(store_dir(home), "tidora.db")


def reserve_of(home):
    return store_file(home) + ".reserve"


def run_cli(home, *args):
    """tidora-cli's status, stdout and stderr; None for a run that did not end within BOUND."""
    try:
        done = subprocess.run([cli, *args], env=env_of(home), capture_output=True, text=True,
                              encoding="utf-8", timeout=BOUND)
    except subprocess.TimeoutExpired:
        return None, "", ""
    return done.returncode, done.stdout, done.stderr


def big_cache(home, files=30000):
    """A cache that the scan offers and selects: over its 5 MiB floor, however many files."""
    return cache_tree(os.path.join(home, ".cache/bigapp"), files, size=max(256, 6 * 1024 * 1024 // files))


def removal_done(home, top):
    """The cache is gone and nothing of it is left staged or half-removed."""
    staged = glob.glob(os.path.join(home, "tmp", "tidora-trash-*")) + glob.glob(os.path.join(home, ".cache", ".tidora-*"))
    return not os.path.exists(top) and not staged


def rows(home):
    """Every history row straight from the file, oldest first (a reader waits out a writer)."""
    for _ in range(100):
        try:
            with sqlite3.connect(f"file:{store_file(home)}?mode=ro", uri=True, timeout=5) as db:
                db.row_factory = sqlite3.Row
                return [dict(r) for r in db.execute("SELECT * FROM history ORDER BY id")]
        except sqlite3.OperationalError:
            time.sleep(0.05)
    return []


def planned(home):
    return [r for r in rows(home) if r["reason_code"] == "operation_interrupted"]


def wait_for(ready, bound=BOUND, pause=0.005):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if ready():
            return True
        time.sleep(pause)
    return ready()


class Driver(IpcDriver):
    def __init__(self, home):
        super().__init__([ipc], env_of(home))

    def started(self, home):
        """Waits until the driver has opened the store (and taken its reserve); itself."""
        check(wait_for(lambda: os.path.exists(reserve_of(home))), "tidora-ipc never opened the store")
        return self

    def start_clean(self):
        self.send("execute_operation", {"operationId": plan_cache_clean(self, ITEM)})

    def reply_within(self, bound=BOUND):
        """The next reply, or None (and the driver killed) when it does not come within `bound`."""
        got = []
        reader = threading.Thread(target=lambda: got.append(self.reply()), daemon=True)
        reader.start()
        reader.join(bound)
        if not got:
            self.proc.kill()
            self.proc.wait()
            return None
        return got[0]

    def close(self):
        return super().close(timeout=120)


def clean_succeeded(label, reply):
    reports = (reply or {}).get("ok", {}).get("value", {}).get("reports", [])
    check(len(reports) == 1 and reports[0].get("success") is True, f"{label}: the clean replied {reply}")


def one_row_succeeded(label, home, count=1):
    history = rows(home)
    check(len(history) == count and history[-1]["success"] == 1 and history[-1]["reason_code"] == ""
          and history[-1]["ok_count"] == 1, f"{label}: rows {history}")


def pipe_reserve():
    # Planted before the program starts.
    home = new_home("pipe-at-start")
    os.mkfifo(reserve_of(home))
    status, out, err = run_cli(home, "--history")
    check(status == 0 and "还没有历史记录。" in out, f"pipe at start: --history: {status} {err!r}")
    top = big_cache(home, 600)
    status, out, err = run_cli(home, "--cache")
    check(status == 0 and removal_done(home, top), f"pipe at start: --cache: {status} {err!r}")
    one_row_succeeded("pipe at start", home)
    check(stat.S_ISFIFO(os.lstat(reserve_of(home)).st_mode), "pipe at start: the pipe was replaced")

    # Planted under a running program (its reserve taken at start is replaced by a pipe).
    home = new_home("pipe-while-running")
    top = big_cache(home, 600)
    driver = Driver(home).started(home)
    check(stat.S_ISREG(os.lstat(reserve_of(home)).st_mode), "pipe while running: no reserve at start")
    os.unlink(reserve_of(home))
    os.mkfifo(reserve_of(home))
    driver.start_clean()
    reply = driver.reply_within()
    check(reply is not None, "pipe while running: the clean never answered")
    clean_succeeded("pipe while running", reply)
    if reply is not None:
        history = driver.call("get_history", {"limit": 30}).get("ok", [])
        check(len(history) == 1 and history[0]["success"] is True, f"pipe while running: history {history}")
        driver.close()
    status, out, err = run_cli(home, "--history")
    check(status == 0 and out.count("缓存清理") == 1, f"pipe while running: --history: {status} {out!r} {err!r}")
    check(stat.S_ISFIFO(os.lstat(reserve_of(home)).st_mode), "pipe while running: the pipe was replaced")
    check(removal_done(home, top), "pipe while running: the cache is still there")


def planted_links():
    for name, text in (("a link to a missing file", None), ("a link to an empty file", "")):
        home = new_home(f"linked-{len(text) if text is not None else 'missing'}")
        target = os.path.join(work, f"target-of-{os.path.basename(home)}")
        if text is not None:
            open(target, "w").close()
        os.symlink(target, store_file(home))
        status, out, err = run_cli(home, "--history")
        check(status == 1 and err == f"打开存储失败: 打开 DB 失败: {store_file(home)} 是一个链接，为免写入其他文件而拒绝打开\n",
              f"store file as {name}: {status} {err!r}")
        if text is None:
            check(not os.path.lexists(target), f"store file as {name}: the target was created")
        else:
            check(os.path.getsize(target) == 0, f"store file as {name}: the target was written")
        check(os.path.islink(store_file(home)), f"store file as {name}: the link was replaced")

    home = new_home("linked-reserve")
    other = os.path.join(work, "other-file")
    with open(other, "w") as f:
        f.write("someone else's file")
    os.link(other, reserve_of(home))
    status, out, err = run_cli(home, "--history")
    check(status == 0, f"reserve as a second name: --history: {status} {err!r}")
    with open(other) as f:
        check(f.read() == "someone else's file", "reserve as a second name: the other file was changed")
    reserve = os.lstat(reserve_of(home))
    check(reserve.st_ino != os.lstat(other).st_ino and reserve.st_nlink == 1 and reserve.st_blocks * 512 >= 65536,
          "reserve as a second name: no reserve of the store's own took the name")


def paused(home, proc):
    """Pauses `proc` at a moment it holds no lock on the store; the connection of another writer
    that then holds the store's write lock (released at once unless the caller keeps it)."""
    db = sqlite3.connect(store_file(home), isolation_level=None, timeout=0.5)
    for _ in range(100):
        proc.send_signal(signal.SIGSTOP)
        try:
            db.execute("BEGIN IMMEDIATE")
            return db
        except sqlite3.OperationalError:
            proc.send_signal(signal.SIGCONT)
            time.sleep(0.01)
    check(False, "the store's write lock could not be taken")
    return db


def hold_store(home, proc):
    """Another writer's write lock on the store, taken while `proc` is paused; the connection."""
    db = paused(home, proc)
    proc.send_signal(signal.SIGCONT)
    return db


def held_at_completion(through):
    label = f"store held for 8 s ({through})"
    home = new_home(f"held-{through}")
    top = big_cache(home)
    if through == "tidora-cli":
        proc = subprocess.Popen([cli, "--cache"], env=env_of(home), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, encoding="utf-8")
    else:
        driver = Driver(home)
        driver.start_clean()
        proc = driver.proc
    check(wait_for(lambda: planned(home)), f"{label}: the planned row never appeared")
    other = hold_store(home, proc)
    check(len(planned(home)) == 1, f"{label}: the row was completed before the store was held")
    # Held for 8 s from the moment the clean has done its work and turns to its row.
    check(wait_for(lambda: removal_done(home, top), pause=0.05), f"{label}: the clean never finished")
    time.sleep(8)
    check(len(planned(home)) == 1 and proc.poll() is None, f"{label}: the program did not wait for the store")
    other.execute("ROLLBACK")
    other.close()
    if through == "tidora-cli":
        try:
            out, err = proc.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        check(proc.returncode == 0 and err == "", f"{label}: exited {proc.returncode}: {err!r}")
    else:
        clean_succeeded(label, driver.reply_within())
        driver.close()
    one_row_succeeded(label, home)


def fill(folder, name):
    with open(os.path.join(folder, name), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    st = os.statvfs(folder)
    check(st.f_bavail == 0, f"full disk: {st.f_bavail * st.f_frsize} bytes still free")


def full_without_reserve():
    if not private_ns:
        skip("a full disk needs root and a private mount namespace for its small tmpfs")
        return
    home = new_home("full")
    store = store_dir(home)
    # The store on a disk of its own; the cache lies elsewhere, so cleaning it frees nothing there.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "tmpfs", store], check=True)
    driver = Driver(home).started(home)
    top = big_cache(home, 3000)
    driver.start_clean()
    check(wait_for(lambda: planned(home)), "full disk: the planned row never appeared")
    # Paused, the program loses its reserve and every free byte to another writer.
    driver.proc.send_signal(signal.SIGSTOP)
    os.unlink(reserve_of(home))
    fill(store, "filler")
    driver.proc.send_signal(signal.SIGCONT)
    check(wait_for(lambda: removal_done(home, top), pause=0.05), "full disk: the clean never finished")
    # The disk stays full a while after the clean is done, then the other writer lets go.
    time.sleep(3)
    os.unlink(os.path.join(store, "filler"))
    clean_succeeded("full disk", driver.reply_within())
    one_row_succeeded("full disk", home)
    check(os.path.exists(reserve_of(home)), "full disk: the reserve was not taken back")

    # Full again: the next clean works on the reserve taken back.
    fill(store, "filler-2")
    top = big_cache(home, 300)
    driver.start_clean()
    clean_succeeded("full disk, the clean after", driver.reply_within())
    check(removal_done(home, top), "full disk, the clean after: the cache is still there")
    one_row_succeeded("full disk, the clean after", home, count=2)
    driver.close()


def unfinished(listed):
    return [r for r in listed if r.get("success") is not True or r.get("reason_code")]


def read_history(label, home, window):
    """The history through the window (when given) and tidora-cli: no row failed or interrupted."""
    if window is not None:
        listed = window.call("get_history", {"limit": 30}).get("ok", [])
        check(not unfinished(listed), f"{label}: the window lists {unfinished(listed)}")
    status, out, err = run_cli(home, "--history")
    check(status == 0 and not re.search(r"^ +失败", out, re.M) and "中断" not in out,
          f"{label}: --history printed {out!r} {err!r}")


def read_history_meanwhile(label, home, proc, running, window=None):
    """Reads the history through the window (when given) and tidora-cli while the clean of `proc`
    runs: once with the clean paused while its planned row is in the store, then until
    `running()` ends."""
    check(wait_for(lambda: planned(home) or not running()), f"{label}: the clean never began its row")
    db = paused(home, proc)
    db.execute("ROLLBACK")
    check(len(planned(home)) == 1, f"{label}: the clean was paused without its planned row in the store")
    read_history(label, home, window)
    proc.send_signal(signal.SIGCONT)
    while running() and not failures:
        read_history(label, home, window)


def readers_during_clean():
    # A command-line clean beside the open window.
    label = "a command-line clean beside the window"
    home = new_home("readers-cli")
    top = big_cache(home)
    window = Driver(home)
    proc = subprocess.Popen([cli, "--cache"], env=env_of(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    read_history_meanwhile(label, home, proc, lambda: proc.poll() is None, window)
    check(proc.wait(timeout=BOUND) == 0, f"{label}: tidora-cli --cache exited {proc.returncode}")
    listed = window.call("get_history", {"limit": 30}).get("ok", [])
    check(len(listed) == 1 and listed[0]["success"] is True and removal_done(home, top), f"{label}: afterwards {listed}")
    window.close()

    # The window's own clean, read by the window's history (after it answers) and tidora-cli.
    label = "the window's clean"
    home = new_home("readers-window")
    top = big_cache(home)
    window = Driver(home)
    window.start_clean()
    replies = []
    reader = threading.Thread(target=lambda: replies.append(window.reply_within(300)), daemon=True)
    reader.start()
    read_history_meanwhile(label, home, window.proc, reader.is_alive)
    reader.join()
    clean_succeeded(label, replies[0] if replies else None)
    if replies and replies[0] is not None:
        listed = window.call("get_history", {"limit": 30}).get("ok", [])
        check(len(listed) == 1 and listed[0]["success"] is True and removal_done(home, top), f"{label}: afterwards {listed}")
        window.close()
    one_row_succeeded(label, home)


pipe_reserve()
planted_links()
held_at_completion("tidora-cli")
held_at_completion("tidora-ipc")
full_without_reserve()
readers_during_clean()
end()
PY
finish store_faults

"""What the Python that the end-to-end scripts embed shares: the list of failures and the check
that fills it, the checks skipped here and their end, writing a fixture file, and a client of
tidora-ipc.

support.bash puts this folder on PYTHONPATH; a script that clears its environment passes it on.
"""
import json
import os
import subprocess
import sys

# Every failed check, in order; a script ends with status 1 when it holds any.
failures = []


def check(cond, message):
    if not cond:
        failures.append(message)
        print("FAIL:", message, flush=True)


# Every check that cannot run here (it needs root, a namespace, a mount), with its reason.
skipped = []


def skip(why):
    skipped.append(why)
    print("SKIP:", why, flush=True)


def end():
    """Ends the checks: support.bash's python_checks, which started them, adds their failed and
    skipped counts to the script's own through the file it names in E2E_CHECK_COUNTS."""
    counts = os.environ.get("E2E_CHECK_COUNTS")
    if counts:
        with open(counts, "w") as f:
            f.write(f"{len(failures)} {len(skipped)}\n")
    sys.exit(1 if failures else 0)


def home_env(home):
    """This environment for a run in `home`: its own HOME and TMPDIR, and no XDG folder of the
    caller's."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, TMPDIR=os.path.join(home, "tmp"))
    return env


def alive(pid):
    """Whether process `pid` runs and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class IpcDriver:
    """tidora-ipc started as `command` (with `env`, else this one's): one call a line, and the
    reply to each, with the events that arrive meanwhile passed over."""

    def __init__(self, command, env=None):
        self.proc = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8")

    def send(self, cmd, args=None):
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()

    def reply(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("tidora-ipc ended before its reply")
            reply = json.loads(line)
            if "event" not in reply:
                return reply

    def call(self, cmd, args=None):
        self.send(cmd, args)
        return self.reply()

    def close(self, timeout=60):
        """Ends the input, so that the driver ends; its exit status."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)


def cache_tree(top, files, size=256):
    """A cache folder of `files` small files, 300 to a subfolder; its path."""
    for i in range(files):
        folder = os.path.join(top, f"d{i // 300:03d}")
        if i % 300 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"f{i:05d}"), "wb") as f:
            f.write(b"x" * size)
    return top


def plan_cache_clean(driver, item_id):
    """Scans through `driver` and prepares the clean of the one item `item_id`; the operation id."""
    scan = driver.call("scan_cache")["ok"]
    keys = [i["selection_key"] for i in scan["value"]["items"] if i["id"] == item_id]
    check(len(keys) == 1, f"the scan did not list {item_id}")
    request = {"type": "cache", "snapshot_id": scan["snapshot_id"], "item_keys": keys}
    reply = driver.call("prepare_operation", {"request": request})
    check("ok" in reply, f"prepare_operation: {reply}")
    return reply.get("ok", {}).get("operation_id", "")

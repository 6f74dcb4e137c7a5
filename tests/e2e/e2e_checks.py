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

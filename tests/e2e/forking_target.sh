#!/usr/bin/env bash
# A target that keeps forking (a child every few milliseconds, each starting one of its own),
# force-terminated through tidora-ipc twenty times in a row, in a private pid namespace (as root)
# where every process is the test's own and whatever escapes a tree is adopted by the test's
# first process, where it can be seen. Each time the reply is a success and nothing of the tree
# runs on.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
enter_private_namespaces "$@"
if [ "$private_ns" = 0 ]; then
  echo "SKIP: forking_target needs a private pid namespace; the engine's own test ends such a tree too"
  exit "$skip_status"
fi
own_home
fakes_first_on_path

python3 - "$ipc" "$work" <<'PY'
import json, os, shutil, signal, subprocess, sys, time

from e2e_checks import IpcDriver, check, failures

ipc, work = sys.argv[1:3]


def copy(program, name):
    path = os.path.join(work, name)
    shutil.copy(shutil.which(program), path)
    return path


forker, sleeper = copy("sh", "tdforker"), copy("sleep", "tdforkkid")
loop = 'while :; do { "$0" 60 & "$0" 60; } & "$0" 0.002; done'


def running_copies():
    """The pids of the copies that run and have not ended, wherever they went."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if exe in (forker, sleeper) and state not in ("Z", "X"):
            found.append(int(entry))
    return found


driver = IpcDriver([ipc])
call = driver.call


for round_no in range(1, 21):
    root = subprocess.Popen([forker, "-c", loop, sleeper])
    deadline = time.monotonic() + 30
    while len(running_copies()) < 12 and time.monotonic() < deadline:
        time.sleep(0.01)
    listing = call("list_all_processes")["ok"]
    rows = [p for p in listing["value"] if p["pid"] == root.pid]
    check(len(rows) == 1, f"round {round_no}: the forking target {root.pid} is not listed")
    if rows:
        prepared = call("prepare_operation", {"request": {
            "type": "process", "snapshot_id": listing["snapshot_id"],
            "process_keys": [rows[0]["selection_key"]], "mode": "force"}})
        reply = call("execute_operation", {"operationId": prepared["ok"]["operation_id"]}).get("ok", {})
        details = reply.get("value", {}).get("details", [])
        check(reply.get("kind") == "process" and reply["value"]["killed"] == [root.pid] and len(details) == 1
              and details[0]["success"] is True and details[0]["message"]["code"] == "kill_terminated",
              f"round {round_no}: the reply was {reply}")
    root.wait()
    left = running_copies()
    check(not left, f"round {round_no}: {len(left)} member(s) of the tree run on: {left}")
    for pid in left:
        os.kill(pid, signal.SIGKILL)  # ours: nothing else runs these copies in this namespace

check(driver.close() == 0, "tidora-ipc did not end cleanly")
sys.exit(1 if failures else 0)
PY
[ $? -eq 0 ] || failures=$((failures + 1))
finish forking_target

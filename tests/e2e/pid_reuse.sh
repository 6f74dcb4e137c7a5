#!/usr/bin/env bash
# A planned process that ended before its operation ran, in a private pid namespace (as root)
# where ns_last_pid hands its pid to whoever we choose: the pid stays free, is taken by another
# program, or is taken by the same program within the same second (the start ticks alone tell
# them apart). tidora-ipc refuses each force termination before any signal, and the newcomer
# lives on.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
enter_private_namespaces "$@"
if [ "$private_ns" = 0 ]; then
  skip "pid_reuse needs a private pid namespace to hand out pids"
  finish pid_reuse
fi
own_home
fakes_first_on_path

python3 - "$ipc" "$work" <<'PY'
import json, os, shutil, subprocess, sys, time

from e2e_checks import IpcDriver, check, failures

ipc, work = sys.argv[1:3]
HZ = os.sysconf("SC_CLK_TCK")


def program(name):
    path = os.path.join(work, name)
    shutil.copy(shutil.which("sleep"), path)
    return path


def state_and_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[0], int(fields[19])  # the state, and field 22: the start in clock ticks


def start(path, pid=None):
    """Runs the program, at `pid` when given (None when another process took that pid first)."""
    if pid is not None:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
    proc = subprocess.Popen([path, "600"])
    if pid is not None and proc.pid != pid:
        proc.kill()
        proc.wait()
        return None
    name = os.path.basename(path)[:15]
    for _ in range(200):
        with open(f"/proc/{proc.pid}/comm") as f:
            if f.read().strip() == name:
                break
        time.sleep(0.01)
    return proc


def alive(proc):
    return proc.poll() is None and state_and_ticks(proc.pid)[0] not in ("Z", "X")


driver = IpcDriver([ipc])
call = driver.call


def planned(proc):
    """A force termination of `proc` planned from the full list, and the row it came from."""
    listing = call("list_all_processes")["ok"]
    rows = [p for p in listing["value"] if p["pid"] == proc.pid]
    check(len(rows) == 1, f"pid {proc.pid} is not listed")
    reply = call("prepare_operation", {"request": {"type": "process", "snapshot_id": listing["snapshot_id"],
                                                   "process_keys": [rows[0]["selection_key"]], "mode": "force"}})
    return reply["ok"]["operation_id"], rows[0]


def end(proc):
    proc.kill()
    proc.wait()


def execute(operation):
    return call("execute_operation", {"operationId": operation}).get("reject_error", {}).get("code")


target_exe, other_exe = program("tdreuse"), program("tdother")

# The pid stays free.
target = start(target_exe)
operation, _ = planned(target)
end(target)
check(execute(operation) == "process_gone", "a free pid was not refused as gone")

# Another program took the pid (a moment later, so at another tick).
target = start(target_exe)
operation, _ = planned(target)
pid = target.pid
end(target)
time.sleep(0.05)
newcomer = start(other_exe, pid)
if newcomer is None:
    check(False, "could not hand the pid to another program")
else:
    check(execute(operation) == "process_pid_reused", "another program on the pid was not refused")
    check(alive(newcomer), "the other program was signalled")
    end(newcomer)

# The same program took the pid within the same second. Started early in a second, planned, ended,
# and restarted a few ticks later; tried again (a bounded number of times) until the newcomer
# landed in the same second.
# A start second is the wall clock's: the boot instant plus the start in ticks, cut to seconds.
boot = time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_BOOTTIME)
def start_second(ticks):
    return int(boot + ticks / HZ)
same_second = None
for attempt in range(20):
    # Early in a second, but clear of its first ticks: a start is counted in whole ticks.
    while not 0.05 <= time.time() % 1 <= 0.15:
        time.sleep(0.005)
    target = start(target_exe)
    operation, row = planned(target)
    pid, (_, target_ticks) = target.pid, state_and_ticks(target.pid)
    end(target)
    time.sleep(0.03)
    newcomer = start(target_exe, pid)
    if newcomer is None:
        continue
    newcomer_ticks = state_and_ticks(pid)[1]
    if start_second(newcomer_ticks) == start_second(target_ticks) and newcomer_ticks != target_ticks:
        same_second = (operation, row, newcomer)
        break
    end(newcomer)
if same_second is None:
    check(False, "the same program never got the pid within the same second in 20 attempts")
else:
    operation, row, newcomer = same_second
    code = execute(operation)
    check(code == "process_pid_reused", f"the same program in the same second was not refused: {code}")
    check(alive(newcomer), "the newcomer was signalled")
    # Listed, the newcomer looks like the planned process: same name, executable and start second.
    relisted = [p for p in call("list_all_processes")["ok"]["value"] if p["pid"] == newcomer.pid]
    check(len(relisted) == 1 and all(relisted[0][k] == row[k] for k in ("full_name", "exe", "start_time")),
          f"the newcomer does not look like the planned process: {relisted} {row}")
    end(newcomer)
    print(f"same second after {attempt + 1} attempt(s)")

check(driver.close() == 0, "tidora-ipc did not end cleanly")
sys.exit(1 if failures else 0)
PY
[ $? -eq 0 ] || failures=$((failures + 1))
finish pid_reuse

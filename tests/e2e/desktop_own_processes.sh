#!/usr/bin/env bash
# The desktop program is a tree of processes here: the page's web and network processes, the
# sandbox launcher around the web process and the bus proxy. Every one of them is the program
# itself: the full process list shows each as protected and whitelisted, Smart Scan never
# offers one, and a forced termination of one, asked for from the list, is refused while the
# process lives on.
# Waits poll generously; nothing here measures time.
set -euo pipefail

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?}/tests/e2e/support.bash"
need_program driver desktop_driver
# shellcheck source=tests/e2e/driver.bash
. "$src/tests/e2e/driver.bash"

if [ "${1:-}" != --inside ]; then
  new_work
  desktop_session_home
  mkdir -p "$work/bin"
  export PATH=$work/bin:/usr/bin:/bin
  run_inside_display -s "-screen 0 1280x1024x24"
fi

work=$2
inside_display

coproc DRIVER { exec "$driver" 2>"$work/driver.log"; }
driver_pid=$DRIVER_PID
driver_in=${DRIVER[1]}
driver_out=${DRIVER[0]}
cleanup() {
  if kill -0 "$driver_pid" 2>/dev/null; then kill "$driver_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

invoke() { ask "js return await window.__TIDORA_IPC__.invoke($1).then((v) => ({ok: v}), (e) => ({error: String(e)}))"; }

IFS= read -r -t 120 ready <&"$driver_out" || fail "the program did not start"
[ "$(field "$ready" "j.get('ready')")" = True ] || fail "unexpected first line: $ready"
wait_for "the bridge in the page" "js return typeof window.__TIDORA_IPC__" "j['value'] == 'object'" >/dev/null
wait_for "the page renders" "js return document.getElementById('root').childElementCount" "j['value'] > 0" >/dev/null

# The program's descendants, with their names; the page's two helpers must be among them.
descendants() {
  ps -e -o pid=,ppid=,comm= | python3 -c '
import sys
root = int(sys.argv[1])
rows = [line.split(None, 2) for line in sys.stdin.read().splitlines()]
children = {}
for pid, ppid, comm in rows:
    children.setdefault(int(ppid), []).append((int(pid), comm))
out, pending = [], [root]
while pending:
    for pid, comm in children.get(pending.pop(), []):
        out.append(f"{pid}:{comm}")
        pending.append(pid)
print(" ".join(out))' "$driver_pid"
}
for _ in $(seq 1 120); do
  tree=$(descendants)
  case "$tree" in *WebKitWebProces*WebKitNetworkPr* | *WebKitNetworkPr*WebKitWebProces*) break ;; esac
  sleep 0.5
done
case "$tree" in *WebKitWebProces*) ;; *) fail "no web process below the program: $tree" ;; esac
echo "the program's tree: $tree"

# Replies go through files: a whole process list outgrows one argument.
invoke "'list_all_processes', {}" >"$work/listing.json"
python3 - "$work/listing.json" "$tree" <<'PY' || fail "the full process list"
import json, sys
answer = json.load(open(sys.argv[1]))["value"]
tree = {int(item.split(":", 1)[0]): item.split(":", 1)[1] for item in sys.argv[2].split()}
rows = {row["pid"]: row for row in answer["ok"]["value"]}
bad = []
for pid, comm in tree.items():
    row = rows.get(pid)
    if row is None:
        continue  # another user's (a set-uid helper) or gone: not ours to list
    if not (row["protected"] and row["whitelisted"] and row["protected_reason_key"] == "process.protect.whitelisted"):
        bad.append((pid, comm, row["protected"], row["whitelisted"], row["protected_reason_key"]))
listed = [pid for pid in tree if pid in rows]
if not any(tree[pid].startswith("WebKitWebProces") for pid in listed):
    bad.append(("the web process is not listed", listed))
if bad:
    print("FAIL: not protected as the program:", bad)
    sys.exit(1)
PY

invoke "'scan_all', {}" >"$work/scan.json"
python3 - "$work/scan.json" "$tree" <<'PY' || fail "Smart Scan"
import json, sys
rows = json.load(open(sys.argv[1]))["value"]["ok"]["value"]["processes"]
tree = {int(item.split(":", 1)[0]) for item in sys.argv[2].split()}
offered = [row for row in rows if row["pid"] in tree]
if offered:
    print("FAIL: Smart Scan offers the program's own processes:", offered)
    sys.exit(1)
PY

# A termination of the web process planned from the list anyway: refused, and it lives on.
web_pid=$(python3 -c '
import sys
for item in sys.argv[1].split():
    pid, comm = item.split(":", 1)
    if comm.startswith("WebKitWebProces"):
        print(pid)
        break' "$tree")
# Listed, planned and run in one go, so that the page's own refreshes do not replace the
# snapshot in between; a snapshot replaced anyway is planned again.
attempt() {
  local body
  body="js const ipc = window.__TIDORA_IPC__; const fail = (e) => ({error: typeof e === 'string' ? e : JSON.stringify(e)});
    try {
      const list = await ipc.invoke('list_all_processes', {});
      const row = list.value.find((r) => r.pid === $web_pid);
      if (!row) return {error: 'not listed'};
      const prepared = await ipc.invoke('prepare_operation', {request: {type: 'process', snapshot_id: list.snapshot_id,
        process_keys: [row.selection_key], mode: 'force'}});
      return {prepared, result: await ipc.invoke('execute_operation', {operationId: prepared.operation_id})};
    } catch (e) { return fail(e); }"
  ask "${body//$'\n'/ }"
}
for _ in 1 2 3 4 5; do
  outcome=$(attempt)
  case "$outcome" in *snapshot_stale*) sleep 1 ;; *) break ;; esac
done
echo "a termination of the web process planned anyway: ${outcome:0:600}"
# Refused as a whitelisted process is, before anything is signalled.
[ "$(field "$outcome" "'whitelisted_process_cannot_terminate' in j['value'].get('error', '')")" = True ] ||
  fail "the termination was not refused: ${outcome:0:600}"
sleep 1
kill -0 "$web_pid" 2>/dev/null || fail "the web process $web_pid has gone"
answer=$(ask "js return document.getElementById('root').childElementCount")
[ "$(field "$answer" "j['value'] > 0")" = True ] || fail "the page no longer renders: $answer"

echo exit >&"$driver_in"
wait "$driver_pid" 2>/dev/null || true
echo "desktop_own_processes: all checks passed"

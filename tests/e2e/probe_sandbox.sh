#!/usr/bin/env bash
# The self-check as the desktop program runs it: no display, a home of its own. It must exit 0,
# print the JSON report with its keys in order and then the summary, and touch nothing but
# <HOME>/Documents.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program probe tidora-probe-sandbox
new_work
home="$work/home"
mkdir -p "$home/.npm/a" "$home/.npm/b" "$work/tmp"

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$work/tmp" "$probe" --verbose --probe-sandbox \
  >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 0 ] || fail "exited $status: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "wrote to stderr: $(cat "$work/err")"
[ -d "$home/Documents" ] || fail "did not create $home/Documents"
[ -z "$(find "$home" -mindepth 1 -not -path "$home/.npm*" -not -path "$home/Documents")" ] ||
  fail "left more than Documents behind: $(find "$home" -mindepth 1)"

# Not the switch: the driver refuses to run the self-check.
HOME="$home" "$probe" --probe-sandbox=yes >/dev/null 2>&1
[ $? -eq 2 ] || fail "--probe-sandbox=yes ran the self-check"

python3 - "$work/out" "$home" <<'PY' || failures=$((failures + 1))
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
home = sys.argv[2]
report, end = json.JSONDecoder(object_pairs_hook=lambda pairs: pairs).raw_decode(text)
def keys(pairs): return [k for k, _ in pairs]
top = dict(report)
problems = []
if keys(report) != ["flavor", "home_env", "real_home", "home_is_container", "findings", "processes", "health_readable"]:
    problems.append(f"top-level keys {keys(report)}")
processes = dict(top["processes"])
if keys(top["processes"]) != ["procfs_count", "sysctl_count", "sysctl_error", "can_signal_self", "snapshot_count",
                              "top_by_memory", "with_exe_path", "exe_samples", "bookmark_supported",
                              "bookmark_path", "bookmark_error"]:
    problems.append(f"process keys {keys(top['processes'])}")
for f in top["findings"]:
    if keys(f) != ["key", "label", "path", "status", "entries", "gates"]:
        problems.append(f"finding keys {keys(f)}")
if top["flavor"] != "developer_id" or top["home_env"] != home:
    problems.append(f"flavor/home {top['flavor']} {top['home_env']}")
if processes["procfs_count"] < 1 or processes["snapshot_count"] < 1 or not processes["can_signal_self"]:
    problems.append(f"processes not visible: {processes}")
if not processes["bookmark_supported"] or processes["bookmark_path"] != home + "/Documents":
    problems.append(f"bookmark check: {processes['bookmark_supported']} {processes['bookmark_error']}")
rest = text[end:]
lines = rest.split("\n")
if not rest.startswith("\n\n结论：") or not lines[3].startswith("进程可见性：procfs=") or not rest.endswith("\n"):
    problems.append(f"summary: {rest!r}")
if "系统健康读数可信：" not in rest:
    problems.append("no health line")
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY

[ "$failures" -eq 0 ] || exit 1
echo "ok"

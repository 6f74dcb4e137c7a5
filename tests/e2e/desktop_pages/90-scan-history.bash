# Smart Scan and History. The welcome screen until Start; the health card's figures against the
# system's own readings; the menu-bar icon's Scan Now and One-Click Optimize; the optimise button
# on a zombie of the test's own, through the protected question, up to the confirmation and never
# further (the machine's other processes are not the test's); History against the store's rows,
# among them a cache clean that tidora-cli records beside the running program.

# A size no other flow cleans, so the command line's row can be told apart.
scan_history_cleaned=$((5 * 512 * 1024))

# scan_history_cli_clean: tidora-cli cleans a DerivedData folder of the test's own and records it
# in the store the program reads. It runs once the other flows are done with their own
# DerivedData, which the same clean would take along.
scan_history_cli_clean() {
  local derived=$HOME/Library/Developer/Xcode/DerivedData
  [ ! -e "$derived" ] || fail "a DerivedData folder is left from an earlier flow"
  mkdir -p "$derived/Fixture-abc/Build"
  head -c "$scan_history_cleaned" /dev/zero >"$derived/Fixture-abc/Build/big.o"
  # A root-owned folder would be removed through the administrator prompt.
  if [ "$(id -u)" -eq 0 ]; then chown -R 65534:65534 "$derived"; fi
  SHELL=$fakes/login-shell "$bin/tidora-cli" --xcode >"$work/cli-clean.log" 2>&1 ||
    fail "tidora-cli --xcode: $(cat "$work/cli-clean.log")"
  [ ! -e "$derived" ] || fail "tidora-cli --xcode left its fixture"
}

# tray_choose LABEL: chooses an entry of the menu-bar menu through the menu that the indicator
# exports on the test's own session bus, as a click in the menu does.
tray_choose() {
  local name node="" layout id
  for name in $(gdbus call --session --timeout 20 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    node=$(gdbus introspect --session --dest "$name" --object-path /org/ayatana/NotificationItem 2>/dev/null |
             sed -n 's/^ *node \([A-Za-z0-9_]*\) {.*/\1/p' | head -n 1) || true
    [ -n "$node" ] && break
  done
  [ -n "$node" ] || fail "the menu-bar menu is not on the session bus"
  layout=$(gdbus call --session --timeout 20 --dest "$name" --object-path "/org/ayatana/NotificationItem/$node/Menu" \
             --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
  id=$(python3 -c 'import re,sys; m=re.search(r"\((\d+), \{[^}]*'"'"'label'"'"': <'"'"'"+re.escape(sys.argv[2])+"'"'"'>", sys.argv[1]); print(m.group(1) if m else "")' "$layout" "$1")
  [ -n "$id" ] || fail "no entry \"$1\" in the menu-bar menu: $layout"
  gdbus call --session --timeout 20 --dest "$name" --object-path "/org/ayatana/NotificationItem/$node/Menu" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
}

# scanned_at: the time of the scan Smart Scan shows (0 before the first).
scanned_at() {
  page_js "return Number(document.querySelector('.page-scan').dataset.scannedAt || 0);"
}

# wait_rescan AFTER: waits until Smart Scan shows a scan newer than AFTER and is no longer scanning.
wait_rescan() {
  wait_until "Smart Scan shows a scan newer than $1" \
    "const page = document.querySelector('.page-scan');
     return Number(page.dataset.scannedAt || 0) > Number(args[0]) && !page.querySelector('.scan-rescan').disabled;" "$1"
}

# The figures of the health card, held against /proc/meminfo and the file system of "/".
check_health_card() {
  local card
  card=$(page_js "return {
      status: document.querySelector('.health-status').textContent,
      figures: [...document.querySelectorAll('.health-ring-figure')].map((e) => e.textContent)};")
  python3 - "$card" <<'PY' || fail "the health card does not match the system: $card"
import json, os, re, sys
card = json.loads(sys.argv[1])
assert card["status"] in ("Normal", "Needs attention", "Under pressure"), card["status"]
cpu, memory, disk = card["figures"]
assert re.fullmatch(r"\d+\.\d%", cpu) and 0 <= float(cpu[:-1]) <= 100, cpu
info = {line.split(":")[0]: int(line.split()[1]) for line in open("/proc/meminfo")}
total_mb = info["MemTotal"] / 1024
shown = lambda mb: f"{mb / 1024:.1f}GB" if mb >= 1024 else f"{round(mb)}MB"
as_mb = lambda text: float(text[:-2]) * (1024 if text.endswith("GB") else 1)
used, total = memory.split(" / ")
assert total == shown(total_mb), (memory, total_mb)
# Other programs come and go while the test runs: within a tenth of the memory.
assert abs(as_mb(used) - (info["MemTotal"] - info["MemAvailable"]) / 1024) <= total_mb / 10, memory
fs = os.statvfs("/")
gib = 1024 ** 3
disk_total = fs.f_blocks * fs.f_frsize / gib
disk_used = (fs.f_blocks - fs.f_bavail) * fs.f_frsize / gib
m = re.fullmatch(r"(\d+)GB / (\d+)GB", disk)
assert m and abs(int(m[2]) - disk_total) <= 1 and abs(int(m[1]) - disk_used) <= 3, (disk, disk_used, disk_total)
PY
}

# open_dialog: the title of the dialog that is open, or "" when none is.
open_dialog() {
  json_field "$(page_js "return document.querySelector('[role=\"dialog\"] .modal-title')?.textContent ?? '';")" j
}

# cancel_dialog: the dialog's cancel button, then waits until it is gone.
cancel_dialog() {
  click '[role="dialog"] .btn:not(.btn-danger)'
  wait_until "the dialog closes" "return !document.querySelector('[role=\"dialog\"]');"
}

flow_scan-history() {
  local choice before selected zombie reply shown
  choice=$(json_field "$(page_js "return localStorage.getItem('tidora.locale.v1') || 'auto';")" j)
  page_js "localStorage.removeItem('tidora.welcome.seen'); return true;" >/dev/null
  set_language en
  show_page scan

  # Welcome: no scan until Start, which stores the key and scans.
  wait_until "the welcome screen" "return !!document.querySelector('.welcome-start');"
  [ "$(scanned_at)" = 0 ] || fail "Smart Scan scanned behind its welcome screen"
  click ".welcome-start"
  wait_rescan 0
  [ "$(json_field "$(page_js "return localStorage.getItem('tidora.welcome.seen');")" j)" = true ] ||
    fail "Start did not store the welcome key"
  wait_until "the health card shows readings" \
    "return [...document.querySelectorAll('.health-ring-figure')].every((e) => e.textContent !== '—');"
  check_health_card

  # Scan Now, chosen while another page is shown, brings Smart Scan forward and rescans.
  show_page history
  before=$(scanned_at)
  tray_choose "Scan Now"
  wait_until "Scan Now shows Smart Scan" "return document.querySelector('.nav-item.active')?.dataset.page === 'scan';"
  wait_rescan "$before"

  # One-Click Optimize: the same, then the fresh default selection goes to the question; cancelled.
  show_page history
  before=$(scanned_at)
  tray_choose "One-Click Optimize (safe items)"
  wait_until "One-Click Optimize shows Smart Scan" "return document.querySelector('.nav-item.active')?.dataset.page === 'scan';"
  wait_rescan "$before"
  selected=$(page_js "return document.querySelectorAll('.scan-row-check:checked').length;")
  if [ "$selected" -gt 0 ]; then
    wait_until "One-Click Optimize asks about the default selection" "return !!document.querySelector('[role=\"dialog\"]');"
    cancel_dialog
  else
    [ -z "$(open_dialog)" ] || fail "One-Click Optimize asked with nothing selected"
  fi

  # The optimise button on a zombie of the test's own: young, so protected, so asked about first.
  zombie=$(start_zombie scan-zparent)
  before=$(scanned_at)
  click ".scan-rescan"
  wait_rescan "$before"
  wait_until "the zombie $zombie is listed" \
    "return [...document.querySelectorAll('.scan-row-pid')].some((e) => e.textContent === 'PID ' + args[0]);" "$zombie"
  page_js "for (const box of document.querySelectorAll('.scan-row-check:checked')) box.click(); return true;" >/dev/null
  wait_until "nothing is selected" "return document.querySelector('.scan-optimize-button').disabled;"
  page_js "const row = [...document.querySelectorAll('.scan-row')].find((r) =>
      r.querySelector('.scan-row-pid').textContent === 'PID ' + args[0]);
    row.querySelector('.scan-row-check').click(); return true;" "$zombie" >/dev/null
  wait_for_text "Optimize (1)" ".scan-optimize-button"
  click ".scan-optimize-button"
  wait_for_text "$zombie" ".protected-dialog"
  [ "$(open_dialog)" = "Force-terminate protected processes?" ] || fail "the protected question: $(open_dialog)"
  cancel_dialog
  [ "$(page_js "return document.querySelectorAll('.scan-row-check:checked').length;")" = 1 ] ||
    fail "cancelling the question changed the selection"
  click ".scan-optimize-button"
  wait_for_text "$zombie" ".protected-dialog"
  click ".protected-dialog .btn-danger"
  wait_until "the confirmation names one process" \
    "return document.querySelector('.confirm-dialog .confirm-summary')?.textContent === args[0];" \
    "Ready to force-terminate 1 process"
  screenshot "smart-scan-confirm-en-900x600"
  cancel_dialog
  [ -e "/proc/$zombie" ] || fail "the zombie $zombie went although nothing was confirmed"

  screenshot_sizes "smart-scan"

  # History: the store's rows, newest first, each with its amount where the row has one.
  scan_history_cli_clean
  show_page history
  reply=$(invoke get_history '{"limit": 300}')
  wait_until "History shows the store's rows" \
    "const ids = [...document.querySelectorAll('.history-row')].map((r) => Number(r.dataset.id));
     return !document.querySelector('.history-loading') && ids.join() === args[0];" \
    "$(json_field "$reply" "','.join(str(r['id']) for r in j)")"
  shown=$(page_js "return [...document.querySelectorAll('.history-row')].map((r) => ({
      id: Number(r.dataset.id), title: r.querySelector('.history-title').textContent,
      amount: r.querySelector('.history-amount')?.textContent ?? null}));")
  python3 - "$reply" "$shown" "$scan_history_cleaned" <<'PY' || fail "History does not match the store: $shown"
import json, sys
rows, shown, cleaned = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
assert [r["id"] for r in rows] == [s["id"] for s in shown]
def size(n):
    for unit, scale, digits in (("GB", 1024 ** 3, 2), ("MB", 1024 ** 2, 1), ("KB", 1024, 1)):
        if n >= scale:
            return f"{n / scale:.{digits}f} {unit}"
    return f"{n} B"
def amount(r):
    if r["item_count"] > 0:
        if r["operation"] == "uninstall":
            if r["trashed_bytes"] > 0:
                return f"{size(r['trashed_bytes'])} → Trash"
        elif r["reclaimed_bytes"] is not None:
            if r["reclaimed_bytes"] > 0:
                return size(r["reclaimed_bytes"])
        elif r["deleted_bytes"] > 0:
            return f"Deleted {size(r['deleted_bytes'])} (unmeasured)"
    older = r["deleted_bytes"] == 0 and r["trashed_bytes"] == 0 and r["reclaimed_bytes"] is None
    return size(r["freed_bytes"]) if older and r["freed_bytes"] > 0 else None
for r, s in zip(rows, shown):
    assert s["amount"] == amount(r), (r, s)
cli = [s for r, s in zip(rows, shown) if r["operation"] == "cache" and r["deleted_bytes"] == cleaned]
assert len(cli) == 1 and cli[0]["title"] == "1 cache item" and cli[0]["amount"] is not None, cli
PY
  screenshot_sizes "history-rows"

  set_language zh-CN
  wait_rescan 0
  screenshot_sizes "smart-scan"
  show_page history
  wait_until "History shows its rows in Chinese" \
    "return !document.querySelector('.history-loading') && document.querySelectorAll('.history-row').length > 0;"
  screenshot_sizes "history-rows"
  set_language "$choice"
}

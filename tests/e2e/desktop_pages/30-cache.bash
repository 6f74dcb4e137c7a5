# The Cache page: a DerivedData folder of known size is listed with its size and cleaned through
# the confirmation; the page shows the deleted amount, the folder and its staged copy are gone,
# and the history holds the row. Then the fake docker answers as a running daemon for a while:
# the Docker panel shows its figures and tabs and prepares a prune (cancelled, nothing removed).

cache_derived=""
cache_derived_bytes=1572864

prepare_cache() {
  cache_derived=$HOME/Library/Developer/Xcode/DerivedData
  mkdir -p "$cache_derived/Tidora-Fixture/Build"
  head -c "$cache_derived_bytes" /dev/zero >"$cache_derived/Tidora-Fixture/Build/big.o"
  # Build products belong to an ordinary user; a root-owned folder goes through the
  # administrator path instead.
  if [ "$(id -u)" -eq 0 ]; then chown -R 65534:65534 "$cache_derived"; fi
}

# cache_staged_copies: the staged copies of a clean-up left in the test's temporary folder.
cache_staged_copies() { find "$TMPDIR" -maxdepth 1 -name 'tidora-trash-*' | wc -l; }
cache_no_staged_copy() { [ "$(cache_staged_copies)" -eq 0 ]; }
cache_derived_gone() { [ ! -e "$cache_derived" ]; }
cache_scan_idle() {
  wait_until "the cache scan ends" \
    "const page = document.querySelector('.page-cache');
     return !!page.querySelector('.cache-head') && !page.querySelector('.scan-progress');"
}

# cache_docker_running: the fake docker answers as a daemon with two images, two containers,
# two volumes and a build cache, until cache_docker_stopped.
cache_docker_running() {
  local fake=$TIDORA_FAKE_DOCKER_DIR a b
  a=$(printf 'a%.0s' $(seq 64))
  b=$(printf 'b%.0s' $(seq 64))
  mkdir -p "$fake/state"
  echo "24.0.7" >"$fake/answers/info.out"
  printf '%s\n' "sha256:$a|<none>|<none>|15.3MB|2024-01-01 00:00:00 +0000 UTC|<none>" \
    "sha256:$b|example/web|latest|120MB|2024-02-01 00:00:00 +0000 UTC|sha256:$b" >"$fake/state/images"
  printf '%s\n' "c1c1c1c1c1c1c1c1|web-1|example/web:latest|Up 2 hours|running|0B (virtual 120MB)|2024-02-02 00:00:00 +0000 UTC" \
    "d2d2d2d2d2d2d2d2|old-job|example/web:latest|Exited (0) 3 days ago|exited|5MB (virtual 125MB)|2024-01-02 00:00:00 +0000 UTC" \
    >"$fake/state/containers"
  printf '%s\n' "pgdata|local" "scratch|local" >"$fake/state/volumes"
  printf '%s\n' "example/web:latest" "example/web:latest" >"$fake/answers/ps {{.Image}}.out"
  printf '%s\n' "pgdata" "" >"$fake/answers/ps {{.Mounts}}.out"
  printf '%s\n' "Reclaimable: 1GB" "Total: 2GB" >"$fake/answers/builder du.out"
}

cache_docker_stopped() {
  local fake=$TIDORA_FAKE_DOCKER_DIR
  rm -rf "$fake/state"
  rm -f "$fake/answers/info.out" "$fake/answers/ps {{.Image}}.out" "$fake/answers/ps {{.Mounts}}.out" \
    "$fake/answers/builder du.out"
}

# cache_docker_refresh STATE: the panel reads the inventory again and shows "running" or "stopped".
cache_docker_refresh() {
  click '.docker-refresh'
  wait_until "the Docker panel shows the daemon $1" \
    "const panel = document.querySelector('.docker-panel');
     return panel.dataset.daemon === args[0] && !panel.querySelector('.docker-loading');" "$1"
}

flow_cache() {
  local switched="" row expected figures
  # The checks read the English texts; the frame's flow took the pictures of both languages.
  if [ "$(page_language)" != en ]; then
    switched=$(json_field "$(page_js "return localStorage.getItem('tidora.locale.v1');")" "j or 'auto'")
    set_language en
  fi
  show_page cache
  cache_scan_idle

  # The fixture is listed with its size; only it is selected (other flows' fixtures stay).
  wait_for_text "1.5 MB" '.cache-item[data-item="xcode-derived-data"] .cache-item-size'
  wait_for_text "Xcode DerivedData" '.cache-item[data-item="xcode-derived-data"]'
  wait_for_text "Docker is not running or not installed" '.docker-panel'
  for row in $(json_field "$(page_js "return [...document.querySelectorAll('.cache-item')]
      .filter((r) => r.querySelector('input').checked !== (r.dataset.item === 'xcode-derived-data'))
      .map((r) => r.dataset.item);")" "' '.join(j)"); do
    click ".cache-item[data-item=\"$row\"] input"
  done
  wait_for_text "Clean 1.5 MB (1)" '.cache-clean'

  # Clean → confirm → the result, without waiting on a notification service (there is none).
  click '.cache-clean'
  wait_for_text "Ready to clean 1 cache item," '[role="dialog"]'
  click '[role="dialog"] .btn-danger'
  wait_until "the clean-up result is shown" "return !!document.querySelector('.cache-released') && !document.querySelector('.cache-cleaning');"
  wait_for "the DerivedData fixture is gone" cache_derived_gone
  local saved=$wait_seconds
  wait_seconds=10
  wait_for "no staged copy is left in the temporary folder ($(cache_staged_copies) found)" cache_no_staged_copy
  wait_seconds=$saved

  # The history row holds the same amounts the page shows.
  row=$(invoke get_history '{"limit": 5}')
  expected=$(python3 -c '
import json, sys
rows = [r for r in json.loads(sys.argv[1]) if r["operation"] == "cache"]
if len(rows) != 1: sys.exit("cache rows in the history: %d" % len(rows))
r = rows[0]
def size(n):
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if n >= scale: return "%.*f %s" % (2 if unit == "GB" else 1, n / scale, unit)
    return "%d B" % n
if (r["deleted_bytes"], r["ok_count"], r["fail_count"], r["success"]) != (int(sys.argv[2]), 1, 0, True):
    sys.exit("history row: %s" % r)
if r["reclaimed_bytes"] is None:
    print("Deleted (space freed unmeasured)|" + size(r["deleted_bytes"]) + "|Cleanup complete — deleted " + size(r["deleted_bytes"]))
else:
    print("Freed|" + size(r["reclaimed_bytes"]) + "|Cleanup complete — freed " + size(r["reclaimed_bytes"]))
' "$row" "$cache_derived_bytes") || fail "the history after the clean-up: $row"
  wait_for_text "${expected%%|*}" '.cache-released .cache-figure-label'
  figures=${expected#*|}
  wait_for_text "${figures%%|*}" '.cache-released .cache-figure-value'
  wait_for_text "${figures#*|}" '.cache-result-line'
  wait_for_text "1 succeeded, 0 failed" '.cache-released .cache-figure-note'
  cache_scan_idle
  wait_until "the rescan no longer lists the fixture" \
    "return !document.querySelector('.cache-item[data-item=\"xcode-derived-data\"]');"
  screenshot_sizes cache-result

  # The Docker panel with a running daemon (the fake only pretends; nothing is removed).
  cache_docker_running
  cache_docker_refresh running
  wait_for_text "Using docker CLI" '.docker-panel'
  [ "$(json_field "$(page_js "return [...document.querySelectorAll('.docker-figure')].map((f) => f.textContent);")" "'|'.join(j)")" = \
    "Reclaimable973.0 MB|Images21 dangling|Containers21 stopped|Volumes21 unused|Build cache1.86 GB" ] ||
    fail "the Docker figures: $(page_js "return [...document.querySelectorAll('.docker-figure')].map((f) => f.textContent);")"
  wait_for_text "<Dangling>" '.docker-row[data-kind="image"]'
  click '.docker-tab[data-tab="containers"]'
  wait_for_text "web-1" '.docker-row[data-kind="container"]'
  [ "$(json_field "$(page_js "return document.querySelector('.docker-row[data-kind=\"container\"] .docker-delete').getAttribute('aria-label');")" j)" = \
    "Stop and remove container" ] || fail "a running container's delete hint"
  click '.docker-tab[data-tab="volumes"]'
  wait_until "an in-use volume cannot be deleted" \
    "const row = document.querySelector('.docker-row[data-kind=\"volume\"]');
     return !!row && row.textContent.includes('pgdata') && row.querySelector('.docker-delete').disabled;"
  click '.docker-tab[data-tab="images"]'
  page_js "document.querySelector('.docker-panel').scrollIntoView(); return true;" >/dev/null
  screenshot_sizes cache-docker
  click '.docker-prune'
  wait_for_text "Ready to clean" '[role="dialog"]'
  wait_for_text "Removes every dangling image" '[role="dialog"] .confirm-notice'
  wait_for_text "This action cannot be undone" '[role="dialog"] .confirm-irreversible'
  screenshot cache-docker-prune-en-900x600
  click '[role="dialog"] .btn:not(.btn-danger)'
  wait_until "the prune dialog closes" "return !document.querySelector('[role=\"dialog\"]');"
  if grep -q '^system prune' "$TIDORA_FAKE_DOCKER_DIR/calls.log"; then fail "a cancelled prune ran"; fi

  cache_docker_stopped
  cache_docker_refresh stopped
  if [ -n "$switched" ]; then set_language "$switched"; fi
}

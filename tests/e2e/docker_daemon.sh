#!/usr/bin/env bash
# Docker against a real daemon that this script starts for itself, as a user's machine runs it:
# the inventory's lists and figures against docker's own (images, dangling images, containers,
# volumes in use, disk usage, build cache), removing images by tag and by id, a daemon that stops
# answering (SIGSTOP) during the cache scans and an operation, and the Docker panel of the real
# window once it pruned.
#
# The daemon (docker.io, from scripts/install-deps) uses vfs storage, no bridge, no iptables,
# and keeps its socket, data, exec root and pidfile in the work folder. It runs in a mount and
# pid namespace of the script's own, with /etc/docker covered by a folder of ours (the daemon
# writes its key there), so that its mounts, its containers and that file stay in the namespace
# and nothing it started outlives the script. Images are imported from a busybox-static root file
# system and built on it: no registry is needed. Needs root; skipped otherwise, and where the
# daemon cannot start.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
checks=$src/tests/e2e/docker_daemon.py

# --- In the window (third stage, on the virtual display) ---

window_stage() {
  work=$1
  # shellcheck source=tests/e2e/desktop_pages/lib.bash
  source "$src/tests/e2e/desktop_pages/lib.bash"
  shots=$bin/docker-daemon
  mkdir -p "$shots"
  start_program
  show_page cache
  wait_until "the Docker panel reads the running daemon" \
    "const panel = document.querySelector('.docker-panel');
     return panel.dataset.daemon === 'running' && !panel.querySelector('.docker-loading');"
  wait_until "the prune is offered" "return !document.querySelector('.docker-prune').disabled;"
  click '.docker-prune'
  wait_for_text "Ready to clean" '[role="dialog"]'
  click '[role="dialog"] .btn-danger'
  wait_until "the prune's outcome is shown and the inventory read again" \
    "const panel = document.querySelector('.docker-panel');
     return !!panel.querySelector('.docker-info') && !panel.querySelector('.docker-loading');"
  page_js "document.querySelector('.docker-panel').scrollIntoView(); return true;" >/dev/null
  screenshot docker-after-prune-en-900x600
  page_js "const panel = document.querySelector('.docker-panel');
    return {info: panel.querySelector('.docker-info').textContent,
            figures: [...panel.querySelectorAll('.docker-figure')].map((f) => f.textContent),
            prune_disabled: panel.querySelector('.docker-prune').disabled};" >"$work/panel.json"
  stop_program
}

if [ "${1:-}" = --window ]; then
  window_stage "$2"
  exit 0
fi

# --- Outside: root, the programs, then the namespaces ---

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a Docker daemon of the test's own needs root"
    exit "$skip_status"
  fi
  for program in /usr/sbin/dockerd /usr/bin/docker /bin/busybox; do
    [ -x "$program" ] || { echo "FAIL: no $program (scripts/install-deps installs docker.io and busybox-static)"; exit 1; }
  done
fi
enter_private_namespaces "$@"
if [ "$private_ns" -ne 1 ]; then
  skip "the daemon needs a mount and pid namespace of the test's own"
  finish docker_daemon
fi

# --- Inside the namespaces: the daemon ---

need_program cli tidora-cli
need_program ipc tidora-ipc
need_program driver desktop_driver
own_home
mkdir -p "$work/bin"
# The Debian client, never one under /usr/local.
ln -s /usr/bin/docker "$work/bin/docker"
export PATH=$work/bin:/usr/bin:/bin
d=$work/daemon
mkdir -p "$d/etc" "$d/data" "$d/exec"
echo '{}' >"$d/daemon.json"
[ -d /etc/docker ] || { skip "no /etc/docker to cover (the docker.io package makes it)"; finish docker_daemon; }
mount --bind "$d/etc" /etc/docker
export DOCKER_HOST=unix://$d/docker.sock

dockerd_pid=""
stop_daemon() {
  [ -n "$dockerd_pid" ] || return 0
  kill -CONT "$dockerd_pid" 2>/dev/null
  kill -TERM "$dockerd_pid" 2>/dev/null
  for _ in $(seq 1 80); do
    kill -0 "$dockerd_pid" 2>/dev/null || return 0
    sleep 0.25
  done
  kill -KILL "$dockerd_pid" 2>/dev/null
}
trap stop_daemon EXIT

# containerd and runc live in the system folders.
PATH=/usr/sbin:/usr/bin:/sbin:/bin dockerd --config-file "$d/daemon.json" --data-root "$d/data" \
  --exec-root "$d/exec" --pidfile "$d/dockerd.pid" -H "unix://$d/docker.sock" --storage-driver vfs \
  --iptables=false --ip6tables=false --bridge=none --ip-forward=false --ip-masq=false \
  --userland-proxy=false >"$d/dockerd.log" 2>&1 &
dockerd_pid=$!
up=""
for _ in $(seq 1 240); do
  kill -0 "$dockerd_pid" 2>/dev/null || break
  if docker info --format '{{.ServerVersion}}' >/dev/null 2>&1; then up=1; break; fi
  sleep 0.25
done
if [ -z "$up" ]; then
  skip "dockerd did not start here: $(tail -n 3 "$d/dockerd.log" | tr '\n' ' ')"
  finish docker_daemon
fi
echo "note: $(date +%T) the daemon is up"

# --- The fixture ---

# setup WHAT COMMAND...: a step of the fixture; the script ends when one fails.
setup() {
  local what=$1
  shift
  "$@" >"$work/setup.log" 2>&1 || { echo "FAIL: $what: $(tail -n 5 "$work/setup.log")"; exit 1; }
}

rootfs=$work/rootfs
mkdir -p "$rootfs/bin"
cp /bin/busybox "$rootfs/bin/busybox"
for tool in sh sleep true dd echo cat; do ln -s busybox "$rootfs/bin/$tool"; done
setup "tar of the root file system" tar -C "$rootfs" -cf "$work/base.tar" .
setup "docker import" docker import "$work/base.tar" tidora-base:1
setup "a second tag" docker tag tidora-base:1 tidora-base:extra
# The first container, which exits having written 10 kB, shows whether containers can run here
# at all (they need the kernel's namespaces and cgroups); builds run containers too.
if ! docker run --network none --name exited-job -v cachevol:/c tidora-base:1 \
  dd if=/dev/zero of=/written bs=1000 count=10 >"$work/setup.log" 2>&1; then
  skip "the daemon cannot run a container here: $(tail -n 2 "$work/setup.log" | tr '\n' ' ')"
  finish docker_daemon
fi

# Three builds of myapp:v1 that share their first step: the first two end dangling, and the
# shared step stays as an intermediate image under the third.
mkdir -p "$work/app"
for kb in 40 50 60; do
  printf 'FROM tidora-base:1\nRUN echo shared >/shared\nRUN dd if=/dev/urandom of=/own bs=1000 count=%s\n' "$kb" \
    >"$work/app/Dockerfile"
  setup "build of myapp:v1 ($kb kB)" env DOCKER_BUILDKIT=0 docker build --network none -q -t myapp:v1 "$work/app"
done
# BuildKit leaves a build cache (Debian's client has no `builder du`).
mkdir -p "$work/kit"
head -c 30000 /dev/urandom >"$work/kit/blob"
printf 'FROM tidora-base:1\nCOPY blob /blob\n' >"$work/kit/Dockerfile"
setup "BuildKit build" env DOCKER_BUILDKIT=1 docker build --network none -q -t kitapp:1 "$work/kit"

# Running, exited and created containers; named, long-named and anonymous volumes.
setup "running container" docker run -d --network none --name runner -v project_postgres_data:/data -v /anon \
  myapp:v1 sleep 100000
setup "created container" docker create --network none --name created-one tidora-base:1 true
setup "unused volume" docker volume create lonely
setup "unused long-named volume" docker volume create unused_volume_with_a_long_name

# The cache scan's other items: a DerivedData folder of an ordinary user.
derived=$HOME/Library/Developer/Xcode/DerivedData
mkdir -p "$derived/App-abc/Build"
head -c 1572864 /dev/zero >"$derived/App-abc/Build/big.o"
as_ordinary_user "$derived"

# --- The checks ---

export WORK=$work TIDORA_IPC=$ipc TIDORA_CLI=$cli TIDORA_TOOLS=$work/bin DOCKERD_PID=$dockerd_pid
# python_phase PHASE: one phase of docker_daemon.py, bounded so that a hang fails rather than waits.
python_phase() {
  local status=0
  timeout 300 python3 "$checks" "$1" || status=$?
  kill -CONT "$dockerd_pid" 2>/dev/null
  [ "$status" -eq 0 ] || fail "the $1 checks (status $status)"
}
echo "note: $(date +%T) the daemon and its fixture are ready"
python_phase before
echo "note: $(date +%T) the lists, figures and removals are checked; the daemon pauses"
python_phase paused
echo "note: $(date +%T) the paused daemon is checked; the window prunes"

# The window prunes; docker's report of what it freed is what the panel showed as reclaimable.
reclaimable=$(cat "$work/reclaimable" 2>/dev/null || echo -1)
if command -v xvfb-run >/dev/null; then
  status=0
  (
    desktop_session_home
    export HOME=$work/home
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- python3 -c "$reaper_py" bash "$0" --window "$work"
  ) || status=$?
  [ "$status" -eq 0 ] || fail "the window (status $status)"
  python3 - "$work/panel.json" "$reclaimable" "$(docker images -q --filter dangling=true | wc -l)" <<'EOF' || fail "the panel after the prune"
import json, re, sys
panel = json.load(open(sys.argv[1]))
reclaimable, dangling = int(sys.argv[2]), int(sys.argv[3])
problems = []
m = re.search(r"Total reclaimed space: ([0-9.]+)([kMG]?B)", panel["info"])
if not m:
    problems.append(f"no reclaimed space in {panel['info']!r}")
else:
    freed = float(m.group(1)) * {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}[m.group(2)]
    # docker prints four digits; the estimate is read from texts of four digits too.
    if abs(freed - reclaimable) > max(0.01 * freed, 16):
        problems.append(f"the panel showed {reclaimable} bytes reclaimable, the prune freed {freed:.0f}")
figures = panel["figures"]
if figures[0] != "Reclaimable0 B":
    problems.append(f"reclaimable after the prune: {figures[0]}")
if not re.fullmatch(rf"Images\d+{dangling} dangling", figures[1]):
    problems.append(f"images after the prune: {figures[1]} (docker: {dangling} dangling)")
if not panel["prune_disabled"]:
    problems.append("the prune is still offered")
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
EOF
else
  skip "no xvfb-run: the panel in the window is not checked"
  docker system prune -f --volumes >/dev/null
fi
python_phase after

finish docker_daemon

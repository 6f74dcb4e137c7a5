#!/usr/bin/env bash
# Only what is a Linux application's own is moved and signalled, in a home as users have them:
# an interpreter first on PATH (conda, nvm), a link in ~/.local/bin into a project, entries whose
# Exec names a folder, a data file or a program in one of the user's own folders; a terminal
# launched from the desktop with a program running inside it; a program with a child and a bare
# AppImage ended by force; links that lead back into the applications folder.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
need_program ipc tidora-ipc
own_process_list "$@"
own_pids=()
before_cleanup() {
  local pid
  for pid in "${own_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
}

home="$work/home"
apps="$home/.local/share/applications"
mkdir -p "$work/tmp" "$work/tools" "$work/sysdata/applications" "$work/inner"
# shellcheck source=tests/e2e/linux_apps_fixture.bash
. "$src/tests/e2e/linux_apps_fixture.bash"
sleeper="$(command -v sleep)"
# The home's own python3 (conda's, first on PATH) is no Python: the checks run the system's.
python="$(command -v python3)"

# An interpreter first on PATH, as conda and nvm put theirs, and the projects they run.
mkdir -p "$home/miniconda3/bin" "$home/.nvm/versions/node/v20.11.0/bin" "$home/projects/notes" "$home/projects/chat"
cp "$sleeper" "$home/miniconda3/bin/python3.11"
ln -s python3.11 "$home/miniconda3/bin/python3"
cp "$sleeper" "$home/.nvm/versions/node/v20.11.0/bin/node"
echo 'print("notes")' >"$home/projects/notes/main.py"
echo 'console.log("chat")' >"$home/projects/chat/index.js"
write_entry "$apps/org.example.Notes.desktop" Notes "python3 ~/projects/notes/main.py"
write_entry "$apps/org.example.Chat.desktop" Chat "node $home/projects/chat/index.js"
mkdir -p "$home/.config/org.example.Notes"
echo 'theme=dark' >"$home/.config/org.example.Notes/notes.conf"

# A script of a project, linked into ~/.local/bin.
mkdir -p "$home/src/tool" "$home/.local/bin"
printf '#!/bin/sh\nexec sleep 600\n' >"$home/src/tool/run.sh"
chmod 755 "$home/src/tool/run.sh"
ln -s "$home/src/tool/run.sh" "$home/.local/bin/tool"
write_entry "$apps/org.example.Tool.desktop" Tool "tool"

# Entries whose Exec names what is no program of theirs: folders, a data file, and programs in
# the user's own folders (one moved elsewhere by user-dirs.dirs).
mkdir -p "$home/Documents" "$home/Downloads" "$home/Dokumente" "$home/.config"
echo 'chapter one' >"$home/Documents/thesis.txt"
chmod 644 "$home/Documents/thesis.txt"
printf '#!/bin/sh\nexit 0\n' >"$home/Downloads/installer.run"
printf '#!/bin/sh\nexit 0\n' >"$home/Dokumente/build.sh"
chmod 755 "$home/Downloads/installer.run" "$home/Dokumente/build.sh"
echo 'XDG_DOCUMENTS_DIR="$HOME/Dokumente"' >"$home/.config/user-dirs.dirs"
printf '#!/bin/sh\nexit 0\n' >"$home/.local/bin/helper"
chmod 755 "$home/.local/bin/helper"
write_entry "$apps/docs.desktop" Docs "~/Documents"
write_entry "$apps/scripts.desktop" Scripts "~/.local/bin/"
write_entry "$apps/thesis.desktop" Thesis "~/Documents/thesis.txt %f"
write_entry "$apps/installer.desktop" Installer "~/Downloads/installer.run"
write_entry "$apps/build.desktop" Build "$home/Dokumente/build.sh"

# The user's own: a program in ~/.local/bin (after an environment assignment) and a bare AppImage.
cp "$sleeper" "$home/.local/bin/mytool"
write_entry "$apps/org.example.MyTool.desktop" MyTool "LANG=C mytool --start %U"
mkdir -p "$home/.config/org.example.MyTool"
echo 'x=1' >"$home/.config/org.example.MyTool/settings"
write_appimage "$home/Applications/Sketch-3.0-x86_64.AppImage"
write_appimage "$home/Applications/Paint-1.0-x86_64.AppImage"

# A terminal: its program (a shell of its own) starts the program the user runs in it.
mkdir -p "$home/.local/lib/myterm"
cp "$(command -v bash)" "$home/.local/lib/myterm/myterm-server"
write_entry "$apps/org.example.Term.desktop" Term "$home/.local/lib/myterm/myterm-server"
# A program of the user's with a child of its own, and the one inside the terminal.
cp "$(command -v bash)" "$home/.local/bin/worker"
write_entry "$apps/org.example.Worker.desktop" Worker "worker"
cp "$sleeper" "$work/inner/sleep"
cp "$sleeper" "$work/bystander"

# runs PID PROGRAM: waits until PID runs PROGRAM.
runs() {
  for _ in $(seq 1 100); do
    [ "$(readlink "/proc/$1/exe")" = "$(readlink -f "$2")" ] && return
    sleep 0.05
  done
}
# start VAR PROGRAM ARGS...: runs PROGRAM in the background, its pid in VAR.
start() {
  local var=$1
  shift
  "$@" </dev/null >/dev/null 2>&1 &
  own_pids+=("$!")
  printf -v "$var" '%s' "$!"
  runs "$!" "$1"
}
# launch VAR ENTRY PROGRAM ARGS...: as the desktop launches an entry: the launched process's
# environment names the entry and its own pid, and whatever it starts inherits both.
launch() {
  local var=$1 entry=$2
  shift 2
  GIO_LAUNCHED_DESKTOP_FILE="$entry" bash -c 'export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec "$@"' _ "$@" \
    </dev/null >/dev/null 2>&1 &
  own_pids+=("$!")
  printf -v "$var" '%s' "$!"
  runs "$!" "$1"
}
# child_of PID: the first child of PID, once it has one.
child_of() {
  local kid=""
  for _ in $(seq 1 100); do
    kid="$(cut -d' ' -f1 "/proc/$1/task/$1/children" 2>/dev/null)"
    [ -n "$kid" ] && [ "$(readlink "/proc/$kid/exe")" != "$(readlink "/proc/$1/exe")" ] && break
    sleep 0.05
  done
  echo "$kid"
}

# Notes launched from the desktop (its interpreter runs it); an unrelated notebook server on the
# same interpreter; a bystander of the user's.
launch notes_pid "$apps/org.example.Notes.desktop" "$home/miniconda3/bin/python3.11" 600
start notebook_pid "$home/miniconda3/bin/python3.11" 600
start bystander_pid "$work/bystander" 600
# The terminal, launched, with the user's program running inside it.
launch term_pid "$apps/org.example.Term.desktop" "$home/.local/lib/myterm/myterm-server" -c "$work/inner/sleep 600 & wait"
inner_pid="$(child_of "$term_pid")"
own_pids+=("$inner_pid")
# Worker (not launched from the desktop) with a child, and a bare AppImage.
start worker_pid "$home/.local/bin/worker" -c "$work/inner/sleep 601 & wait"
worker_child="$(child_of "$worker_pid")"
own_pids+=("$worker_child")
start paint_pid "$home/Applications/Paint-1.0-x86_64.AppImage" 600
disown -a

env HOME="$home" TMPDIR="$work/tmp" PATH="$home/miniconda3/bin:$home/.nvm/versions/node/v20.11.0/bin:$home/.local/bin:/usr/bin:/bin" \
  XDG_DATA_DIRS="$work/sysdata" XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= LANGUAGE= LC_ALL= LANG=C.UTF-8 \
  "$python" - "$ipc" "$work/tools" "$home" "$notes_pid" "$notebook_pid" "$bystander_pid" "$term_pid" "$inner_pid" \
  "$worker_pid" "$worker_child" "$paint_pid" <<'PY'
import os, sys, time, urllib.parse

from e2e_checks import IpcDriver, alive, check, failures

ipc, tools, home = sys.argv[1:4]
notes, notebook, bystander, term, inner, worker, worker_child, paint = map(int, sys.argv[4:12])
apps_dir = os.path.join(home, ".local/share/applications")
driver = IpcDriver([ipc, "--tools", tools])

def ok(cmd, args=None):
    reply = driver.call(cmd, args)
    check("ok" in reply, f"{cmd}: not ok: {reply}")
    return reply.get("ok")

def wait_until(what, seconds=15):
    deadline = time.time() + seconds
    while not what() and time.time() < deadline:
        time.sleep(0.1)
    return what()

def entry(name):
    return os.path.join(apps_dir, name)

def execute(request):
    prepared = ok("prepare_operation", {"request": request})
    return driver.call("execute_operation", {"operationId": (prepared or {}).get("operation_id")})

# Running: Notes is its launched process alone, never the notebook on the same interpreter; the
# terminal is the launched process with the program inside it as its child.
running = {a["bundle_path"]: a for a in ok("list_applications")["value"]}
notes_app = running.get(entry("org.example.Notes.desktop"))
check(notes_app is not None and notes_app["all_pids"] == [notes], f"Notes running {notes_app and notes_app['all_pids']}")
check(not any(notebook in a["all_pids"] for a in running.values()), "the notebook server is listed under an application")
term_app = running.get(entry("org.example.Term.desktop"))
check(term_app is not None and term_app["main_pid"] == term and sorted(term_app["all_pids"]) == sorted([term, inner]),
      f"Term running {term_app and (term_app['main_pid'], term_app['all_pids'])}")

def quit_app(desktop_file, label):
    """Quits the running application of `desktop_file` from a fresh list; the reply has no error."""
    listing = ok("list_applications")
    running = {a["bundle_path"]: a for a in listing["value"]}
    result = execute({"type": "app_graceful_quit", "snapshot_id": listing["snapshot_id"],
                      "app_keys": [running[entry(desktop_file)]["selection_key"]]})
    check("ok" in result and result["ok"]["value"][0]["quit_error"] is None, f"quit {label} {result}")

# Quit Notes: its process ends, the notebook server runs on.
quit_app("org.example.Notes.desktop", "Notes")
check(wait_until(lambda: not alive(notes)), "Notes still runs after its quit")
check(alive(notebook), "the notebook server was ended by the quit of Notes")

# Quit the terminal: the launched process gets the request, the program inside it does not.
quit_app("org.example.Term.desktop", "Term")
check(wait_until(lambda: not alive(term)), "the terminal still runs after its quit")
check(alive(inner), "the program inside the terminal was signalled")

# Force quit: Worker with its child, and the bare AppImage; the bystander stays.
listing = ok("list_applications")
running = {a["bundle_path"]: a for a in listing["value"]}
worker_app = running.get(entry("org.example.Worker.desktop"))
paint_path = os.path.join(home, "Applications/Paint-1.0-x86_64.AppImage")
paint_app = running.get(paint_path)
check(worker_app is not None and sorted(worker_app["all_pids"]) == sorted([worker, worker_child])
      and worker_app["main_pid"] == worker, f"Worker running {worker_app and worker_app['all_pids']}")
check(paint_app is not None and paint_app["all_pids"] == [paint], f"Paint running {paint_app}")
if worker_app and paint_app:
    result = execute({"type": "app_terminate", "snapshot_id": listing["snapshot_id"], "mode": "force",
                      "app_keys": [worker_app["selection_key"], paint_app["selection_key"]]})
    check("ok" in result and result["ok"]["kind"] == "app_terminate", f"force quit {result}")
    report = result.get("ok", {}).get("value", {})
    check(not report.get("failed"), f"force quit failed for {report.get('failed')}")
    for pid, what in ((worker, "Worker"), (worker_child, "Worker's child"), (paint, "Paint")):
        check(wait_until(lambda: not alive(pid)), f"{what} still runs after the force quit")
check(alive(bystander) and alive(inner) and alive(notebook), "an unrelated process was ended by the force quit")

# The terminal again, uninstalled with quit_running: the quit reaches the launched process only.
launched = os.fork()
if launched == 0:
    os.setsid()
    env = dict(os.environ, GIO_LAUNCHED_DESKTOP_FILE=entry("org.example.Term.desktop"),
               GIO_LAUNCHED_DESKTOP_FILE_PID=str(os.getpid()))
    inner_prog = os.path.join(os.path.dirname(home), "inner/sleep")
    os.execve(os.path.join(home, ".local/lib/myterm/myterm-server"),
              ["myterm-server", "-c", f"{inner_prog} 602 & wait"], env)
term2 = launched
def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None
check(wait_until(lambda: child_of(term2) is not None), "the second terminal started nothing")
inner2 = child_of(term2)

# Uninstall everything of the user's at once, with quit_running.
installed = ok("scan_installed_apps")
listed = {a["name"]: a for a in installed["value"]}
names = ["Notes", "Chat", "Tool", "Docs", "Scripts", "Thesis", "Installer", "Build", "MyTool", "Sketch", "Term"]
check(all(n in listed for n in names), f"listed {sorted(listed)}")
check(listed.get("Term", {}).get("is_running") is True, "the second terminal does not count as running")
keys = [listed[n]["selection_key"] for n in names if n in listed]
residues = ok("scan_app_residues_batch", {"appSnapshotId": installed["snapshot_id"], "appKeys": keys})
chosen = [i["selection_key"] for r in residues["value"] for i in r["residue"]["items"]
          if os.path.basename(i["path"]) in ("org.example.Notes", "org.example.MyTool")]
check(len(chosen) == 2, f"leftovers {[i['path'] for r in residues['value'] for i in r['residue']['items']]}")
result = execute({"type": "uninstall", "app_snapshot_id": installed["snapshot_id"],
                  "residue_snapshot_id": residues["snapshot_id"], "app_keys": keys, "residue_keys": chosen,
                  "quit_running": True})
check("ok" in result, f"uninstall {result}")
values = result.get("ok", {}).get("value", [])
check(all(r["failed_count"] == 0 and r["quit_error"] is None for r in values), f"uninstall details {values}")
check(not alive(term2), "the second terminal still runs after the uninstall")
check(alive(inner2), "the program inside the second terminal was signalled by the uninstall")

trash = os.path.join(home, ".local/share/Trash")
records = {}
for name in os.listdir(os.path.join(trash, "info")):
    with open(os.path.join(trash, "info", name), encoding="utf-8") as f:
        for line in f:
            if line.startswith("Path="):
                records[urllib.parse.unquote(line[5:].strip())] = name[: -len(".trashinfo")]
gone = [entry(f"{n}.desktop") for n in ("org.example.Notes", "org.example.Chat", "org.example.Tool", "docs", "scripts",
                                       "thesis", "installer", "build", "org.example.MyTool", "org.example.Term")]
gone += [os.path.join(home, p) for p in (".config/org.example.Notes", ".config/org.example.MyTool", ".local/bin/mytool",
                                         ".local/bin/tool", "Applications/Sketch-3.0-x86_64.AppImage",
                                         ".local/lib/myterm/myterm-server")]
for path in gone:
    check(not os.path.lexists(path), f"{path} is still there")
    check(path in records and os.path.lexists(os.path.join(trash, "files", records.get(path, "?"))),
          f"{path} is not in the Trash with its record")
check(sorted(records) == sorted(gone), f"more in the Trash than the entries and their own: {sorted(set(records) - set(gone))}")
check(os.path.islink(os.path.join(trash, "files", records.get(os.path.join(home, ".local/bin/tool"), "?"))),
      "the link to the project's script went to the Trash as something else than the link")
stay = ["miniconda3/bin/python3.11", "miniconda3/bin/python3", ".nvm/versions/node/v20.11.0/bin/node",
        "src/tool/run.sh", "projects/notes/main.py", "projects/chat/index.js", "Documents/thesis.txt",
        "Downloads/installer.run", "Dokumente/build.sh", ".local/bin/helper"]
for path in stay:
    check(os.path.isfile(os.path.join(home, path)), f"~/{path} was moved")
check(os.path.isdir(os.path.join(home, ".local/bin")) and os.path.isdir(os.path.join(home, "Documents")),
      "a folder named by an entry was moved")
check(alive(notebook) and alive(bystander), "an unrelated process ended during the uninstall")
check(driver.close() == 0, "tidora-ipc did not end cleanly")
sys.exit(1 if failures else 0)
PY
status=$?

# Links back into the applications folder: every entry once, answered as without them.
{
  loops="$work/loops"
  mkdir -p "$loops/.local/share/applications" "$loops/.local/bin"
  for n in 1 2 3; do
    cp "$sleeper" "$loops/.local/bin/app$n"
    write_entry "$loops/.local/share/applications/org.example.App$n.desktop" "App$n" "app$n"
  done
  mkdir -p "$loops/.local/share/applications/kde"
  write_entry "$loops/.local/share/applications/kde/org.example.Kde.desktop" Kde "app1 --kde"
  for n in 0 1 2 3 4 5; do ln -s . "$loops/.local/share/applications/again$n"; done
  ln -s .. "$loops/.local/share/applications/kde/up"
  start app2_pid "$loops/.local/bin/app2" 600
  disown -a
  env HOME="$loops" TMPDIR="$work/tmp" PATH="$loops/.local/bin:/usr/bin:/bin" XDG_DATA_DIRS="$work/sysdata" \
    XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= LANGUAGE= LC_ALL= LANG=C.UTF-8 \
    "$python" - "$ipc" "$work/tools" "$loops" "$app2_pid" <<'PY' || status=1
import os, sys, threading

from e2e_checks import IpcDriver, alive, check, failures

ipc, tools, home, app2 = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
driver = IpcDriver([ipc, "--tools", tools])

def within(cmd, seconds=60):
    """The reply, or None when none came within the bound (the driver is then ended)."""
    box = []
    worker = threading.Thread(target=lambda: box.append(driver.call(cmd)), daemon=True)
    worker.start()
    worker.join(seconds)
    if not box:
        driver.proc.kill()
    return box[0] if box else None

installed = within("scan_installed_apps")
check(installed is not None, "scan_installed_apps did not answer within a minute")
if installed:
    names = sorted(a["name"] for a in installed["ok"]["value"])
    check(names == ["App1", "App2", "App3", "Kde"], f"listed {names}")
    running = within("list_applications")
    check(running is not None, "list_applications did not answer within a minute")
    if running:
        listed = [a for a in running["ok"]["value"] if app2 in a["all_pids"]]
        check(len(listed) == 1 and listed[0]["name"] == "App2", f"App2 running as {[a['name'] for a in listed]}")
    check(driver.close() == 0, "tidora-ipc did not end cleanly")
sys.exit(1 if failures else 0)
PY
}
[ "$status" -eq 0 ] && echo "linux apps own: all checks passed"
exit "$status"

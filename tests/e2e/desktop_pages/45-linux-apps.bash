# The programs a Linux user has, on the Applications and Uninstaller pages: desktop entries of
# the user's and of a system data folder, AppImages with and without an entry (one of them
# running), pictured in English and Chinese; Painter (an entry and its AppImage) is uninstalled
# with its leftover through the window and is gone from the list after "Back". Then Notely,
# launched as the desktop launches it with a program running inside it, is quit (the program
# inside runs on), and the running AppImage is force-quit, both through the window.

linux_sys=""
sketch_pid=""

prepare_linux-apps() {
  linux_sys=$work/sysdata
  # shellcheck source=tests/e2e/linux_apps_fixture.bash
  source "$src/tests/e2e/linux_apps_fixture.bash"
  # Foo.app is the bundle flow's; this one adds no bundle of its own.
  make_linux_apps "$HOME" "$linux_sys" "$work/sysbin" no
  # The program finds entries' programs on PATH and the system's entries through XDG_DATA_DIRS;
  # the machine's own data folders stay for the toolkit.
  export PATH="$HOME/.local/bin:$work/sysbin:$PATH" XDG_DATA_DIRS="$linux_sys:/usr/local/share:/usr/share"
}

# start_sketch: the AppImage without an entry, running (started here, not before the program:
# the Processes flow ends idle processes it finds).
start_sketch() {
  local image=$HOME/Applications/Sketch-3.0-x86_64.AppImage
  "$image" 600 </dev/null >/dev/null 2>&1 &
  sketch_pid=$!
  echo "$sketch_pid" >>"$owned_pids"
  wait_for "the AppImage runs" sketch_runs
}

# launch_notely: Notely as the desktop launches it: the launched process's environment names the
# entry and its own pid, and the program it starts inside inherits both. Sets notely_pid and
# notely_inner.
notely_pid=""
notely_inner=""
launch_notely() {
  cp "$(command -v sleep)" "$work/notely-inner"
  GIO_LAUNCHED_DESKTOP_FILE=$HOME/.local/share/applications/org.example.Notely.desktop \
    bash -c 'export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; "$1" 600 & exec "$0"' "$HOME/.local/bin/notely" \
    "$work/notely-inner" </dev/null >/dev/null 2>&1 &
  notely_pid=$!
  echo "$notely_pid" >>"$owned_pids"
  wait_for "Notely runs with its inner program" notely_started
  notely_inner=$(cut -d' ' -f1 "/proc/$notely_pid/task/$notely_pid/children")
  echo "$notely_inner" >>"$owned_pids"
}

notely_started() {
  [ "$(readlink "/proc/$notely_pid/exe")" = "$(readlink -f "$(command -v sleep)")" ] &&
    [ -n "$(cat "/proc/$notely_pid/task/$notely_pid/children" 2>/dev/null)" ]
}

alive() { ! process_gone "$1"; }

# quit_in_window KIND PATH: asks the Applications page to quit (KIND quit) or force-quit (KIND
# force-quit) the application at PATH and confirms, with a picture of the confirmation.
quit_in_window() {
  local row
  row=$(row_of applications "$2")
  show_page applications
  wait_until "the application $2 is listed" "return !!document.querySelector(args[0]);" "$row"
  click "$row .app-$1"
  # A force quit of an application with protected processes (these are young) asks first.
  wait_until "the question or the confirmation" \
    "return !!document.querySelector('.page-applications :is(.force-dialog, .confirm-dialog, .message-error)');"
  if [ "$(page_js "return !!document.querySelector('.page-applications .force-dialog');")" = true ]; then
    click ".page-applications .force-dialog .btn-danger"
  fi
  processes_confirmation applications
  screenshot "linux-apps-$1-confirm-$(page_language)-900x600"
  click ".page-applications .confirm-dialog .btn-danger"
  wait_until "the result line" "return !!document.querySelector('.page-applications :is(.message-success, .message-error)');"
  [ "$(page_js "return !document.querySelector('.page-applications .message-error');")" = true ] ||
    fail "the $1 of $2 reports a failure: $(page_js "return document.querySelector('.page-applications .message-error').textContent;")"
  screenshot "linux-apps-$1-done-$(page_language)-900x600"
}

sketch_runs() {
  [ "$(readlink "/proc/$sketch_pid/exe")" = "$(readlink -f "$HOME/Applications/Sketch-3.0-x86_64.AppImage")" ]
}

# trashed_file ORIGINAL: the Trash holds a file from ORIGINAL, with its record.
trashed_file() {
  python3 - "${XDG_DATA_HOME:-$HOME/.local/share}/Trash" "$1" <<'PY'
import os, sys, urllib.parse
trash, original = sys.argv[1:]
info = os.path.join(trash, "info")
for name in os.listdir(info) if os.path.isdir(info) else []:
    with open(os.path.join(info, name), encoding="utf-8") as f:
        if [urllib.parse.unquote(l[5:].strip()) for l in f if l.startswith("Path=")] == [original]:
            sys.exit(0 if os.path.isfile(os.path.join(trash, "files", name[: -len(".trashinfo")])) else 1)
sys.exit(1)
PY
}

# row_of PAGE PATH: the selector of the row of the application at PATH on PAGE.
row_of() { printf '.page-%s .app-row[data-bundle-path="%s"]' "$1" "$2"; }

# linux_pictures NAME: Applications (the running AppImage listed) and Uninstaller (system
# applications shown) in the page's language.
linux_pictures() {
  local sketch=$HOME/Applications/Sketch-3.0-x86_64.AppImage
  show_page applications
  wait_until "the running AppImage is listed" "return !!document.querySelector(args[0]);" "$(row_of applications "$sketch")"
  screenshot_sizes applications-linux
  show_page uninstaller
  wait_until "Clock is listed as a system application once shown" \
    "const box = document.querySelector('.page-uninstaller .uninstaller-switch input');
     if (box.checked) box.click();
     return !!document.querySelector(args[0]);" "$(row_of uninstaller "$linux_sys/applications/org.example.Clock.desktop")"
  [ "$(page_js "return !document.querySelector(args[0]).classList.contains('selectable');" \
    "$(row_of uninstaller "$linux_sys/applications/org.example.Clock.desktop")")" = true ] ||
    fail "the system application Clock can be selected"
  screenshot_sizes uninstaller-linux
  page_js "const box = document.querySelector('.page-uninstaller .uninstaller-switch input'); if (!box.checked) box.click(); return true;" >/dev/null
}

flow_linux-apps() {
  local painter=$HOME/.local/share/applications/painter.desktop
  local image=$HOME/Applications/Painter-2.1-x86_64.AppImage found history
  found=$(json_field "$(page_js "return localStorage.getItem('tidora.locale.v1') ?? 'auto';")" j)
  start_sketch
  # A fresh page lists what runs now, whatever state the earlier flows left Applications in.
  set_language en
  linux_pictures
  set_language zh-CN
  linux_pictures
  set_language en

  show_page uninstaller
  # The list came before the bundle flow's uninstall; a fresh one is read on "Back" there.
  wait_until "Painter is listed" "return !!document.querySelector(args[0]);" "$(row_of uninstaller "$painter")"
  click "$(row_of uninstaller "$painter")"
  click '.page-uninstaller [data-action="scan-leftovers"]'
  wait_for_text "$HOME/.config/Painter" ".page-uninstaller .residue-app"
  click '.page-uninstaller [data-action="uninstall"]'
  wait_until "the confirmation" "return !!document.querySelector('.page-uninstaller .confirm-dialog');"
  click '.page-uninstaller .confirm-dialog .btn-danger'
  wait_for_text "$(text_of uninstaller.cleanedFiles count=3)" ".page-uninstaller .uninstall-done"
  for path in "$painter" "$image" "$HOME/.config/Painter"; do
    [ ! -e "$path" ] || fail "$path is still there"
  done
  trashed_file "$painter" || fail "Painter's entry is not in the Trash"
  trashed_file "$image" || fail "Painter's AppImage is not in the Trash"
  in_trash "$HOME/.config/Painter" painter.conf || fail "Painter's settings are not in the Trash"
  [ -x "$work/sysbin/clock" ] && [ -f "$linux_sys/applications/org.example.Clock.desktop" ] ||
    fail "the system's Clock was touched"
  history=$(invoke get_history '{"limit":300}')
  [ "$(json_field "$history" "sum(1 for r in j if r['operation'] == 'uninstall' and r['item_count'] == 1 and r['ok_count'] == 3)")" -ge 1 ] ||
    fail "no history row of Painter's uninstall: $history"

  click '.page-uninstaller [data-action="back"]'
  wait_until "the list is back without Painter" \
    "return !!document.querySelector('.page-uninstaller .app-list .app-row[data-bundle-path]') &&
       !document.querySelector('.page-uninstaller .uninstaller-status') && !document.querySelector(args[0]);" \
    "$(row_of uninstaller "$painter")"

  # Quit: the launched Notely ends; the program inside it is not Notely's to end.
  launch_notely
  quit_in_window quit "$HOME/.local/share/applications/org.example.Notely.desktop"
  wait_for "Notely $notely_pid ends" process_gone "$notely_pid"
  alive "$notely_inner" || fail "the program inside Notely was ended by its quit"
  # Force quit: the running AppImage ends, and nothing else of the user's.
  quit_in_window force-quit "$HOME/Applications/Sketch-3.0-x86_64.AppImage"
  wait_for "the AppImage $sketch_pid ends" process_gone "$sketch_pid"
  alive "$notely_inner" || fail "the force quit of the AppImage ended another program"
  set_language "$found"
}

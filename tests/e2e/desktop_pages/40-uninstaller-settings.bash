# The Uninstaller and Settings pages. Uninstaller: a fake Foo.app with two leftover folders, its
# program running before the window opens; the user selects it, sees its leftovers, meets the
# running dialog (whose button turns into the forced quit), confirms, and the bundle and its
# leftovers land in the user's Trash with a history row. Settings: the Full Disk Access card says
# what the core answers for this system, start at login writes and removes its entry, and a
# whitelist entry added through the form is listed and removed.

foo_app=""
foo_pid=""
foo_leftovers=()

prepare_uninstaller-settings() {
  foo_app=$HOME/Applications/Foo.app
  foo_leftovers=("$HOME/Library/Application Support/com.example.foo" "$HOME/Library/Caches/com.example.foo")
  mkdir -p "$foo_app/Contents/MacOS" "${foo_leftovers[@]}"
  cat >"$foo_app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleName</key><string>Foo</string><key>CFBundleIdentifier</key><string>com.example.foo</string></dict></plist>
PLIST
  echo '{"theme":"dark"}' >"${foo_leftovers[0]}/settings.json"
  head -c 4096 /dev/zero >"${foo_leftovers[1]}/blob"
  # The application's own program, running from inside its bundle.
  foo_pid=$(start_sleeper Foo "$foo_app/Contents/MacOS")
}

# text_of KEY [NAME=VALUE...]: the English text of a page key, from the page's own dictionary,
# filled as the page fills it: "{name}" takes its value, "{name:one|other}" the word for the count.
text_of() {
  python3 -c '
import json, re, sys
node = json.load(open(sys.argv[1], encoding="utf-8"))
for part in sys.argv[2].split("."):
    node = node[part]
params = dict(arg.split("=", 1) for arg in sys.argv[3:])
def fill(m):
    name, one, other = m.group(1), m.group(2), m.group(3)
    if name not in params:
        return m.group(0)
    if one is None:
        return params[name]
    return one if params[name].strip() == "1" else other
print(re.sub(r"\{([A-Za-z0-9_]+)(?::([^{}|]*)\|([^{}|]*))?\}", fill, node))' "$src/ui/src/i18n/en.json" "$@"
}

# in_trash ORIGINAL MEMBER: the user's freedesktop Trash holds ORIGINAL (by its .trashinfo),
# with MEMBER (a path inside it, or "." for itself) in the trashed copy.
in_trash() {
  python3 - "${XDG_DATA_HOME:-$HOME/.local/share}/Trash" "$1" "$2" <<'PY'
import os, sys, urllib.parse
trash, original, member = sys.argv[1:]
info = os.path.join(trash, "info")
for name in os.listdir(info) if os.path.isdir(info) else []:
    with open(os.path.join(info, name), encoding="utf-8") as f:
        paths = [urllib.parse.unquote(l[5:].strip()) for l in f if l.startswith("Path=")]
    if paths == [original]:
        sys.exit(0 if os.path.exists(os.path.join(trash, "files", name[: -len(".trashinfo")], member)) else 1)
sys.exit(1)
PY
}

uninstaller_flow() {
  local row=".page-uninstaller .app-row" label force history history_id trashed path
  show_page uninstaller
  wait_for_text com.example.foo ".page-uninstaller .app-list"
  [ "$(page_js "const row = [...document.querySelectorAll(args[0])].find((r) => r.dataset.bundlePath === args[1]);
    return !!row && !!row.querySelector('.app-running');" "$row" "$foo_app")" = true ] ||
    fail "Foo.app is not listed as running"
  click "$row" com.example.foo
  wait_for_text "$(text_of uninstaller.selectedCount count=1)" ".page-uninstaller .uninstaller-foot"

  click '.page-uninstaller [data-action="scan-leftovers"]'
  for path in "${foo_leftovers[@]}"; do wait_for_text "$path" ".page-uninstaller .residue-app"; done
  [ "$(page_js "return document.querySelectorAll('.page-uninstaller .residue-path').length;")" = 2 ] ||
    fail "Foo's leftovers are not exactly its two folders"
  screenshot_sizes uninstaller-leftovers

  click '.page-uninstaller [data-action="uninstall"]'
  wait_until "the running dialog" "return !!document.querySelector('.running-dialog .running-action-label');"
  label=$(json_field "$(page_js "return document.querySelector('.running-dialog .running-action-label').textContent;")" j)
  [ "$label" = "$(text_of uninstaller.quitAndUninstall)" ] || fail "the running dialog opens with \"$label\""
  screenshot uninstaller-running-en-900x600
  force=$(text_of uninstaller.forceQuitAndUninstall)
  for _ in $(seq 1 40); do
    label=$(json_field "$(page_js "return document.querySelector('.running-dialog .running-action-label')?.textContent ?? '';")" j)
    [ "$label" != "$(text_of uninstaller.quitAndUninstall)" ] && break
    sleep 0.25
  done
  [ "$label" = "$force" ] || fail "after the countdown the button reads \"$label\""
  kill -0 "$foo_pid" 2>/dev/null || fail "Foo's program ended before the uninstall"

  click '.running-dialog .running-action'
  wait_until "the confirmation" "return !!document.querySelector('.page-uninstaller .confirm-dialog');"
  screenshot uninstaller-confirm-en-900x600
  click '.page-uninstaller .confirm-dialog .btn-danger'
  wait_for_text "$(text_of uninstaller.cleanedFiles count=3)" ".page-uninstaller .uninstall-done"
  wait_for "Foo's program was quit before its bundle moved" process_gone "$foo_pid"
  [ ! -e "$foo_app" ] || fail "Foo.app is still in Applications"
  in_trash "$foo_app" Contents/Info.plist || fail "Foo.app is not in the Trash"
  in_trash "${foo_leftovers[0]}" settings.json || fail "Foo's Application Support folder is not in the Trash"
  in_trash "${foo_leftovers[1]}" blob || fail "Foo's cache folder is not in the Trash"
  for path in "${foo_leftovers[@]}"; do [ ! -e "$path" ] || fail "$path is still there"; done
  screenshot_sizes uninstaller-done

  history=$(invoke get_history '{"limit":300}')
  history_id=$(json_field "$history" "next((r['id'] for r in j if r['operation'] == 'uninstall' and r['item_count'] == 1
      and r['ok_count'] == 3 and r['fail_count'] == 0 and r['success']), '')")
  [ -n "$history_id" ] || fail "no history row of the uninstall: $history"
  # The page's size format: 1024-based, one decimal up to MB, two for GB.
  trashed=$(json_field "$history" "next((lambda n: '%d B' % n if n < 1024 else '%.1f KB' % (n / 1024) if n < 1 << 20
      else '%.1f MB' % (n / (1 << 20)) if n < 1 << 30 else '%.2f GB' % (n / (1 << 30)))(r['trashed_bytes'])
      for r in j if r['id'] == $history_id)")
  show_page history
  wait_until "History shows the uninstall" \
    "const row = document.querySelector('.history-row[data-id=\"' + args[0] + '\"]');
     return !!row && row.querySelector('.history-title').textContent === args[1] &&
       row.querySelector('.history-detail').textContent.includes(args[2]) &&
       row.querySelector('.history-amount')?.textContent === args[3];" \
    "$history_id" "$(text_of history.target.uninstall_one)" "$(text_of history.detail.uninstall ok=3 fail=0)" \
    "$(text_of history.trashed size="$trashed")"
}

settings_flow() {
  local fda wanted entry value=tidora-e2e-process id lines
  show_page settings
  fda=$(invoke get_fda_status)
  wanted=$(json_field "$fda" "('settings.fda.sandboxed' if j['homeRedirected'] else
      'settings.fda.granted' if j['userCache'] and j['systemDirs'] else
      'settings.fda.needSystem' if j['userCache'] else
      'settings.fda.needUserCache' if j['systemDirs'] else 'settings.fda.needBoth')")
  wait_for_text "$(text_of "$wanted")" ".page-settings [data-fda] .fda-text"

  entry=$HOME/.config/autostart/Tidora.desktop
  [ ! -e "$entry" ] || fail "an autostart entry exists before the switch was touched"
  click '.page-settings [data-setting="autostart"] input'
  wait_for "the autostart entry is written" test -f "$entry"
  grep -qxF "Exec=\"$(readlink "/proc/$driver_pid/exe")\"" "$entry" ||
    fail "the autostart entry does not start the program: $(cat "$entry")"
  wait_until "the switch shows start at login on" \
    "return document.querySelector('.page-settings [data-setting=\"autostart\"] input').checked;"
  click '.page-settings [data-setting="autostart"] input'
  wait_for "the autostart entry is removed" test ! -e "$entry"
  wait_until "the switch shows start at login off" \
    "return !document.querySelector('.page-settings [data-setting=\"autostart\"] input').checked;"

  click '.page-settings [data-action="toggle-form"]'
  fill '.page-settings .whitelist-form input[name="value"]' "  $value "
  fill '.page-settings .whitelist-form input[name="note"]' 'added by the desktop test'
  click '.page-settings .whitelist-form button[type="submit"]'
  wait_for_text "$value" ".page-settings .whitelist-rows"
  id=$(json_field "$(invoke get_whitelist)" "next(r['id'] for r in j if r['value'] == '$value' and r['kind'] == 'process')")
  page_js "document.querySelector('.page-settings [data-section=\"whitelist\"]').scrollIntoView(); return true;" >/dev/null
  screenshot_sizes settings-whitelist
  click ".page-settings .whitelist-row[data-id=\"$id\"] [data-action=\"remove\"]"
  wait_until "the entry leaves the list" \
    "return ![...document.querySelectorAll('.page-settings .whitelist-value')].some((e) => e.textContent === args[0]);" "$value"
  lines=$(json_field "$(invoke get_whitelist)" "sum(1 for r in j if r['value'] == '$value')")
  [ "$lines" = 0 ] || fail "the removed entry is still stored"
}

# The Uninstaller's result in Chinese, switched live from the Settings page (a reload would lose
# the result); the stored choice is put back afterwards, and "Back" leads to the list again.
chinese_views() {
  local found
  found=$(json_field "$(page_js "return localStorage.getItem('tidora.locale.v1') ?? 'auto';")" j)
  show_page settings
  click '.page-settings [data-locale="zh-CN"]'
  wait_until "the page turns Chinese" "return document.documentElement.lang === 'zh-CN';"
  show_page uninstaller
  screenshot_sizes uninstaller-done
  click '.page-uninstaller [data-action="back"]'
  wait_until "the list is back" "return !!document.querySelector('.page-uninstaller .app-list') &&
    !document.querySelector('.page-uninstaller .uninstaller-status');"
  show_page settings
  click ".page-settings [data-locale=\"$found\"]"
  wait_until "the stored language is back" "return (localStorage.getItem('tidora.locale.v1') ?? 'auto') === args[0];" "$found"
}

flow_uninstaller-settings() {
  local switched=""
  # The checks read the English texts; the frame's flow took the first pictures of both languages.
  if [ "$(page_language)" != en ]; then
    switched=$(json_field "$(page_js "return localStorage.getItem('tidora.locale.v1');")" "j or 'auto'")
    set_language en
  fi
  uninstaller_flow
  settings_flow
  chinese_views
  if [ -n "$switched" ]; then set_language "$switched"; fi
}

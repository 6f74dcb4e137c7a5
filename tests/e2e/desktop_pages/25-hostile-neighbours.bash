# Hostile neighbours: two programs of the user's run from bundles that another program could
# have planted, one whose Info.plist is a FIFO and one whose icon file is a FIFO. The Processes
# page lists both beside the others, and History and Settings still load from the store while
# the pages refresh. Only the two sleepers are acted on: they end with the test.

neighbour_plist_pid=""
neighbour_icon_pid=""
neighbour_value="tidora-pages-neighbour-$$"

prepare_hostile-neighbours() {
  local root
  root=$(realpath -m "$work/neighbours")
  mkdir -p "$root/Plist.app/Contents/MacOS" "$root/Icon.app/Contents/MacOS" "$root/Icon.app/Contents/Resources"
  mkfifo "$root/Plist.app/Contents/Info.plist"
  cat >"$root/Icon.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Icon Neighbour</string>
<key>CFBundleIconFile</key><string>AppIcon</string>
</dict></plist>
PLIST
  mkfifo "$root/Icon.app/Contents/Resources/AppIcon.icns"
  neighbour_plist_pid=$(start_sleeper neighbour-plist "$root/Plist.app/Contents/MacOS")
  neighbour_icon_pid=$(start_sleeper neighbour-icon "$root/Icon.app/Contents/MacOS")
  # An entry in the store before the program starts, for Settings to show.
  "$bin/tidora-cli" --whitelist add process "$neighbour_value" "hostile neighbours" >/dev/null ||
    fail "the whitelist entry could not be added"
}

flow_hostile-neighbours() {
  local id

  show_page process
  fill '.page-process .proc-search input' neighbour
  wait_until "both neighbours are listed" \
    "const pids = [...document.querySelectorAll('.page-process .proc-row')].map((r) => r.dataset.pid);
     return pids.length === 2 && pids.includes(args[0]) && pids.includes(args[1]);" \
    "$neighbour_plist_pid" "$neighbour_icon_pid"
  wait_for_text "Icon Neighbour" ".page-process .proc-row[data-pid=\"$neighbour_icon_pid\"]"
  fill '.page-process .proc-search input' ''

  show_page history
  wait_until "History loads" "return !document.querySelector('.history-loading');"
  show_page settings
  wait_for_text "$neighbour_value" ".page-settings .whitelist-rows"

  id=$(json_field "$(invoke get_whitelist)" "next(r['id'] for r in j if r['value'] == '$neighbour_value')")
  click ".page-settings .whitelist-row[data-id=\"$id\"] [data-action=\"remove\"]"
  wait_until "the entry leaves the list" \
    "return ![...document.querySelectorAll('.page-settings .whitelist-value')].some((e) => e.textContent === args[0]);" \
    "$neighbour_value"
}

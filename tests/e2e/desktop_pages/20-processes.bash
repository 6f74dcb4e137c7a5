# Processes and Applications: a sleeper with a name of its own is found by search on Processes,
# selected and force-terminated through the protected question (it is younger than ten minutes,
# so protected); a sleeper inside a Foo.app bundle of the test's own is force-quit from
# Applications; the history then holds a row of each. Only these two processes are acted on.

processes_name=""
processes_pid=""
processes_bundle=""
processes_app_pid=""

prepare_processes() {
  processes_name="tidora-pages-$$"
  processes_pid=$(start_sleeper "$processes_name")
  # The engine knows an application by the ".app" folder that holds a process's executable.
  processes_bundle=$(realpath -m "$work/apps/Foo.app")
  mkdir -p "$processes_bundle/Contents/MacOS"
  cat >"$processes_bundle/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Foo</string>
<key>CFBundleIdentifier</key><string>com.example.tidora-pages-foo</string>
</dict></plist>
PLIST
  processes_app_pid=$(start_sleeper Foo "$processes_bundle/Contents/MacOS")
}

# processes_confirmation PAGE: waits for the confirmation of a prepared operation on the page
# (.page-PAGE), failing with the page's error line when the operation was refused instead.
processes_confirmation() {
  local refused
  wait_until "the confirmation on $1, or its error" \
    "return !!document.querySelector('.page-' + args[0] + ' :is(.confirm-dialog, .message-error)');" "$1"
  refused=$(page_js "return document.querySelector('.page-' + args[0] + ' .message-error')?.textContent ?? '';" "$1")
  [ "$refused" = '""' ] || fail "the page $1 refused the operation: $refused"
}

flow_processes() {
  local lang history
  lang=$(page_language)

  show_page process
  # The default sort column shows its whole label and a full-size arrow (a squashed arrow reads as
  # a stray dot).
  wait_until "the memory column's sort head is whole" \
    "const head = document.querySelector('.page-process .proc-sort.active[data-sort=\"memory\"]');
     const label = head?.querySelector('span'), arrow = head?.querySelector('svg')?.getBoundingClientRect();
     return !!arrow && arrow.width === 12 && arrow.height === 12 && label.scrollWidth <= label.clientWidth;"
  fill '.page-process .proc-search input' "$processes_name"
  wait_until "the sleeper $processes_name is listed alone" \
    "const rows = [...document.querySelectorAll('.page-process .proc-row')];
     return rows.length === 1 && rows[0].dataset.pid === args[0];" "$processes_pid"
  click ".page-process .proc-row[data-pid=\"$processes_pid\"] input[type=checkbox]"
  wait_until "the sleeper is selected" \
    "return document.querySelector('.page-process [data-total=\"selected\"]').textContent === '1';"
  screenshot_sizes "process-found"
  click ".page-process .proc-terminate"
  wait_until "the protected question" \
    "return !!document.querySelector('.page-process .protected-dialog .protected-row');"
  wait_for_text "$processes_name" ".page-process .protected-dialog"
  screenshot "process-protected-$lang-900x600"
  click ".page-process .protected-dialog .btn-danger"
  processes_confirmation process
  screenshot "process-confirm-$lang-900x600"
  click ".page-process .confirm-dialog .btn-danger"
  wait_until "the result line" "return !!document.querySelector('.page-process .message-success');"
  wait_for "the sleeper $processes_pid ends" process_gone "$processes_pid"
  [ "$(page_js "return !document.querySelector('.page-process .proc-failed, .page-process .message-error');")" = true ] ||
    fail "the termination reports a failure: $(page_js "return document.querySelector('.page-process').textContent;")"
  screenshot "process-done-$lang-900x600"
  kill -0 "$processes_app_pid" 2>/dev/null || fail "the Foo sleeper ended with the other one"

  show_page applications
  fill '.page-applications .app-search input' "$processes_bundle"
  wait_until "Foo.app is listed alone" \
    "const rows = [...document.querySelectorAll('.page-applications .app-row')];
     return rows.length === 1 && rows[0].dataset.bundlePath === args[0];" "$processes_bundle"
  wait_for_text "Foo" ".page-applications .app-name"
  click ".page-applications .app-row .row-toggle"
  wait_until "its process is shown" \
    "return !!document.querySelector('.page-applications .app-child-row[data-pid=\"' + args[0] + '\"]');" "$processes_app_pid"
  screenshot_sizes "applications-found"
  click ".page-applications .app-row .app-force-quit"
  wait_until "the force-quit question (its process is protected)" \
    "return !!document.querySelector('.page-applications .force-dialog');"
  # One protected process, none whitelisted, in either language.
  wait_until "the force-quit question counts one protected process" \
    "return /^\\D*1\\D+0\\D*$/.test(document.querySelector('.page-applications .force-counts').textContent);"
  screenshot "applications-force-$lang-900x600"
  click ".page-applications .force-dialog .btn-danger"
  processes_confirmation applications
  click ".page-applications .confirm-dialog .btn-danger"
  wait_until "the result line" "return !!document.querySelector('.page-applications .message-success');"
  wait_for "the Foo sleeper $processes_app_pid ends" process_gone "$processes_app_pid"
  wait_until "the result counts one process of Foo" \
    "const text = document.querySelector('.page-applications .message-success').textContent;
     return text.includes('Foo') && /^\\D*1\\D*$/.test(text.replace('Foo', ''));"
  [ "$(page_js "return !document.querySelector('.page-applications .message-error');")" = true ] ||
    fail "the force quit reports a failure"
  screenshot "applications-done-$lang-900x600"

  history=$(invoke get_history '{"limit": 20}')
  [ "$(json_field "$history" "{'process', 'app_terminate'} <= {r['operation'] for r in j if r['target'] == '1 个进程' and r['success']}")" = True ] ||
    fail "the history holds no row of each termination: $history"
}

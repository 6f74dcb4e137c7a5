#!/usr/bin/env bash
# The in-app updater against a hostile update host, through the Settings page of the desktop
# program that this build makes for the test (cmake/update_test_build.cmake): its manifest lies
# on 127.0.0.1:47443 of a network namespace of the test's own, where the test's HTTPS server
# listens and the test's certificate authority is bound over the system's bundle (a mount
# namespace: nothing outside the test trusts it), and its packages are signed with the key the
# build made for the test's signer. Checked:
# - a manifest and a package that trickle end with an error on the card within their bounds,
#   the window answering meanwhile, and the check runs again afterwards;
# - an older signed release offered as 1.0.2 or as 9.9.9 is refused with nothing written, while
#   the release signed for 1.0.2 installs and the program restarts into it;
# - the start-at-login switch reads off for a dangling link, a hidden and a switched-off entry,
#   and on once turned on.
# Waits poll with a bound; nothing here measures time.
set -euo pipefail

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?}/tests/e2e/support.bash"
built=$bin/update-test/Tidora
key=$bin/update-test/update-test.key
need_program signer update_signer
[ -x "$built" ] && [ -f "$key" ] || { echo "FAIL: no test build at $built"; exit 1; }

case "${1:-}" in
  "")
    new_work
    desktop_session_home
    mkdir -p "$work/bin"
    export PATH=$work/bin:/usr/bin:/bin
    # An ordinary user gets the namespaces inside a user namespace of their own.
    how=(unshare --mount --net)
    [ "$(id -u)" -eq 0 ] || how=(unshare --user --map-root-user --mount --net)
    if ! why=$("${how[@]}" true 2>&1); then
      skip "no private network and mount namespace here (${why:-refused}): the update host cannot be ours alone"
      finish update_attacks
    fi
    status=0
    "${how[@]}" bash "$0" --namespaces "$work" || status=$?
    exit $status
    ;;
  --namespaces)
    work=$2
    ip link set lo up
    mkdir -p "$work/server/www"
    python3 "$src/tests/support/update_server.py" "$work/server" 47443 >"$work/server.log" 2>&1 &
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 1 240); do
      [ -e "$work/server/port" ] && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.25
    done
    [ -e "$work/server/port" ] || { echo "FAIL: the update server did not start: $(cat "$work/server.log")"; exit 1; }
    # The system's bundle is where the HTTPS library looks by default.
    mount --bind "$work/server/ca.pem" /etc/ssl/certs/ca-certificates.crt
    status=0
    ( run_inside_display -s "-screen 0 1280x1024x24" ) || status=$?
    exit $status
    ;;
esac

work=$2
# shellcheck source=desktop_pages/lib.bash
source "$src/tests/e2e/desktop_pages/lib.bash"
# The program runs from a folder of the test's own, whose file an update may replace.
app=$work/app
mkdir -p "$app"
cp "$built" "$app/Tidora"
driver=$app/Tidora
www=$work/server/www
package_name=Tidora_1.0.2_linux-x86_64.tar.gz

# text KEY [ERROR_KEY]: the page's English text of KEY, its {error} filled with ERROR_KEY's.
text() {
  python3 -c '
import json, sys
texts = json.load(open(sys.argv[1], encoding="utf-8"))
def of(key):
    node = texts
    for part in key.split("."):
        node = node[part]
    return node
print(of(sys.argv[2]).replace("{error}", of(sys.argv[3]) if len(sys.argv) > 3 else "{error}"))' \
    "$src/ui/src/i18n/en.json" "$@"
}

# publish VERSION PACKAGE_FILE COMMENT: the manifest offers VERSION with PACKAGE_FILE, published
# as $package_name and signed with COMMENT as its trusted comment.
publish() {
  cp "$2" "$www/$package_name"
  "$signer" sign "$key" "$2" "$3" >"$work/signature"
  python3 -c '
import base64, json, sys
version, url, signature, out = sys.argv[1:5]
manifest = {"version": version, "notes": "Notes", "pub_date": "2026-01-02T03:04:05Z",
            "platforms": {"linux-x86_64": {"url": url, "signature": base64.b64encode(open(signature, "rb").read()).decode()}}}
json.dump(manifest, open(out + ".tmp", "w"))' "$1" "https://127.0.0.1:47443/$package_name" "$work/signature" "$www/manifest.json"
  mkdir -p "$www/Tidora/updates"
  mv "$www/manifest.json.tmp" "$www/Tidora/updates/latest.json"
}

card='.page-settings [data-section="updates"]'

# The page and the program answer while the updater waits on its server.
window_answers() {
  [ "$(invoke get_build_flavor)" = '"developer_id"' ] || fail "$1: the command table did not answer"
  [ "$(page_js 'return document.querySelectorAll(".nav-item").length > 0;')" = true ] || fail "$1: the page did not answer"
}

# ends_too_slow WHAT ACTION: presses the card's button for ACTION (check, download), sees it busy
# and the window answering, then waits for the error of a server that was too slow.
ends_too_slow() {
  local what=$1 wanted
  click "$card [data-action=$2]"
  wait_until "$what: the card is busy" \
    "const b = document.querySelector(args[0] + ' button'); return !!b && b.disabled;" "$card"
  window_answers "$what"
  wanted=$(text settings.updatesError error.update_too_slow)
  wait_for_text "$wanted" "$card"
  window_answers "$what, after the error"
  cmp -s "$built" "$app/Tidora" || fail "$what: the program file changed"
}

# offered VERSION: checks (afresh: a shown offer is first dropped by reloading the page) and sees
# VERSION offered.
offered() {
  if [ "$(page_js "return !document.querySelector(args[0] + ' [data-action=check]');" "$card")" = true ]; then
    set_language en
    show_page settings
  fi
  click "$card [data-action=check]"
  wait_for_text "$(text settings.updatesAvailable | sed "s/{version}/$1/")" "$card"
}

# refused_as VERSION: whether the card says the signature belongs to another release; an old
# release that was installed instead ends the test at once (the restart runs it).
refused_as() {
  [ ! -e "$work/old-ran" ] || fail "1.0.0 offered as $1 was installed and the program restarted into it"
  [ "$(page_js "return document.querySelector(args[0]).textContent.includes(args[1]);" "$card" \
    "$(text settings.updatesError error.update_other_release)")" = true ]
}

# --- Start at login: off unless the session will start the entry ----------------------------
entry=$HOME/.config/autostart/Tidora.desktop
mkdir -p "$(dirname "$entry")"
good_entry=$'[Desktop Entry]\nType=Application\nName=Tidora\nExec=/opt/Tidora\n'
start_program
show_page settings
switch='.page-settings [data-setting="autostart"] input'
for planted in dangling hidden disabled; do
  rm -f "$entry"
  case $planted in
    dangling) ln -s "$work/gone.desktop" "$entry" ;;
    hidden) printf '%sHidden=true\n' "$good_entry" >"$entry" ;;
    disabled) printf '%sX-GNOME-Autostart-enabled=false\n' "$good_entry" >"$entry" ;;
  esac
  set_language en  # reloads the page, which reads the switch afresh
  show_page settings
  wait_until "the switch shows itself" "return !!document.querySelector(args[0]);" "$switch"
  # The page reads the switch on mount, then the version: once the version shows, the switch
  # shows what was read.
  wait_for_text "$(text settings.aboutLine1 | sed 's/{version}/1.0.1/')" ".page-settings"
  [ "$(page_js "return document.querySelector(args[0]).checked;" "$switch")" = false ] ||
    fail "start at login reads on for a $planted entry"
  click "$switch"
  wait_until "start at login turns on over a $planted entry" "return document.querySelector(args[0]).checked;" "$switch"
  [ -f "$entry" ] && [ ! -L "$entry" ] || fail "turning on left no entry of our own over the $planted one"
  [ ! -e "$work/gone.desktop" ] || fail "turning on wrote through the dangling link"
  [ "$(invoke plugin:autostart\|is_enabled)" = true ] || fail "start at login does not read on after turning on"
  click "$switch"
  wait_until "start at login turns off" "return !document.querySelector(args[0]).checked;" "$switch"
done

# --- A trickling manifest ---------------------------------------------------------------------
printf '#!/bin/sh\necho "restarted into 1.0.2" >"%s/restarted"\n' "$work" >"$work/package-1.0.2"
publish 1.0.2 "$work/package-1.0.2" "timestamp:1700000000"$'\t'"file:$package_name"
echo '2 -' >"$www/Tidora/updates/latest.json.trickle"  # spaces, two a second
ends_too_slow "a trickling manifest" check
rm "$www/Tidora/updates/latest.json.trickle"
offered 1.0.2

# --- A trickling package: under the speed floor, then above it but past the deadline ---------
for trickle in '100 1048576' '4096 2097152'; do
  echo "$trickle" >"$www/$package_name.trickle"
  ends_too_slow "a package trickling at ${trickle% *} bytes a second" download
  rm "$www/$package_name.trickle"
  offered 1.0.2
done

# --- An older signed release offered as a newer one -------------------------------------------
printf '#!/bin/sh\necho "the old release ran" >"%s/old-ran"\n' "$work" >"$work/package-1.0.0"
for version in 1.0.2 9.9.9; do
  publish "$version" "$work/package-1.0.0" "timestamp:1690000000"$'\t'"file:Tidora_1.0.0_linux-x86_64.tar.gz"
  : >"$work/server/requests.log"
  offered "$version"
  click "$card [data-action=download]"
  wait_for "1.0.0 offered as $version is refused" refused_as "$version"
  cmp -s "$built" "$app/Tidora" || fail "1.0.0 offered as $version: the program file changed"
  [ "$(ls -A "$app")" = Tidora ] || fail "1.0.0 offered as $version: the program's folder holds $(ls -A "$app")"
  ! grep -q "$package_name" "$work/server/requests.log" || fail "1.0.0 offered as $version: the package was fetched"
done

# --- The release signed for 1.0.2 installs, and the program restarts into it ------------------
publish 1.0.2 "$work/package-1.0.2" "timestamp:1700000000"$'\t'"file:$package_name"
offered 1.0.2
click "$card [data-action=download]"
wait_for "the program restarts into the update" test -e "$work/restarted"
cmp -s "$work/package-1.0.2" "$app/Tidora" || fail "the installed program is not the 1.0.2 package"
[ "$(ls -A "$app")" = Tidora ] || fail "the install left $(ls -A "$app") in the program's folder"
[ ! -e "$work/old-ran" ] || fail "the old release ran"
driver_pid=""
echo "update attacks: all checks passed"

# The window's own buttons stand where the desktop's layout setting puts them: the toolkit's
# default at the right, then a left-hand layout and a one-button layout set while the program
# runs. The page keeps their room clear in both languages at 900 × 600 and 800 × 540; a picture
# of the whole window (buttons included) of each, as window-buttons-<side>-<language>-<size>.png.

# controls_room: the room the shell gave the page, "left-width left-height right-width right-height".
controls_room() {
  json_field "$(page_js "const s = getComputedStyle(document.documentElement);
    return ['left-width', 'left-height', 'right-width', 'right-height'].map((n) =>
      parseFloat(s.getPropertyValue('--window-controls-' + n)) || 0);")" "' '.join('%d' % v for v in j)"
}

# wait_room WHAT TEST: waits until the Python TEST over lw, lh, rw, rh (the room) holds.
wait_room() {
  local room
  for _ in $(seq 1 $((wait_seconds * 4))); do
    room=$(controls_room)
    # shellcheck disable=SC2086
    [ "$(python3 -c 'import sys; lw, lh, rw, rh = map(int, sys.argv[2:]); print(eval(sys.argv[1]))' "$2" $room)" = True ] &&
      return 0
    sleep 0.25
  done
  fail "$1 (room: $room)"
}

# clear_of_buttons WHAT: nothing the frame shows lies under the buttons at either top corner.
clear_of_buttons() {
  wait_until "$1: the frame keeps the buttons' room clear" \
    "const s = getComputedStyle(document.documentElement);
     const v = (n) => parseFloat(s.getPropertyValue('--window-controls-' + n)) || 0;
     const rooms = [{left: 0, right: v('left-width'), bottom: v('left-height')},
                    {left: innerWidth - v('right-width'), right: innerWidth, bottom: v('right-height')}];
     const shown = [...document.querySelectorAll('.brand, .topbar-title, .nav-item, .content')];
     return shown.every((el) => {
       const r = el.getBoundingClientRect();
       return rooms.every((room) => room.bottom <= r.top || r.bottom <= 0 || room.right <= r.left || r.right <= room.left);
     });"
}

flow_window_buttons() {
  local lang side size
  # The toolkit's own default puts minimize, maximize and close at the right.
  wait_room "the buttons stand at the right" "lw == 0 and lh == 0 and rw > 100 and rh > 20"
  for lang in en zh-CN; do
    set_language "$lang"
    for side in right left; do
      if [ "$side" = left ]; then
        ask "decoration-layout close,minimize,maximize:" >/dev/null
        wait_room "the buttons move to the left" "lw > 100 and lh > 20 and rw == 0 and rh == 0"
      else
        ask "decoration-layout" >/dev/null
        wait_room "the buttons move back to the right" "lw == 0 and rw > 100"
      fi
      for size in 900x600 800x540; do
        set_size "${size%x*}" "${size#*x}"
        clear_of_buttons "$side, $lang, $size"
        window_picture "window-buttons-$side-$lang-$size"
      done
    done
  done
  # One button where the layout names one; the room shrinks with it.
  ask "decoration-layout appmenu:close" >/dev/null
  wait_room "a single close button at the right" "lw == 0 and 20 < rw < 100"
  clear_of_buttons "close alone"
  ask "decoration-layout" >/dev/null
  wait_room "the default layout again" "lw == 0 and rw > 100"
  set_size 900 600
  set_language auto
  # The close button does what the window manager's would: with the menu-bar icon in the tray,
  # the window hides and the program stays.
  wait_for_tray_icon || fail "the menu-bar icon never showed in the system tray"
  [ "$(json_field "$(ask "title-button close")" "j['ok']")" = True ] || fail "the close button cannot be clicked"
  wait_window "the close button hides the window" "not j['visible']"
  ask present >/dev/null
  wait_window "the window shows again" "j['visible'] and j['mapped']"
}

# window_picture NAME: the whole window as the display shows it, as <build>/desktop-pages/NAME.png.
window_picture() {
  local answer
  # Right after a resize the web view may not have drawn under the buttons yet; two frames later
  # it has.
  page_js "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;" >/dev/null
  answer=$(ask "grab $shots/$1.png")
  [ "$(json_field "$answer" "j['ok']")" = True ] || fail "window picture $1: $answer"
}

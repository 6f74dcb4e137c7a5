# The programs of a Linux user, for linux_apps.sh and the desktop page flow (sourced, not run).
#
# make_linux_apps HOME SYSDATA SYSBIN [BUNDLE]: in HOME a desktop entry with its program in
# ~/.local/bin (Notely, with leftovers in every XDG place), an AppImage in ~/Applications with an
# entry (Painter), an AppImage without one (Sketch), a hidden entry, an entry overriding the
# system's of the same id (Viewer), a .app bundle (Foo, unless BUNDLE is "no"); in SYSDATA (a folder for XDG_DATA_DIRS)
# two entries, Clock and Viewer, whose programs lie in SYSBIN, and Clock's PNG icon in hicolor.
# AppImages are copies of sleep carrying the AppImage mark, so they run.

# write_png PATH EDGE: a plain square PNG.
write_png() {
  mkdir -p "$(dirname "$1")"
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
path, edge = sys.argv[1], int(sys.argv[2])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
rows = b"".join(b"\x00" + bytes([40, 120, 200, 255]) * edge for _ in range(edge))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", edge, edge, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(path, "wb").write(png)
PY
}

# write_appimage PATH: a runnable copy of sleep marked as an AppImage.
write_appimage() {
  mkdir -p "$(dirname "$1")"
  cp "$(command -v sleep)" "$1"
  printf 'AI\002' | dd of="$1" bs=1 seek=8 conv=notrunc status=none
  chmod 755 "$1"
}

# write_entry PATH NAME EXEC [EXTRA LINES...]
write_entry() {
  local path=$1 name=$2 exec=$3
  shift 3
  mkdir -p "$(dirname "$path")"
  { printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s\n' "$name" "$exec"; printf '%s\n' "$@"; } >"$path"
}

make_linux_apps() {
  local home=$1 sys=$2 sysbin=$3 bundle=${4:-yes} apps=$1/.local/share/applications
  mkdir -p "$home/.local/bin" "$sysbin"

  printf '#!/bin/sh\nexec sleep 600\n' >"$home/.local/bin/notely"
  chmod 755 "$home/.local/bin/notely"
  write_entry "$apps/org.example.Notely.desktop" Notely "notely %F" "Name[zh_CN]=笔记本" "Icon=notely"
  write_png "$home/.local/share/icons/hicolor/128x128/apps/notely.png" 128

  write_appimage "$home/Applications/Painter-2.1-x86_64.AppImage"
  write_entry "$apps/painter.desktop" Painter "\"$home/Applications/Painter-2.1-x86_64.AppImage\" %U" \
    "X-AppImage-Version=2.1"
  write_appimage "$home/Applications/Sketch-3.0-x86_64.AppImage"
  write_entry "$apps/secret.desktop" Secret notely "NoDisplay=true"

  printf '#!/bin/sh\nexec sleep 600\n' >"$home/.local/bin/viewer-mine"
  chmod 755 "$home/.local/bin/viewer-mine"
  write_entry "$apps/org.example.Viewer.desktop" "Viewer (mine)" "viewer-mine %f"

  if [ "$bundle" != no ]; then
    mkdir -p "$home/Applications/Foo.app/Contents/MacOS"
    cat >"$home/Applications/Foo.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleName</key><string>Foo</string><key>CFBundleIdentifier</key><string>com.example.foo</string></dict></plist>
PLIST
    echo binary >"$home/Applications/Foo.app/Contents/MacOS/Foo"
  fi

  mkdir -p "$home/.config/org.example.Notely" "$home/.cache/notely" "$home/.local/share/Notely" \
    "$home/.local/state/notely" "$home/.var/app/org.example.Notely" "$home/.config/autostart" "$home/.config/Painter"
  echo '[main]' >"$home/.config/org.example.Notely/notely.conf"
  head -c 20000 /dev/zero >"$home/.cache/notely/index"
  echo 'notes' >"$home/.local/share/Notely/notes.db"
  echo 'recent' >"$home/.local/state/notely/history"
  echo 'data' >"$home/.var/app/org.example.Notely/data"
  write_entry "$home/.config/autostart/org.example.Notely.desktop" Notely "notely --background"
  echo 'brush=round' >"$home/.config/Painter/painter.conf"

  printf '#!/bin/sh\nexec sleep 600\n' >"$sysbin/clock"
  printf '#!/bin/sh\nexec sleep 600\n' >"$sysbin/viewer"
  chmod 755 "$sysbin/clock" "$sysbin/viewer"
  write_entry "$sys/applications/org.example.Clock.desktop" Clock "clock" "Name[zh_CN]=时钟" "Icon=clock"
  write_entry "$sys/applications/org.example.Viewer.desktop" Viewer "viewer %f"
  write_png "$sys/icons/hicolor/48x48/apps/clock.png" 48
}

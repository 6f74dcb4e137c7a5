#!/usr/bin/env bash
# scripts/check_layers on a copy of src/ with one bad include planted at a time: each is reported
# with its file, line and rule, and the copy passes again once it is taken out.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
new_work
own_home
check="$src/scripts/check_layers"
cp -r "$src/src" "$work/src"

# layers_say STATUS [TEXT]: check_layers on the copy ends with STATUS and its report holds TEXT.
layers_say() {
  local status=0
  python3 "$check" "$work" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq "$1" ] || fail "exited $status, not $1: $(cat "$work/out")"
  if [ -n "${2:-}" ]; then
    grep -qF -- "$2" "$work/out" || fail "no '$2' in: $(cat "$work/out")"
  fi
}

layers_say 0 "includes follow the layers"

# plant FILE INCLUDE STATUS TEXT: with `#include "INCLUDE"` added as the last line of FILE (below
# src/; made when missing), check_layers ends with STATUS and says TEXT; then the file is put back.
plant() {
  local file="$work/src/$1" saved="$work/saved"
  local existed=0
  if [ -e "$file" ]; then
    existed=1
    cp "$file" "$saved"
  fi
  mkdir -p "$(dirname "$file")"
  printf '#include "%s"\n' "$2" >>"$file"
  local line
  line=$(wc -l <"$file")
  layers_say "$3" "${4/@LINE@/$line}"
  if [ "$existed" -eq 1 ]; then
    mv "$saved" "$file"
  else
    rm "$file"
    rmdir --ignore-fail-on-non-empty "$(dirname "$file")"
  fi
}

up="an include between desktop wings that runs upward"
same="an include between desktop wings that reaches a wing of the same rank"
# Breaches of the desktop wings' order, from the root, a wing and start/'s own rank.
plant desktop/app_state.cpp desktop/tray/tray_texts.h 1 \
  "src/desktop/app_state.cpp:@LINE@: desktop/tray/tray_texts.h ($up)"
plant desktop/commands/dispatcher.cpp desktop/start/desktop_run.h 1 \
  "src/desktop/commands/dispatcher.cpp:@LINE@: desktop/start/desktop_run.h ($up)"
plant desktop/page/page_bridge.h desktop/services/updater.h 1 \
  "src/desktop/page/page_bridge.h:@LINE@: desktop/services/updater.h ($same)"
plant desktop/tray/tray_monitor_test.cpp desktop/commands/dispatcher.h 1 \
  "src/desktop/tray/tray_monitor_test.cpp:@LINE@: desktop/commands/dispatcher.h ($same)"
# A folder that was never ranked is reported even when its includes would pass.
plant desktop/extras/extra.cpp desktop/shell_api.h 1 \
  "src/desktop/extras/extra.cpp: a folder with no rank among the desktop wings"
# The desktop may not reach into the shell, at any depth.
plant desktop/services/autostart.cpp desktop/shell/tray.h 1 \
  "src/desktop/services/autostart.cpp:@LINE@: desktop/shell/tray.h (desktop may not include desktop/shell)"
# The engine's wings keep their order under the same check.
plant engine/docker/docker.cpp engine/operation/operation_executor.h 1 \
  "src/engine/docker/docker.cpp:@LINE@: engine/operation/operation_executor.h (an include between engine wings that runs upward)"
# Downward includes stay quiet: start/ over a command, a wing over the root, the shell over a wing.
plant desktop/start/desktop_run.cpp desktop/commands/command_args.h 0 "includes follow the layers"
plant desktop/services/updater.cpp desktop/one_shot.h 0 "includes follow the layers"
plant desktop/shell/tray_indicator.cpp desktop/services/updater.h 0 "includes follow the layers"

layers_say 0 "includes follow the layers"
finish include_layers

# Shared by the scripts that drive the desktop program through its test driver (sourced, not
# run): the caller has started the driver as the coproc DRIVER, set `driver_in` and
# `driver_out` to its pipes and keeps its log in "$work/driver.log".

# Every failure ends the run at once, with the program's log.
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${work:-}" ] && [ -f "$work/driver.log" ]; then
    echo "--- program log (tail)" >&2
    tail -n 40 "$work/driver.log" >&2
  fi
  exit 1
}

# One command, one JSON line back.
ask() {
  local line
  echo "$1" >&"$driver_in"
  IFS= read -r -t 180 line <&"$driver_out" || fail "no answer to: ${1:0:60}"
  printf '%s\n' "$line"
}

# Reads a value out of a JSON answer with a Python expression over `j`.
field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

# Polls `command` every half second until the Python test over `j` holds.
wait_for() {
  local what=$1 command=$2 test=$3 answer
  for _ in $(seq 1 120); do
    answer=$(ask "$command")
    [ "$(field "$answer" "$test")" = True ] && { printf '%s\n' "$answer"; return 0; }
    sleep 0.5
  done
  fail "$what (last answer: $answer)"
}

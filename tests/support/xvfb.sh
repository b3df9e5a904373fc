# Sourced by the tests that run the real program under Xvfb (after `set -euo pipefail` and
# their arguments): a work folder removed on exit together with every process listed in
# `pids`, `fail`, a display of their own in DISPLAY, `open_window` and `await_exit`
# (display.sh).
#
#   source .../tests/support/xvfb.sh NAME    # the work folder is flashmon-NAME.XXXXXX

work=$(mktemp -d "${TMPDIR:-/tmp}/flashmon-$1.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # FLASHMON_KEEP_WORK=1 keeps the work folder (the logs) for a look after a failure.
  if [ -n "${FLASHMON_KEEP_WORK:-}" ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/display.sh"
start_display "$work/display" "$work/xvfb.log"

# open_window FLASHMON [OPTION...]: starts it in $work/run (made if missing) with its device map
# in $work/config, and waits for its window. Sets app (its process) and window (its X id).
open_window() {
  mkdir -p "$work/run"
  (cd "$work/run" && XDG_CONFIG_HOME="$work/config" exec "$@") >"$work/flashmon.log" 2>&1 &
  app=$!
  pids+=($app)
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Monitoring: os.hex.tmp$' | head -n 1) \
    || fail "no window: $(cat "$work/flashmon.log")"
  sleep 0.5
}

# The helpers below serve the tests that drive a whole download against boardsim.

# put_image FILE: FILE is the image the window sends (os.hex.tmp in its working folder).
put_image() {
  mkdir -p "$work/run"
  cp "$1" "$work/run/os.hex.tmp"
}

# until SECONDS COMMAND...: true once COMMAND succeeds, polled every 0.1 s; false at the end.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# in_file FILE TEXT: FILE holds the fixed string TEXT (a file not there yet holds nothing).
in_file() { grep -qF -- "$2" "$1" 2>/dev/null; }
# lines_with FILE TEXT: how many lines of FILE hold the fixed string TEXT.
lines_with() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# at_least N FILE TEXT: at least N lines of FILE hold TEXT.
at_least() { [ "$(lines_with "$2" "$3")" -ge "$1" ]; }

# start_board BOARDSIM [OPTION...]: boardsim on Com1 of the window's device map, flashing to
# $work/flash.bin, logging everything to $work/board.log. Sets board (its process).
start_board() {
  local sim=$1
  shift
  "$sim" --map "$work/config/flashmon/dosdevices" --output "$work/flash.bin" --verbose "$@" \
    >"$work/board.line" 2>"$work/board.log" &
  board=$!
  pids+=($board)
  until_true 10 test -s "$work/board.line" || fail "boardsim did not start: $(cat "$work/board.log")"
}

# await_window TITLE [SECONDS]: the X id of the visible window titled exactly TITLE, waited for.
await_window() {
  timeout "${2:-30}" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1
}

# shown TITLE: a window titled exactly TITLE is visible now.
shown() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }

# closed TITLE [SECONDS]: waits until no window titled TITLE is visible.
closed() {
  local deadline=$((SECONDS + ${2:-20}))
  while shown "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# focus: the window takes the X input focus (there is no window manager), for its keys and
# menu mnemonics.
focus() {
  xdotool windowfocus --sync "$window"
  sleep 0.3
}

# press X Y: a click at X,Y of the window (the buttons sit below the menu bar: Start at 196,50,
# Quit at 324,50, File Open at 68,50).
press() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

# menu LETTER ENTRY: the menu by its Alt mnemonic, then its entry by its own.
menu() {
  focus
  xdotool key "alt+$1"
  sleep 0.4
  xdotool key "$2"
}

# save_console FILE: View > Save console as, to FILE, waited for.
save_console() {
  rm -f "$1"
  menu v s
  await_window 'Save console as' >/dev/null || fail "no save dialog"
  sleep 0.5
  xdotool key ctrl+a
  xdotool type --delay 20 "$1"
  xdotool key Return
  until_true 30 test -f "$1" || fail "the console was not saved to $1: $(tail -n 5 "$work/flashmon.log")"
  closed 'Save console as' || fail "the save dialog stayed"
  sleep 0.3
}

# answer_information: the Information box that ends a transfer, waited for and answered.
answer_information() {
  local box
  box=$(await_window Information "${1:-120}") && [ -n "$box" ] || fail "no Information box: $(tail -n 5 "$work/flashmon.log")"
  xdotool windowfocus --sync "$box" key Return
  closed Information || fail "the Information box did not close"
}

#!/usr/bin/env bash
# The real program under Xvfb with Com1 on a pseudo-terminal that says what the test tells it:
# the View menu opened by its mnemonic, the line being received turned on by its own, and what
# the console shows read back through View > Save console as (no accessibility needed). A prompt
# without a line end shows only with the choice on, and the whole line then takes its place.
#
#   xvfb_view.sh FLASHMON
set -euo pipefail
flashmon=$(realpath "$1")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" view

# The board: the master side of a pty whose slave is mapped as Com1. What is written to the
# fifo board.say goes to the window; what the window sends is read and dropped.
mkdir -p "$work/config/flashmon/dosdevices"
mkfifo "$work/board.say"
/usr/bin/python3 - "$work/config/flashmon/dosdevices/com1" "$work/board.say" "$work/board.ready" <<'PY' &
import os, select, sys, tty
link, say, ready = sys.argv[1:4]
master, slave = os.openpty()
tty.setraw(slave)
os.symlink(os.ttyname(slave), link)
open(ready, "w").close()
said = os.open(say, os.O_RDWR)  # kept open: no end of file between the test's writes
while True:
    readable, _, _ = select.select([master, said], [], [])
    if master in readable:
        os.read(master, 4096)
    if said in readable:
        os.write(master, os.read(said, 4096))
PY
pids+=($!)
until_true 10 test -f "$work/board.ready" || fail "the pty board did not start"

board() { printf "$1" >"$work/board.say"; sleep 0.3; }

# save NAME: View > Save console as, to $work/NAME, and waits for the file.
save() {
  local dialog
  # The window takes the X input focus (no window manager here), so that its mnemonics work.
  xdotool windowfocus --sync "$window"
  sleep 0.3
  xdotool key alt+v
  sleep 0.3
  xdotool key s
  dialog=$(timeout 20 xdotool search --sync --onlyvisible --name '^Save console as$' | head -n 1) \
    || fail "no save dialog"
  sleep 0.5
  xdotool key ctrl+a
  xdotool type --delay 20 "$work/$1"
  xdotool key Return
  for _ in $(seq 100); do [ -f "$work/$1" ] && break; sleep 0.1; done
  [ -f "$work/$1" ] || fail "the console was not saved to $1: $(cat "$work/flashmon.log")"
  for _ in $(seq 50); do xdotool search --onlyvisible --name '^Save console as$' >/dev/null || break; sleep 0.1; done
  sleep 0.3
}

# expect NAME TEXT: the saved console is exactly TEXT (printf form).
expect() {
  local want
  want=$(printf "$2" | od -An -c)
  [ "$(od -An -c <"$work/$1")" = "$want" ] || fail "$1 holds [$(od -An -c <"$work/$1")], expected [$want]"
  echo "ok: $1"
}

open_window "$flashmon"

board 'boot\r\n=> '
save off.txt
expect off.txt '\nboot\n'

# View, then "Show the line being &received" by its mnemonic: the prompt shows at once.
xdotool windowfocus --sync "$window"
sleep 0.3
xdotool key alt+v
sleep 0.3
xdotool key r
sleep 0.3
save prompt.txt
expect prompt.txt '\nboot\n=> \n'

board 'he'
save partial.txt
expect partial.txt '\nboot\n=> he\n'

board 'lp\r\nHelp text\r\n=> '
save whole.txt
expect whole.txt '\nboot\n=> help\nHelp text\n=> \n'

kill "$app" 2>/dev/null || true
echo "passed: the View menu under Xvfb"

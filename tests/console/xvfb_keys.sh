#!/usr/bin/env bash
# The real program under Xvfb with Com1 on a pseudo-terminal: keys typed with xdotool, as the X
# server delivers them, and the bytes that reach the board. Keys that type no character send
# nothing (X11 gives Delete the text DEL), Tab goes to the board, and Ctrl+Tab / Ctrl+Shift+Tab
# take the focus out of the console and Tab / Shift+Tab bring it back.
#
#   xvfb_keys.sh FLASHMON
set -euo pipefail
flashmon=$(realpath "$1")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" keys

# The board: the master side of a pty whose slave is mapped as Com1; every byte it gets is
# appended to board.bin.
mkdir -p "$work/config/flashmon/dosdevices"
/usr/bin/python3 - "$work/config/flashmon/dosdevices/com1" "$work/board.bin" "$work/board.ready" <<'PY' &
import os, sys, tty
link, out, ready = sys.argv[1:4]
master, slave = os.openpty()
tty.setraw(slave)
os.symlink(os.ttyname(slave), link)
open(ready, "w").close()
with open(out, "ab", buffering=0) as sink:
    while True:
        sink.write(os.read(master, 4096))
PY
pids+=($!)
until_true 10 test -f "$work/board.ready" || fail "the pty board did not start"
: >"$work/board.bin"

open_window "$flashmon"

# Each step types its keys and ends with a letter typed into the console; the step passes when
# what the board got, up to and including that letter, is exactly what is expected. Waiting for
# the letter (not for a quiet spell) keeps the steps event-driven.
taken=0
failed=()
step() {  # step WHAT HEX KEYS...
  local what=$1 hex=$2 want size got
  shift 2
  xdotool key "$@"
  want=$(( (${#hex} + 1) / 3 ))
  for _ in $(seq 100); do
    size=$(stat -c %s "$work/board.bin")
    [ "$size" -ge "$((taken + want))" ] && break
    sleep 0.05
  done
  got=$(tail -c +"$((taken + 1))" "$work/board.bin" | head -c "$((size - taken))" | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //;s/ $//')
  taken=$size
  if [ "$got" = "$hex" ]; then
    echo "ok: $what -> [$hex]"
  else
    echo "WRONG: $what -> [$got], expected [$hex]"
    failed+=("$what")
  fi
}

step "a" "61" a
for key in Delete KP_Delete Left Right Up Down Home End Prior Next Insert F1 F5 F12; do
  step "$key, then x" "78" "$key" x
done
step "Tab, then x" "09 78" Tab x
step "Ctrl+Z, then x" "1a 78" ctrl+z x
# Out of the console to File Open (b goes nowhere), Shift+Tab back in.
step "Ctrl+Tab, b on the button, Shift+Tab back, then c" "63" ctrl+Tab b shift+Tab c
# Backwards out of the console to Quit (d goes nowhere), Tab wraps back in.
step "Ctrl+Shift+Tab, d on the button, Tab back, then e" "65" ctrl+shift+Tab d Tab e
[ ${#failed[@]} -eq 0 ] || fail "${failed[*]}"
echo "passed: keys under Xvfb"

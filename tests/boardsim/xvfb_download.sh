#!/usr/bin/env bash
# The real program under Xvfb against boardsim, driven as a person would with xdotool: Start
# pressed, a whole download, the information dialog closed, the window closed by Quit, exit 0,
# and the board's flash equal to the image.
#
#   xvfb_download.sh FLASHMON BOARDSIM IMAGE.srec IMAGE.bin
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2") srec=$(realpath "$3") bin=$(realpath "$4")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" xvfb

start_board "$boardsim" --erase-ms 0

put_image "$srec"
open_window "$flashmon"

# Start: the button at 144,16, 105 x 49.
xdotool mousemove --window "$window" 196 40 click 1
dialog=$(timeout 120 xdotool search --sync --onlyvisible --name '^Information$' | head -n 1) \
  || fail "no dialog after Start"
# The dialog comes when the transfer has ended; the board reports once it has taken it all.
for _ in $(seq 200); do [ -f "$work/flash.bin" ] && break; sleep 0.1; done
cmp -s "$work/flash.bin" "$bin" || fail "the board's flash differs from the image"

xdotool key Return
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Information$' >/dev/null || break; sleep 0.1; done
xdotool search --onlyvisible --name '^Information$' >/dev/null && fail "the dialog did not close"

# Quit: the button at 272,16, 105 x 49.
xdotool mousemove --window "$window" 324 40 click 1
await_exit 10 Quit
grep -q "programmed" "$work/board.log" || fail "the board did not report the download"
echo "passed: a whole download under Xvfb, dialog closed, Quit, exit 0"

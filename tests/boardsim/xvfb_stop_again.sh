#!/usr/bin/env bash
# The real program under Xvfb against boardsim paced at 57600: Escape during a transfer, Stop;
# the board complains of the image it was cut off in, and flashmon shows the complaint without
# answering it. The image file is then replaced (a rebuilt image) and the board reset: the
# whole dialogue runs again (space, E, L, the image) and the board's flash equals the new image.
#
#   xvfb_stop_again.sh FLASHMON BOARDSIM FIRST.srec SECOND.srec SECOND.bin
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2") first=$(realpath "$3") second=$(realpath "$4") bin=$(realpath "$5")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" stop-again

# Silent until reset: each download starts with the test's SIGUSR1.
start_board "$boardsim" --erase-ms 0 --baud 57600 --countdown-ms 3600000
put_image "$first"
export FLASHMON_TRACE=1  # the device calls, on the program's standard error (flashmon.log)
open_window "$flashmon" --log "$work/session.log"

press 196 50  # Start
sleep 0.5
kill -USR1 "$board"
until_true 60 in_file "$work/session.log" 'transfer started' || fail "no transfer: $(tail -n 5 "$work/flashmon.log")"
sleep 1
focus
xdotool key Escape
question=$(await_window 'Monitoring Program' 20) && [ -n "$question" ] || fail "no question after Escape"
xdotool windowfocus --sync "$question" key alt+s
until_true 60 in_file "$work/session.log" 'transfer ended' || fail "the transfer did not end after Stop"
in_file "$work/session.log" 'transfer ended: Transfer stopped' ||
  fail "the transfer ended otherwise: $(grep 'transfer ended' "$work/session.log")"
answer_information 30  # the board holds a partial image
[ -f "$work/flash.bin" ] && fail "the board programmed an image after Stop"
writes() { grep -c ' WriteFile(' "$work/flashmon.log" || true; }
stopped=$(writes)

# The board gives up on the image after 3 s of silence and says so; the complaint is shown
# (logged), and nothing answers it.
until_true 30 in_file "$work/session.log" 'Download error' || fail "flashmon did not show the board's complaint"
sleep 2
[ "$(writes)" -eq "$stopped" ] || fail "flashmon wrote to the board after the transfer stopped: $(grep ' WriteFile(' "$work/flashmon.log" | tail -n 2)"
complaint=$(grep -n 'says "Download error' "$work/board.log" | head -n 1 | cut -d: -f1)
tail -n "+$complaint" "$work/board.log" | grep -q 'received' &&
  fail "the complaint was answered: $(tail -n "+$complaint" "$work/board.log" | grep received)"

# A rebuilt image, then the reset.
put_image "$second"
reset_at=$(($(wc -l <"$work/board.log") + 1))
kill -USR1 "$board"
until_true 60 at_least 2 "$work/session.log" 'transfer started' ||
  fail "no second transfer after the reset: $(tail -n 5 "$work/session.log")"
answer_information 300
in_file "$work/session.log" 'transfer ended: Transfer Compelete' ||
  fail "the second transfer did not complete: $(grep 'transfer ended' "$work/session.log"); $(tail -n 2 "$work/board.log")"
until_true 60 in_file "$work/board.log" "written to" || fail "the board did not take the whole image"
cmp -s "$work/flash.bin" "$bin" || fail "the board's flash differs from the image"
# The whole dialogue, once: space, E, L, each as its prompt came.
got=$(tail -n "+$reset_at" "$work/board.log" | grep -oE "received '.'|loader entered|download started|image again" | tr '\n' ,)
[ "$got" = "received ' ',loader entered,received 'E',received 'L',download started," ] ||
  fail "the dialogue after the reset went [$got]"
kill -0 "$app" || fail "flashmon ended"
echo "passed: Stop, the complaint shown and not answered, a reset, and the whole dialogue again to a byte-exact flash"

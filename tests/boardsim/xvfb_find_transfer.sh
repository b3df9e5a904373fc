#!/usr/bin/env bash
# The real program under Xvfb against boardsim paced at 57600: the Find dialog open during a
# transfer of the large image (a minute at the line's pace; a board that runs late on a busy
# machine takes what waits at once), opened by F3 (Find next with nothing to find asks what to
# find) and by View > Find.... The image keeps going out while the dialog is open (the board
# takes records all along), the board's flash equals the image, and "Transfer Compelete" comes
# only once the dialog has closed, never while the board has complained.
#
#   xvfb_find_transfer.sh FLASHMON BOARDSIM IMAGE.srec IMAGE.bin
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2") srec=$(realpath "$3") bin=$(realpath "$4")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" find-transfer

# Silent until reset: the download starts with the test's SIGUSR1.
start_board "$boardsim" --erase-ms 0 --baud 57600 --countdown-ms 3600000
put_image "$srec"
open_window "$flashmon" --log "$work/session.log"

records() { grep -c 'record S[123] at' "$work/board.log" || true; }

# hold_find HOW: the Find dialog opened by HOW (F3, or the View menu) and held open 5 s, while
# the board goes on taking the image. Leaves find (its X id) open.
hold_find() {
  local how=$1 before after
  if [ "$how" = F3 ]; then
    focus
    xdotool key F3
  else
    menu v f
  fi
  find=$(await_window Find 20) && [ -n "$find" ] || fail "$how: no Find dialog"
  before=$(records)
  sleep 5
  after=$(records)
  shown Find || fail "$how: the Find dialog closed by itself"
  # Some 250 records a second go over the line: far fewer means the dialog held the transfer,
  # unless the image has all gone.
  [ "$((after - before))" -ge 500 ] || in_file "$work/board.log" "written to" ||
    fail "$how: the board took $((after - before)) records in the 5 s the dialog was open"
  echo "ok: $how, $((after - before)) records in the 5 s the dialog was open"
}

press 196 50  # Start
sleep 0.5
kill -USR1 "$board"
until_true 60 in_file "$work/session.log" 'transfer started' || fail "no transfer: $(tail -n 5 "$work/flashmon.log")"

# F3 with nothing to find asks what to find: opened a second into the transfer, closed in its
# middle.
sleep 1
hold_find F3
in_file "$work/session.log" 'transfer ended' && fail "the transfer ended while the dialog was open"
xdotool windowfocus --sync "$find" key Escape
closed Find || fail "the Find dialog did not close"

# View > Find... three quarters of the way, held open until the board has taken the whole image:
# the ending and its box wait for the dialog.
until_true 300 at_least $(($(grep -c '^S[123]' "$srec") * 3 / 4)) "$work/board.log" 'record S' ||
  fail "the transfer did not go on"
hold_find menu
# A board that takes nothing for 20 s will take no more: the dialog is closed, so that the log
# says how the transfer ended.
taken=$(records) still=$SECONDS
until in_file "$work/board.log" "written to"; do
  if [ "$(records)" -ne "$taken" ]; then taken=$(records) still=$SECONDS; fi
  if [ $((SECONDS - still)) -ge 20 ]; then
    xdotool windowfocus --sync "$find" key Escape
    sleep 3
    fail "the board took no more after $taken records: $(grep 'transfer ended' "$work/session.log"); $(tail -n 2 "$work/board.log")"
  fi
  sleep 0.2
done
sleep 2
shown Information && fail "the transfer's ending opened its box over the Find dialog"
in_file "$work/session.log" 'transfer ended' && fail "the transfer's ending was taken while the Find dialog was open"
xdotool windowfocus --sync "$find" key Escape
closed Find || fail "the Find dialog did not close"

answer_information
in_file "$work/session.log" 'transfer ended: Transfer Compelete' ||
  fail "the transfer did not complete: $(grep 'transfer ended' "$work/session.log")"
cmp -s "$work/flash.bin" "$bin" || fail "the board's flash differs from the image"
in_file "$work/board.log" "Download error" && fail "the board complained: $(grep 'Download error' "$work/board.log")"
kill -0 "$app" || fail "flashmon ended"
echo "passed: the Find dialog open during a transfer held nothing, and the flash is the image"

#!/usr/bin/env bash
# The real program under Xvfb against boardsim paced at 57600: the Line or Port menu opened
# before a transfer begins stays open as the image starts to go out, and an entry picked from
# it then (Send break, DTR, Reset board, another speed, another port) is refused with a word in
# the status bar: no box opens, the port is left alone (no line or setting call in the device
# trace) and the board's flash equals the image.
#
#   xvfb_menu_transfer.sh FLASHMON BOARDSIM IMAGE.srec IMAGE.bin
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2") srec=$(realpath "$3") bin=$(realpath "$4")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" menu-transfer

# Silent until reset; its erase leaves the time to open a menu before the image is asked for.
start_board "$boardsim" --erase-ms 1000 --baud 57600 --countdown-ms 3600000
put_image "$srec"
export FLASHMON_TRACE=1  # the device calls, on the program's standard error (flashmon.log)
open_window "$flashmon" --log "$work/session.log"

# What would touch the line or its settings.
line_calls() { grep -cE 'trace .* (EscapeCommFunction|SetCommState|SetCommBreak|ClearCommBreak)\(' "$work/flashmon.log" || true; }
# shot NAME: a picture of the window now; status NAME: its status bar's left part, where the
# transfer's progress and words show.
shot() { import -window "$window" "$work/$1.ppm"; }
status() {
  local height
  height=$(identify -format %h "$work/$1.ppm")
  convert "$work/$1.ppm" -crop 450x20+0+$((height - 21)) +repage "$work/$1-status.png"
}
differ() { [ "$(compare -metric AE "$work/$1-status.png" "$work/$2-status.png" null: 2>&1 || true)" != 0 ]; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
judged=()  # the rounds whose word was seen to stay

# pick ROUND MENU KEYS...: Start, the menu opened by its mnemonic, the board reset; once the
# transfer has begun, KEYS pick an entry of the menu still open.
pick() {
  local round=$1 menu=$2 calls
  shift 2
  rm -f "$work/flash.bin"
  press 196 50  # Start
  sleep 0.5
  calls=$(line_calls)
  focus
  xdotool key "alt+$menu"
  sleep 0.5
  kill -USR1 "$board"
  until_true 60 at_least "$round" "$work/session.log" 'transfer started' ||
    fail "$*: no transfer: $(tail -n 5 "$work/session.log")"
  sleep 0.3
  shot "before-$round"
  picked=$(date +%s%N)
  for key in "$@"; do
    xdotool key "$key"
    sleep 0.2
  done
  shot "word-$round"
  word_ms=$(ms_since "$picked")
  sleep 0.5
  shot "still-$round"
  still_ms=$(ms_since "$picked")
  at_least "$round" "$work/board.log" "written to" && fail "$*: the transfer ended before the word could be seen"
  # The word stays 3 s, where the progress changes every quarter of a second. A picture taken
  # later than that tells nothing; one round of each menu must be quick enough (see the end).
  [ "$word_ms" -lt 2800 ] || fail "$*: the picture took $word_ms ms, too slow to catch a word that stays 3 s"
  for name in before word still; do status "$name-$round"; done
  differ "before-$round" "word-$round" || fail "$*: the status bar did not change"
  if [ "$still_ms" -lt 2800 ]; then
    differ "word-$round" "still-$round" && fail "$*: the status bar holds no word (it changed half a second later)"
    judged+=("$round")
  fi
  for title in 'Monitoring Program' Information 'Other port'; do
    shown "$title" && fail "$*: a box opened during the transfer: $title"
  done
  answer_information
  at_least "$round" "$work/session.log" 'transfer ended: Transfer Compelete' ||
    fail "$*: the transfer did not complete: $(grep 'transfer ended' "$work/session.log" | tail -n 1); $(tail -n 2 "$work/board.log")"
  # The box comes once the image has left flashmon; the board may still be taking its end.
  until_true 60 at_least "$round" "$work/board.log" "written to" || fail "$*: the board did not take the whole image"
  cmp -s "$work/flash.bin" "$bin" || fail "$*: the board's flash differs from the image"
  sleep 0.5
  [ "$(line_calls)" -eq "$calls" ] || fail "$*: the port was touched: $(grep -E 'EscapeCommFunction|SetComm|CommBreak' "$work/flashmon.log" | tail -n 3)"
  echo "ok: $menu $* (pictures after $word_ms and $still_ms ms)"
}

pick 1 l b        # Line > Send break
pick 2 l d        # Line > DTR
pick 3 l e        # Line > Reset board
pick 4 p s Return # Port > Speed > 1200
pick 5 p o        # Port > Other port...
# One word for the Line menu's entries, another for the Port menu's; each seen to stay in one
# round at least.
differ word-1 word-2 && fail "DTR and Send break were refused in other words"
differ word-1 word-3 && fail "Reset board and Send break were refused in other words"
differ word-4 word-5 && fail "another speed and another port were refused in other words"
differ word-1 word-4 || fail "the Port menu's refusal reads as the Line menu's"
case " ${judged[*]} " in *" "[123]" "*) ;; *) fail "the pictures of the Line menu's rounds were all too slow to tell a word" ;; esac
case " ${judged[*]} " in *" "[45]" "*) ;; *) fail "the pictures of the Port menu's rounds were all too slow to tell a word" ;; esac
in_file "$work/board.log" "Download error" && fail "the board complained: $(grep 'Download error' "$work/board.log")"
kill -0 "$app" || fail "flashmon ended"
echo "passed: entries picked from a menu opened before the transfer were refused, with no box and the flash intact"

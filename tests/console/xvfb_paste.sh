#!/usr/bin/env bash
# The real program under Xvfb with Com1 on a pseudo-terminal: text put on the X clipboard by
# another program, pasted with Shift+Insert in the console, reaches the board as typed keys,
# each line end as CR, and paced; Ctrl+V stays a key (22) and pastes nothing. Then the Line
# menu from the keyboard: a break of about 250 ms and DTR switched off, read back from the device
# trace (a pty has no modem lines, and refuses DTR).
#
#   xvfb_paste.sh FLASHMON
set -euo pipefail
flashmon=$(realpath "$1")
command -v xclip >/dev/null || { echo "xclip is missing: skipped"; exit 77; }

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" paste

# The board: the master side of a pty whose slave is mapped as Com1; every byte it gets is
# appended to board.bin, and the time it came (seconds since the first) to board.times.
mkdir -p "$work/config/flashmon/dosdevices"
/usr/bin/python3 - "$work/config/flashmon/dosdevices/com1" "$work/board.bin" "$work/board.times" "$work/board.ready" <<'PY' &
import os, sys, time, tty
link, out, times, ready = sys.argv[1:5]
master, slave = os.openpty()
tty.setraw(slave)
os.symlink(os.ttyname(slave), link)
open(ready, "w").close()
first = None
with open(out, "ab", buffering=0) as sink, open(times, "a", buffering=1) as stamps:
    while True:
        data = os.read(master, 4096)
        now = time.monotonic()
        first = now if first is None else first
        sink.write(data)
        for _ in data:
            stamps.write("%.4f\n" % (now - first))
PY
pids+=($!)
until_true 10 test -f "$work/board.ready" || fail "the pty board did not start"

export FLASHMON_TRACE=1  # the device calls, on the program's standard error (flashmon.log)
open_window "$flashmon"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"

wait_for_bytes() {  # wait_for_bytes COUNT: until board.bin holds COUNT bytes (10 s at most)
  for _ in $(seq 200); do
    [ "$(stat -c %s "$work/board.bin")" -ge "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

# Ctrl+V: the key, nothing from the clipboard.
printf 'nope' | xclip -selection clipboard 2>/dev/null
xclip -selection clipboard -o >/dev/null  # the clipboard is served before the key goes
xdotool key ctrl+v
wait_for_bytes 1 || fail "Ctrl+V sent nothing"
sleep 0.3
[ "$(od -An -tx1 "$work/board.bin" | tr -d ' \n')" = "16" ] || fail "Ctrl+V sent $(od -An -tx1 "$work/board.bin")"
: >"$work/board.bin"
: >"$work/board.times"

# Two lines with a Unix and a DOS line end, then a third without one.
text=$'echo one\necho two\r\nthree'
want=$'echo one\recho two\rthree'
printf '%s' "$text" | xclip -selection clipboard 2>/dev/null
xdotool key shift+Insert
wait_for_bytes "${#want}" || fail "the board got [$(cat -v "$work/board.bin")], expected [$(printf '%s' "$want" | cat -v)]"
sleep 0.3
got=$(cat "$work/board.bin")
[ "$got" = "$want" ] || fail "the board got [$(printf '%s' "$got" | cat -v)], expected [$(printf '%s' "$want" | cat -v)]"
# Paced: 23 bytes at a byte each 5 ms with two pauses after CR take well over 100 ms, where an
# unpaced paste arrives at once.
span=$(tail -n 1 "$work/board.times")
awk -v s="$span" 'BEGIN { exit !(s >= 0.1) }' || fail "the paste came in $span s: not paced"
# The Line menu by its mnemonics. Without a window manager the window is active once clicked.
xdotool mousemove --window "$window" 300 300 click 1
sleep 0.3
sent=$(stat -c %s "$work/board.bin")
xdotool keydown Alt_L key l keyup Alt_L
sleep 0.3
xdotool key b
for _ in $(seq 40); do grep -q 'CLRBREAK' "$work/flashmon.log" && break; sleep 0.05; done
times=$(grep -E 'EscapeCommFunction\(.*(SETBREAK|CLRBREAK)' "$work/flashmon.log" | awk '{print $3}' | tr '\n' ' ')
read -r set clear _ <<<"$times" || true
[ -n "${clear:-}" ] || fail "no break in the trace: [$times]"
awk -v a="$set" -v b="$clear" 'BEGIN { d = b - a; exit !(d >= 0.2 && d <= 1.0) }' ||
  fail "the break lasted $set..$clear s, not about 250 ms"
xdotool keydown Alt_L key l keyup Alt_L
sleep 0.3
xdotool key d
for _ in $(seq 40); do grep -q 'CLRDTR' "$work/flashmon.log" && break; sleep 0.05; done
grep -q 'EscapeCommFunction(.*CLRDTR' "$work/flashmon.log" || fail "DTR was not switched off"
sleep 0.2
[ "$(stat -c %s "$work/board.bin")" -eq "$sent" ] || fail "the menu's keys went to the board: $(tail -c +$((sent + 1)) "$work/board.bin" | od -An -c)"
kill -0 "$app" || fail "flashmon ended"

# A screenshot for a look by hand, when asked.
if [ -n "${FLASHMON_SHOT:-}" ]; then import -window root "$FLASHMON_SHOT"; fi
echo "passed: paste and the Line menu under Xvfb (${#want} bytes in $span s; break $set..$clear s)"

#!/usr/bin/env bash
# The real program under Xvfb with Com1 on a pseudo-terminal: text put on the X clipboard by
# another program, pasted with Shift+Insert in the console, reaches the board as typed keys,
# each line end as CR, and paced; Ctrl+V stays a key (22) and pastes nothing.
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
for _ in $(seq 100); do [ -f "$work/board.ready" ] && break; sleep 0.1; done
[ -f "$work/board.ready" ] || fail "the pty board did not start"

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
printf 'nope' | xclip -selection clipboard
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
printf '%s' "$text" | xclip -selection clipboard
xdotool key shift+Insert
wait_for_bytes "${#want}" || fail "the board got [$(cat -v "$work/board.bin")], expected [$(printf '%s' "$want" | cat -v)]"
sleep 0.3
got=$(cat "$work/board.bin")
[ "$got" = "$want" ] || fail "the board got [$(printf '%s' "$got" | cat -v)], expected [$(printf '%s' "$want" | cat -v)]"
# Paced: 23 bytes at a byte each 5 ms with two pauses after CR take well over 100 ms, where an
# unpaced paste arrives at once.
span=$(tail -n 1 "$work/board.times")
awk -v s="$span" 'BEGIN { exit !(s >= 0.1) }' || fail "the paste came in $span s: not paced"
# A screenshot for a look by hand, when asked.
if [ -n "${FLASHMON_SHOT:-}" ]; then import -window root "$FLASHMON_SHOT"; fi
echo "passed: paste under Xvfb (${#want} bytes in $span s)"

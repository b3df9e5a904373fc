#!/usr/bin/env bash
# The real program under Xvfb against boardsim paced at 57600, driven with xdotool: Start, a
# large image under way; the window keeps painting (two screenshots a second apart differ, also
# while the question is open); Quit asks, Stop ends the transfer and flashmon exits 0; the board
# took whole records only, the image's first ones in order.
#
#   xvfb_quit_transfer.sh FLASHMON BOARDSIM IMAGE.srec
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2") srec=$(realpath "$3")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" xvfb-quit

start_board "$boardsim" --erase-ms 0 --baud 57600

put_image "$srec"
open_window "$flashmon" --log "$work/session.log"

# Two pictures of the window a second apart: the progress bar and the status bar move.
changes() {
  import -window "$window" "$work/$1-a.png"
  sleep 1
  import -window "$window" "$work/$1-b.png"
  compare -metric AE "$work/$1-a.png" "$work/$1-b.png" null: 2>&1 || true
}

# Start: the button at 144,16 of the client area, 105 x 49, below the menu bar.
xdotool mousemove --window "$window" 196 50 click 1
for _ in $(seq 100); do grep -q 'transfer started' "$work/session.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'transfer started' "$work/session.log" || fail "no transfer after Start: $(cat "$work/flashmon.log")"
sleep 1
differ=$(changes sending)
[ "${differ%% *}" != 0 ] || fail "the window did not change during the transfer"

# Quit: the button at 272,16; the question comes, the transfer going on meanwhile.
xdotool mousemove --window "$window" 324 50 click 1
question=$(timeout 10 xdotool search --sync --onlyvisible --name '^Monitoring Program$' | head -n 1) \
  || fail "no question after Quit"
differ=$(changes asking)
[ "${differ%% *}" != 0 ] || fail "the window did not change while the question was open"
kill -0 "$app" 2>/dev/null || fail "flashmon ended before the answer"

xdotool windowfocus --sync "$question" key alt+s
await_exit 10 "Quit and Stop"
grep -q 'transfer ended: Transfer stopped' "$work/session.log" || fail "the log does not say the transfer stopped"
grep -q 'partial image' "$work/flashmon.log" || fail "flashmon did not say the board holds a partial image"
[ -f "$work/flash.bin" ] && fail "the board programmed an image"

# The records the board took are the image's first ones, whole and in order, and not all.
/usr/bin/python3 - "$srec" "$work/board.log" <<'EOF' || fail "the board did not take a prefix of the image"
import re, sys
wanted = []
for line in open(sys.argv[1]):
    line = line.strip()
    if line[:2] in ("S1", "S2", "S3"):
        width = {"S1": 4, "S2": 6, "S3": 8}[line[:2]]
        count = int(line[2:4], 16)
        wanted.append((line[:2], int(line[4:4 + width], 16), count - width // 2 - 1))
got = [(f"S{m[1]}", int(m[2], 16), int(m[3]))
       for m in re.finditer(r"record S([123]) at 0x([0-9A-F]+), (\d+) data bytes", open(sys.argv[2]).read())]
print(f"the board took {len(got)} of {len(wanted)} data records")
for i, (g, w) in enumerate(zip(got, wanted)):
    if g != w:
        print(f"record {i + 1}: the board took {g}, the image holds {w}")
        break
sys.exit(0 if 0 < len(got) < len(wanted) and got == wanted[:len(got)] else 1)
EOF
echo "passed: the window painted during the transfer and the question, Quit and Stop ended it, exit 0"

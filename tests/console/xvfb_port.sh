#!/usr/bin/env bash
# The real program under Xvfb: the Port menu opened by its mnemonic switches from Com1 to
# another board's pty (Other port...) and changes the speed, and the pty's termios, read back,
# show the change; the console's keys then reach the new board, and Com1's pty is left alone.
#
#   xvfb_port.sh FLASHMON
set -euo pipefail
flashmon=$(realpath "$1")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" port

# Two boards: ptys whose slaves stay open here; A is mapped as Com1, B is named by its path.
# What each gets is appended to A.bin and B.bin.
mkdir -p "$work/config/flashmon/dosdevices"
/usr/bin/python3 - "$work" <<'PY' &
import os, select, sys, tty
work = sys.argv[1]
boards = {}
for name in ("A", "B"):
    master, slave = os.openpty()
    tty.setraw(slave)
    boards[master] = open(os.path.join(work, name + ".bin"), "ab", buffering=0)
    with open(os.path.join(work, name + ".path"), "w") as f:
        f.write(os.ttyname(slave))
    if name == "A":
        os.symlink(os.ttyname(slave), os.path.join(work, "config/flashmon/dosdevices/com1"))
open(os.path.join(work, "boards.ready"), "w").close()
while True:
    for fd in select.select(list(boards), [], [])[0]:
        boards[fd].write(os.read(fd, 4096))
PY
pids+=($!)
until_true 10 test -f "$work/boards.ready" || fail "the pty boards did not start"
a=$(cat "$work/A.path")
b=$(cat "$work/B.path")

# speed PATH: the output speed the pty's driver holds, in bits per second.
speed() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys, termios
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
ospeed = termios.tcgetattr(fd)[5]
os.close(fd)
names = {getattr(termios, n): n[1:] for n in dir(termios) if n[0] == "B" and n[1:].isdigit()}
print(names.get(ospeed, "?"))
PY
}
# wait_for FILE TEXT: until FILE holds TEXT (5 s).
wait_for() {
  for _ in $(seq 100); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

open_window "$flashmon"
[ "$(speed "$a")" = 57600 ] || fail "Com1 did not open at 57600: $(speed "$a")"

# The window takes the X input focus (no window manager here), so that its mnemonics work.
xdotool windowfocus --sync "$window"
sleep 0.3

# Port > Other port...: the path typed into the question, Enter.
xdotool key alt+p
sleep 0.5
xdotool key o
dialog=$(timeout 10 xdotool search --sync --onlyvisible --name '^Other port$' | head -n 1) \
  || fail "no Other port question: $(cat "$work/flashmon.log")"
xdotool key ctrl+a
xdotool type --delay 20 "$b"
xdotool key Return
sleep 1
xdotool type --delay 50 k
wait_for "$work/B.bin" k || fail "a key typed after choosing $b did not reach it: $(cat "$work/flashmon.log")"

# Port > Speed > 115200: seven down from the first rate. The focus is given back
# after the question has closed.
xdotool windowfocus --sync "$window"
sleep 0.3
xdotool key alt+p
sleep 0.5
xdotool key s
sleep 0.3
xdotool key Home Down Down Down Down Down Down Down Return
got=""
for _ in $(seq 50); do got=$(speed "$b"); [ "$got" = 115200 ] && break; sleep 0.1; done
[ "$got" = 115200 ] || fail "the speed of $b is $got, not 115200"
[ "$(speed "$a")" = 57600 ] || fail "Com1's pty was changed: $(speed "$a")"
xdotool type --delay 50 m
wait_for "$work/B.bin" m || fail "a key typed at 115200 did not reach $b"
[ ! -s "$work/A.bin" ] || fail "Com1's board got bytes: $(od -c "$work/A.bin")"
if [ -n "${FLASHMON_SCREENSHOT:-}" ]; then import -window root "$FLASHMON_SCREENSHOT"; fi
echo "passed: the Port menu under Xvfb"

#!/usr/bin/env bash
# Takes the README's picture of the window: flashmon under Xvfb, Com1 mapped to a
# pseudo-terminal on which a target prints a few boot lines, the window captured as a PNG.
#
#   scripts/screenshot.sh [path/to/flashmon] [output.png]
#
# Needs Xvfb, xdotool, ImageMagick's import and python3 (for the pseudo-terminal).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin/flashmon}
out=${2:-docs/flashmon-window.png}
display=":${FLASHMON_SCREENSHOT_DISPLAY:-97}"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

# The target: holds the master side, maps the slave as Com1, prints its banner once the
# window has opened the port.
mkdir -p "$work/flashmon/dosdevices"
python3 - "$work/flashmon/dosdevices/com1" <<'PY' &
import os, sys, time
master, slave = os.openpty()
os.symlink(os.ttyname(slave), sys.argv[1])
time.sleep(2.5)
for line in ["", "Boot loader 2.1 (vmfltot)", "Press space to enter the menu", "Erase started",
             "Erase OKAY", "Now send the image", ""]:
    os.write(master, (line + "\r\n").encode())
    time.sleep(0.05)
time.sleep(60)
PY
pids+=($!)
for _ in $(seq 50); do [ -L "$work/flashmon/dosdevices/com1" ] && break; sleep 0.1; done

DISPLAY="$display" XDG_CONFIG_HOME="$work" "$bin" >/dev/null 2>&1 &
pids+=($!)
window=$(DISPLAY="$display" timeout 20 xdotool search --sync --onlyvisible --name '^Monitoring: ' | head -n 1)
sleep 4
mkdir -p "$(dirname "$out")"
DISPLAY="$display" import -window "$window" "$out"
echo "window \"$(DISPLAY="$display" xdotool getwindowname "$window")\"" \
     "$(DISPLAY="$display" xdotool getwindowgeometry "$window" | tail -n 2 | tr -s ' \n' ' ')"
echo "saved $out"

#!/usr/bin/env bash
# Installs what is missing, builds, and starts flashmon.
#
# With Com1 mapped to a real serial device (a link in the device map that leads to one), flashmon
# runs on it. Otherwise this is a demo: the simulated board (boardsim) is started on a
# pseudo-terminal, Com1 points at it for this run only (a temporary XDG_CONFIG_HOME; the user's
# own map is never touched), and flashmon runs in a temporary folder holding a sample image as
# os.hex.tmp. Press Start: the board's countdown prompt is answered, and the whole download
# follows. FLASHMON_BOARD=real or FLASHMON_BOARD=sim picks either way regardless of the map.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${flashmon_packages[@]}"
build_flashmon build >/dev/null

map="${XDG_CONFIG_HOME:-$HOME/.config}/flashmon/dosdevices/com1"
board="${FLASHMON_BOARD:-}"
if [ -z "$board" ]; then
  if [ -c "$map" ]; then board=real; else board=sim; fi
fi
if [ "$board" = real ]; then
  exec build/bin/flashmon "$@"
fi

root="$PWD"
work="$(mktemp -d "${TMPDIR:-/tmp}/flashmon-demo.XXXXXX")"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cp "$root/build/samples/sample.srec" "$work/os.hex.tmp"
export XDG_CONFIG_HOME="$work/config"

# The board: a 57600 8N1 line, its flash written to flash.bin when a download completes.
# Its notes go to this terminal; Ctrl+R (or "reset" + Enter) typed in the console resets it.
"$root/build/bin/boardsim" --map "$XDG_CONFIG_HOME/flashmon/dosdevices" --baud 57600 \
  --output "$work/flash.bin" >"$work/boardsim.line" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/boardsim.line" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "run.sh: boardsim did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$work/boardsim.line" ] || { echo "run.sh: boardsim did not start" >&2; exit 1; }

echo "run.sh: demo on the simulated board ($(cat "$work/boardsim.line")). Press Start in the window."
status=0
(cd "$work" && "$root/build/bin/flashmon" "$@") || status=$?

if [ -f "$work/flash.bin" ]; then
  if cmp -s "$work/flash.bin" "$root/build/samples/sample.bin"; then
    echo "run.sh: the board's flash holds the sample image, byte for byte."
  else
    echo "run.sh: the board's flash differs from the sample image." >&2
  fi
fi
exit "$status"

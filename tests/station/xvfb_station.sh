#!/usr/bin/env bash
# The station's window under Xvfb, driven with xdotool: three boardsims, one of which cannot
# erase; Start all flashes the two others byte for byte and fails the third with its reason, each
# attempt a line in the results log; Start one and Stop one then end a run as stopped.
#
#   xvfb_station.sh FLASHMON BOARDSIM IMAGE.srec IMAGE.bin [SCREENSHOT.png]
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2") srec=$(realpath "$3") bin=$(realpath "$4")
shot=${5:-}

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" station

# board N OPTION...: boardsim N on its own pty, its flash in $work/flashN.bin.
board() {
  local n=$1
  shift
  "$boardsim" --map "$work/map$n" --output "$work/flash$n.bin" --erase-ms 0 "$@" \
    >"$work/board$n.line" 2>"$work/board$n.log" &
  pids+=($!)
  until_true 10 test -s "$work/board$n.line" || fail "boardsim $n did not start"
}
board 1 --baud 57600
board 2 --baud 57600
board 3 --erase-failures 4

cp "$srec" "$work/app.srec"
cat >"$work/line.station" <<INI
[station]
name=xvfb-line
image=app.srec
sha256=$(sha256sum "$work/app.srec" | cut -d' ' -f1)
ports=$work/map1/com1, $work/map2/com1, $work/map3/com1
timeout=20
identity="Boot loader ([0-9.]+)"
lock=true
INI
(cd "$work" && exec "$flashmon" --station line.station) >"$work/flashmon.log" 2>&1 &
app=$!
pids+=($app)
window=$(await_window 'Station: xvfb-line') || fail "no station window: $(cat "$work/flashmon.log")"
xdotool windowfocus --sync "$window"
sleep 0.3

results=$work/line-results.jsonl
# logged N: the results log holds N attempts or more.
logged() { [ "$(cat "$results" 2>/dev/null | wc -l)" -ge "$1" ]; }
xdotool key alt+a
if [ -n "$shot" ]; then
  sleep 2
  import -window "$window" "$shot"
fi
until_true 90 logged 3 || fail "not three attempts logged: $(cat "$results")"

# verdict PORT: the logged line of PORT's attempt.
line_of() { grep -F "\"port\":\"$1\"" "$results" | tail -n 1; }
for n in 1 2; do
  line_of "$work/map$n/com1" | grep -q '"verdict":"PASS","exit_status":0' || fail "board $n: $(line_of "$work/map$n/com1")"
  line_of "$work/map$n/com1" | grep -q '"identity":"1.0"' || fail "board $n has no identity"
  cmp -s "$work/flash$n.bin" "$bin" || fail "board $n's flash differs from the image"
done
line_of "$work/map3/com1" | grep -q '"verdict":"FAIL","exit_status":6' || fail "board 3: $(line_of "$work/map3/com1")"
[ "$(wc -l <"$work/line-results.csv")" -eq 4 ] || fail "the CSV file does not hold a header and three lines"

# The first row is selected: Start one, then Stop one, ends its run as stopped.
xdotool key alt+s
sleep 1
xdotool key alt+t
until_true 20 logged 4 || fail "the stopped attempt was not logged"
tail -n 1 "$results" | grep -q "\"port\":\"$work/map1/com1\".*\"verdict\":\"FAIL\".*stopped by the operator" \
  || fail "not logged as stopped: $(tail -n 1 "$results")"
kill -0 "$app" || fail "the station ended"
echo "passed: two boards flashed, one failed to erase, one run stopped; each logged"

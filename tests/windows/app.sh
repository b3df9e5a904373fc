#!/usr/bin/env bash
# The whole Windows program under Wine: flashmon.exe and its installer, cross-built by
# scripts/build-windows-app.sh (the first run builds Qt for Windows, then it is cached), run
# against boardsim (built natively) on COM1, which Wine maps to boardsim's pty:
#   1. --version, and --list-ports naming COM1 from the system's COM list;
#   2. headless: an image flashed byte for byte; exit 3 for a port that does not exist,
#      exit 4 for an image with a line too long, before the port is touched;
#   3. the window under Xvfb: its buttons drawn, a whole download driven with xdotool
#      (Start, the "Transfer Compelete" dialog closed, Quit), the board's flash equal to the
#      image; a screenshot is kept in the logs as window.png;
#   4. the installer: a silent install puts the program, its licence and notices and its
#      Start-menu entry in place, the installed program runs, a silent uninstall removes them;
#      the zip holds the program and the same notices.
# Prints SKIP and exits 0 only when Wine cannot be installed; any other failure exits non-zero.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=$root/build-win-app
logs=$build/logs
mkdir -p "$logs" "$build/wine"

# One run at a time: the runs share the build, the Wine prefix and the COM1 link.
exec 9>"$build/.app.lock"
flock 9

source scripts/deps.sh
if ! ensure_packages "${flashmon_wine_packages[@]}" >"$logs/install.log" 2>&1 || ! command -v wine >/dev/null; then
  echo "SKIP: Windows program tests not run: Wine could not be installed (see $logs/install.log)"
  exit 0
fi
ensure_packages "${flashmon_packages[@]}" "${flashmon_package_tools[@]}" "${flashmon_windows_packages[@]}" \
  >>"$logs/install.log" 2>&1 \
  || { echo "Windows program tests: installing the tools failed (see $logs/install.log)" >&2; exit 1; }

fail() {
  echo "Windows program tests: FAIL: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 40 "$2" >&2
  exit 1
}
stage_start=$SECONDS
stage_done() { echo "   ($(( SECONDS - stage_start )) s)"; stage_start=$SECONDS; }

echo "-- flashmon.exe and its installer (the first run builds Qt for Windows: half an hour or more)"
nice -n 19 scripts/build-windows-app.sh >"$logs/build.log" 2>&1 || fail "the Windows build failed" "$logs/build.log"
exe=$build/bin/flashmon.exe
setup=$build/packages/flashmon-setup.exe
zip=$(ls "$build"/packages/flashmon-*-windows-x86_64.zip)
stage_done

echo "-- boardsim (native)"
native=$build/native
{ cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHMON_WERROR=ON -DFLASHMON_GUI=OFF \
    -DFLASHMON_TESTS=OFF && nice -n 19 cmake --build "$native" -j2 --target boardsim image_sample; } \
  >"$logs/native.log" 2>&1 || fail "building boardsim failed" "$logs/native.log"
boardsim=$native/bin/boardsim
sample_srec=$native/samples/sample.srec
sample_bin=$native/samples/sample.bin
stage_done

work=$(mktemp -d "${TMPDIR:-/tmp}/flashmon-winapp.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of its own for the whole run: Wine's desktop process starts with the first
# program and keeps the display it found.
source tests/support/display.sh
start_display "$work/display" "$logs/xvfb.log"
unset WAYLAND_DISPLAY

# A Wine of our own, its messages in a file (a pipe would never close: Wine's services keep
# the starter's descriptors).
export WINEPREFIX=$build/wine/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
: >"$logs/wine.log"

# COM1 is a fixed symlink that each board points at its fresh pty (boardsim --map). Wine
# reads the mapping at session start, so the session that writes it ends before the tests.
link=$build/wine/com1
wineserver -k >/dev/null 2>&1  # a session left over by an interrupted run
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$link" /f \
  </dev/null >>"$logs/wine.log" 2>&1 || fail "setting up Wine failed" "$logs/wine.log"
wineserver -w

# start_board NAME [boardsim options]: a board on a fresh pty, COM1 leading to it, its flash
# written to $work/NAME.bin.
start_board() {
  local name=$1; shift
  "$boardsim" --map "$build/wine" --output "$work/$name.bin" --erase-ms 0 "$@" \
    >"$work/$name.line" 2>"$logs/$name.board.log" &
  board=$!
  pids+=($board)
  for _ in $(seq 100); do [ -s "$work/$name.line" ] && break; sleep 0.1; done
  [ -s "$work/$name.line" ] || fail "boardsim did not start" "$logs/$name.board.log"
}
stop_board() { kill "$board" 2>/dev/null; wait "$board" 2>/dev/null; }

# The first board is up when the session starts, so that Wine finds COM1 for its COM list.
start_board headless
# One session for all the tests: each program then starts in a fraction of a second.
wineserver -p </dev/null >>"$logs/wine.log" 2>&1
wine cmd /c exit </dev/null >>"$logs/wine.log" 2>&1  # brings Wine's services up once

# run NAME PROGRAM [ARGS]: runs a Windows program in $work, its standard output and error
# in $logs/NAME.out and .err; sets rc.
run() {
  local name=$1; shift
  (cd "$work" && timeout 300 wine "$@" </dev/null >"$logs/$name.out" 2>"$logs/$name.err")
  rc=$?
}

echo "-- the program's options under Wine"
run version "$exe" --version
[ "$rc" -eq 0 ] && grep -q '[0-9]\.[0-9]' "$logs/version.out" || fail "--version: exit $rc" "$logs/version.err"
run ports "$exe" --list-ports
[ "$rc" -eq 0 ] && grep -qi '^COM1\b' "$logs/ports.out" \
  || fail "--list-ports: exit $rc, no COM1 in: $(cat "$logs/ports.out")" "$logs/ports.err"
# Started from a console with its output redirected (cmd's ">"): the output is in the file,
# not on the console the program attaches to.
cp "$exe" "$work/flashmon.exe"
run redirected cmd /c "flashmon.exe --version > redirected.txt"
cmp -s "$work/redirected.txt" "$logs/version.out" \
  || fail "--version redirected by cmd: '$(cat "$work/redirected.txt")', not '$(cat "$logs/version.out")'" "$logs/redirected.out"
stage_done

echo "-- headless under Wine: a whole image over COM1"
cp "$sample_srec" "$work/image.srec"
run flash "$exe" --headless --port COM1 image.srec
[ "$rc" -eq 0 ] || fail "the headless flash ended with $rc" "$logs/flash.err"
for _ in $(seq 100); do [ -f "$work/headless.bin" ] && break; sleep 0.1; done
cmp -s "$work/headless.bin" "$sample_bin" || fail "the board's flash differs from the image"
stop_board

run noport "$exe" --headless --port COM250 image.srec
[ "$rc" -eq 3 ] || fail "a port that does not exist: exit $rc, not 3" "$logs/noport.err"
grep -q 'could not connect' "$logs/noport.err" || fail "a port that does not exist: no reason given" "$logs/noport.err"

# A record of 199 characters: refused whole, before COM1 (which leads nowhere now) is opened.
{ head -n 1 "$sample_srec"; printf 'S3%0197d\r\n' 0; tail -n +2 "$sample_srec"; } >"$work/long.srec"
run longline "$exe" --headless --port COM1 long.srec
[ "$rc" -eq 4 ] || fail "an image with a line too long: exit $rc, not 4" "$logs/longline.err"
grep -q 'Line 2 ' "$logs/longline.err" || fail "an image with a line too long: the line is not named" "$logs/longline.err"
stage_done

echo "-- the window under Wine and Xvfb: a whole download with xdotool"
start_board window
mkdir "$work/run"
cp "$sample_srec" "$work/run/os.hex.tmp"
(cd "$work/run" && exec wine "$exe") </dev/null >"$logs/window.out" 2>"$logs/window.err" &
app=$!
pids+=($app)
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Monitoring: os.hex.tmp$' | head -n 1) \
  || fail "no window" "$logs/window.err"
sleep 2
import -window root "$logs/window.png"
# The window's client area in X coordinates, and the buttons in it (the native test's
# places): File Open at 16,16, Start at 144,16, Quit at 272,16, each 105 x 49, in the designed
# form of 650 x 497 that sits between the menu bar and the status bar (taken as equally high:
# a few pixels either way still land inside the buttons). A button is drawn when its face is
# light and its caption dark.
eval "$(xdotool getwindowgeometry --shell "$window")"
top=$(( (HEIGHT - 497) / 2 ))
for button in "File Open:16" "Start:144" "Quit:272"; do
  x=$(( X + ${button#*:} + 4 )) y=$(( Y + top + 16 + 4 ))
  range=$(convert "$logs/window.png" -crop "97x41+$x+$y" -colorspace Gray -format '%[fx:minima] %[fx:maxima]' info:)
  awk -v r="$range" 'BEGIN { split(r, v, " "); exit !(v[1] < 0.35 && v[2] > 0.6) }' \
    || fail "the ${button%:*} button is not drawn (grey range $range in $logs/window.png)"
done
# Start: a press in its middle; the board's countdown prompt starts the download.
xdotool mousemove --window "$window" 196 $(( top + 40 )) click 1
dialog=$(timeout 180 xdotool search --sync --onlyvisible --name '^Information$' | head -n 1) \
  || fail "no dialog after Start" "$logs/window.err"
for _ in $(seq 200); do [ -f "$work/window.bin" ] && break; sleep 0.1; done
cmp -s "$work/window.bin" "$sample_bin" || fail "the board's flash differs from the image (window)"
xdotool windowfocus "$dialog" 2>/dev/null; xdotool key Return
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Information$' >/dev/null || break; sleep 0.1; done
xdotool search --onlyvisible --name '^Information$' >/dev/null && fail "the dialog did not close"
xdotool mousemove --window "$window" 324 $(( top + 40 )) click 1
await_exit 15 Quit
stop_board
stage_done

echo "-- the installer under Wine: silent install, the installed program, silent uninstall"
progdir=$WINEPREFIX/drive_c/Program\ Files/flashmon
entry=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Monitoring\ Program.lnk
run install "$setup" /S
[ "$rc" -eq 0 ] || fail "the silent install ended with $rc" "$logs/install.err"
cmp -s "$progdir/flashmon.exe" "$exe" || fail "the program is not in $progdir"
[ -f "$entry" ] || fail "no Start-menu entry ($entry)"
[ -f "$progdir/uninstall.exe" ] || fail "no uninstaller in $progdir"
for f in COPYING.txt NOTICES.txt licenses/LGPL-3.txt licenses/Qt-third-party.txt \
    licenses/gcc-runtime.txt licenses/mingw-w64-runtime.txt; do
  [ -s "$progdir/$f" ] || fail "the install has no $f beside the program"
done
cmp -s "$progdir/COPYING.txt" COPYING || fail "the installed COPYING.txt is not the project's licence"
run installed 'C:\Program Files\flashmon\flashmon.exe' --version
[ "$rc" -eq 0 ] && cmp -s "$logs/installed.out" "$logs/version.out" \
  || fail "the installed program's --version: exit $rc" "$logs/installed.err"
# The uninstaller copies itself away and returns at once: its work is awaited.
run uninstall 'C:\Program Files\flashmon\uninstall.exe' /S
[ "$rc" -eq 0 ] || fail "the silent uninstall ended with $rc" "$logs/uninstall.err"
for _ in $(seq 300); do [ -e "$progdir" ] || [ -e "$entry" ] || break; sleep 0.1; done
[ -e "$progdir" ] && fail "the uninstall left $progdir: $(ls "$progdir")"
[ -e "$entry" ] && fail "the uninstall left the Start-menu entry"
/usr/bin/python3 -m zipfile -e "$zip" "$work/unzipped" && cmp -s "$work"/unzipped/*/flashmon.exe "$exe" \
  || fail "the zip does not hold the program"
for f in COPYING.txt NOTICES.txt licenses/LGPL-3.txt licenses/Qt-third-party.txt; do
  [ -s "$(echo "$work"/unzipped/*/"$f")" ] || fail "the zip has no $f beside the program"
done
stage_done

echo "Windows program tests passed"

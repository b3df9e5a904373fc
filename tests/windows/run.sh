#!/usr/bin/env bash
# The serial component on the Windows API: cross-builds comm/ and its tests with mingw-w64
# and runs them under Wine, headless:
#   1. every test the cross build registers (the component's unit tests on the fake device);
#   2. the device services and the component on COM1, which Wine maps to a Linux pty whose
#      master side the Linux peer (peer/) drives.
# Installs what is missing first. Prints SKIP and exits 0 only when Wine cannot be installed;
# any other failure exits non-zero.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=$root/build-win
logs=$build/logs
mkdir -p "$logs" "$build/wine"

# One run at a time: the runs share the build, the Wine prefix and the COM1 link.
exec 9>"$build/.run.lock"
flock 9

source scripts/deps.sh
if ! ensure_packages "${flashmon_wine_packages[@]}" >"$logs/install.log" 2>&1 || ! command -v wine >/dev/null; then
  echo "SKIP: Windows tests not run: Wine could not be installed (see $logs/install.log)"
  exit 0
fi
ensure_packages "${flashmon_packages[@]}" "${flashmon_windows_packages[@]}" \
  >>"$logs/install.log" 2>&1 || { echo "Windows tests: installing the cross compiler failed" >&2; exit 1; }

fail() {
  echo "Windows tests: $1" >&2
  [ -n "${2:-}" ] && tail -n 40 "$2" >&2
  exit 1
}

echo "-- cross-building for Windows (mingw-w64)"
lua=$(scripts/lua-mingw.sh 2>>"$logs/build.log" | tail -n1) || fail "building Lua for Windows failed" "$logs/build.log"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHMON_GUI=OFF -DFLASHMON_WERROR=ON -DFLASHMON_LUA_ROOT="$lua" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/tests/windows/wine-exec.sh" >"$logs/build.log" 2>&1 \
  && cmake --build "$build" -j2 >>"$logs/build.log" 2>&1 \
  || fail "the cross build failed" "$logs/build.log"
cmake -S tests/windows/peer -B "$build/peer" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHMON_WERROR=ON >>"$logs/build.log" 2>&1 \
  && cmake --build "$build/peer" -j2 >>"$logs/build.log" 2>&1 \
  || fail "the Linux peer build failed" "$logs/build.log"

# A Wine of our own, without a display, its messages in a file (a pipe would never close:
# Wine's services keep the starter's descriptors).
export WINEPREFIX=$build/wine/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export FLASHMON_WIN_LOGS=$logs
: >"$logs/wine.log"
rm -f "$logs"/*.out
trap 'wineserver -k >/dev/null 2>&1' EXIT

# COM1 is a fixed symlink that each test points at its fresh pty. Wine reads the mapping at
# session start, so the session that writes it must end before the tests begin.
link=$build/wine/com1
wineserver -k >/dev/null 2>&1  # a session left over by an interrupted run
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$link" /f \
  </dev/null >>"$logs/wine.log" 2>&1 || fail "setting up Wine failed" "$logs/wine.log"
wineserver -w
# One session for all the tests: each program then starts in a fraction of a second.
wineserver -p </dev/null >>"$logs/wine.log" 2>&1
wine cmd /c exit </dev/null >>"$logs/wine.log" 2>&1  # brings Wine's services up once

rc=0
echo "-- unit tests under Wine"
timeout 600 ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 >"$logs/ctest.log" 2>&1 \
  || rc=1
grep -E 'tests passed|tests failed' "$logs/ctest.log" || true
[ $rc -eq 0 ] || tail -n 60 "$logs/ctest.log"

echo "-- device services and component on COM1 (a Linux pty) under Wine"
FLASHMON_WIN_BIN=$build/bin FLASHMON_COM1_LINK=$link FLASHMON_PTYMODEM=$build/peer/ptymodem.so \
  timeout 600 "$build/peer/windows_peer" --gtest_brief=1 || rc=1

[ $rc -eq 0 ] && echo "Windows tests passed" || echo "Windows tests FAILED (logs in $logs)" >&2
exit $rc

#!/usr/bin/env bash
# bench/soak.sh [--build-dir DIR] [--window] [ROUNDS [KIB]]: flashes a KIB KiB image (default
# 1024) ROUNDS times (default 100) in one process, each round through the headless run (with
# --window: through the window, offscreen) against a fresh boardsim on an unpaced pty, checks
# every round's flash byte for byte, and samples resident memory, open descriptors and
# threads after each: none may grow after the first round. Builds into build/ unless
# --build-dir names a finished build. One line per round, then a summary line; exits non-zero
# on any difference or growth.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
build_it=1
if [ "${1:-}" = --build-dir ]; then
  build="$(cd "$2" && pwd)"; build_it=0; shift 2
fi
mode=()
if [ "${1:-}" = --window ]; then
  mode=(--window); shift
fi
rounds=${1:-100}
kib=${2:-1024}

if [ "$build_it" = 1 ]; then
  (cd "$root" && source scripts/deps.sh &&
     { [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DFLASHMON_WERROR=ON >/dev/null; } &&
     cmake --build "$build" -j2 --target flashmon_soak boardsim make_image >/dev/null) || exit 1
fi
for exe in flashmon_soak boardsim make_image; do
  [ -x "$build/bin/$exe" ] || { echo "bench/soak.sh: no $build/bin/$exe" >&2; exit 1; }
done

work="$(mktemp -d /tmp/flashmon-soak-image-XXXXXX)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$build/bin/make_image" $((kib * 1024)) soak.bin >/dev/null &&
   objcopy -I binary -O srec --srec-forceS3 --srec-len=64 soak.bin soak.srec) || exit 1

# The headless run's own lines (status, progress) are kept apart from the figures.
"$build/bin/flashmon_soak" "${mode[@]}" "$build/bin/boardsim" "$work/soak.srec" "$work/soak.bin" "$rounds" \
  2>"$work/headless.log"
rc=$?
[ $rc -ne 0 ] && tail -n 20 "$work/headless.log" >&2
exit $rc

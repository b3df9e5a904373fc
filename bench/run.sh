#!/usr/bin/env bash
# Runs the benchmarks and prints one line per figure on standard output: its name, its value
# (a ratio against a baseline measured in the same run, or a growth or latency judged against
# its target), the target, "met" or "MISSED", and the raw numbers in brackets. What was
# measured along the way goes to standard error.
#
#   bench/run.sh                     build into build-bench (Release) when needed, full sizes
#   bench/run.sh --tiny              tiny sizes: only shows that every bench still runs
#   bench/run.sh --build-dir DIR     use the build in DIR as it is (no build step)
#
# FLASHMON_BENCH_SETTINGS="Group/Key=value;..." starts flashmon's window in the console-against-
# a-terminal bench with those settings (View menu choices, for instance).
#
# Exits non-zero when a bench failed to produce its figures (a missed target is not a failure).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
tiny=0
build_it=1
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) tiny=1 ;;
    --build-dir) build="$(cd "$2" && pwd)"; build_it=0; shift ;;
    *) echo "usage: bench/run.sh [--tiny] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$build_it" = 1 ]; then
  (cd "$root" && source scripts/deps.sh && ensure_packages "${flashmon_packages[@]}" "${flashmon_bench_packages[@]}") || exit 1
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
  fi
  cmake --build "$build" -j2 --target flashmon_bench flashmon >"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; exit 1; }
fi

bench="$build/bin/flashmon_bench"
samples="$build/samples"
[ -x "$bench" ] || { echo "bench/run.sh: no $bench; build the flashmon_bench target" >&2; exit 1; }

if [ "$tiny" = 1 ]; then
  image="$samples/bench_tiny.srec"; paced_image="$samples/bench_tiny.srec"; rounds=1; console_rounds=1
  console_lines=600; latency_rounds=20; memory_lines=3000; memory_bytes=2000000
  shown_lines=600; shown_bytes=200000; warmup_lines=600; warmup_bytes=100000
  headless_image=bench_tiny; headless_boards=1,4; farm_boards=1,2; startup_rounds=2
  peers=(--lines1 600 --lines80 40 --flood-lines1 600 --flood-lines80 100 --rounds 1)
else
  image="$samples/bench.srec"; paced_image="$samples/bench_mib.srec"; rounds=5; console_rounds=3
  console_lines=4000; latency_rounds=1000; memory_lines=1000000; memory_bytes=100000000
  shown_lines=20000; shown_bytes=5000000; warmup_lines=2000; warmup_bytes=1048576
  headless_image=bench_headless; headless_boards=1,4,8; farm_boards=1,8; startup_rounds=10
  peers=(--lines1 19200 --lines80 700 --flood-lines1 20000 --flood-lines80 5000 --rounds 3)
fi

echo "# flashmon bench, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, kernel $(uname -r)," \
  "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# Qt wants a private runtime folder; a session without one gets a temporary one.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d "${TMPDIR:-/tmp}/flashmon-bench-runtime.XXXXXX")"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

failed=()
run() {
  local name=$1; shift
  echo "# $name" >&2
  "$@" || failed+=("$name")
}

run "transfer over an unthrottled pty" \
  "$bench" unthrottled --image "$image" --rounds "$rounds"
run "transfer through ser2net (RFC 2217 on loopback) against a local pty" \
  "$bench" network --image "$image" --rounds "$rounds"
run "transfer at 57600 8N1 against boardsim" \
  "$bench" paced --image "$paced_image" --boardsim "$build/bin/boardsim"
# The same with the window busy: View > Find...'s modal dialog open throughout, and an X client
# that keeps uncovering the window (each uncovering an expose the window answers).
if command -v xvfb-run >/dev/null; then
  run "transfer at 57600 8N1 with the Find dialog open, under Xvfb" \
    xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb \
    "$bench" paced --variant find --image "$paced_image" --boardsim "$build/bin/boardsim"
  if [ -x "$build/bin/flashmon_expose_flood" ]; then
    run "transfer at 57600 8N1 under an expose flood, under Xvfb" \
      xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb \
      "$bench" paced --variant expose --flooder "$build/bin/flashmon_expose_flood" --image "$paced_image" \
      --boardsim "$build/bin/boardsim"
  else
    echo "bench/run.sh: no $build/bin/flashmon_expose_flood (built where Xlib's headers are): the expose flood is not measured" >&2
    failed+=("transfer under an expose flood")
  fi
else
  failed+=("transfer with the Find dialog open" "transfer under an expose flood")
fi
run "console, offscreen" \
  env QT_QPA_PLATFORM=offscreen "$bench" console --lines "$console_lines" --rounds "$console_rounds" --label offscreen
if command -v xvfb-run >/dev/null; then
  run "console, under Xvfb" \
    xvfb-run -a -s "-screen 0 1600x1000x24" \
    env QT_QPA_PLATFORM=xcb "$bench" console --lines "$console_lines" --rounds "$console_rounds" --label xvfb
else
  echo "bench/run.sh: xvfb-run is missing; the console under Xvfb is not measured" >&2
  failed+=("console, under Xvfb")
fi
# The real program's window against tio inside xterm, side by side on an Xvfb of their own: CPU
# a line, the X server's included, at the 57600 line rate and as fast as each takes the lines.
run "console against tio in xterm, under Xvfb" \
  /usr/bin/python3 "$root/bench/peers.py" --flashmon "$build/bin/flashmon" "${peers[@]}"
# The same with the View menu's line being received and 10,000 kept lines on, as a user who
# chose them and Remember would start.
run "console against tio in xterm, with the View options on" \
  /usr/bin/python3 "$root/bench/peers.py" --flashmon "$build/bin/flashmon" "${peers[@]}" --name peers.view \
  --setting view/partialLine=true --setting view/keepLines=true --setting view/keptLines=10000
# Start-up: the program against a bare Qt Widgets window, each a process of its own.
startup=("$bench" startup --program "$build/bin/flashmon" --bare "$build/bin/flashmon_bare_window" --rounds "$startup_rounds")
run "start-up, offscreen" \
  env QT_QPA_PLATFORM=offscreen "${startup[@]}" --label offscreen
if command -v xvfb-run >/dev/null; then
  run "start-up, under Xvfb" \
    xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb "${startup[@]}" --label xvfb
else
  failed+=("start-up, under Xvfb")
fi
run "prompt latency" \
  "$bench" latency --rounds "$latency_rounds"
# The floods run with the window hidden after start-up (a repaint per line would take the whole
# bench's time for a million lines); shorter runs with the window shown stand beside them.
run "memory after many lines" \
  "$bench" memory --kind lines --count "$memory_lines" --warmup "$warmup_lines" --shown 0
run "memory after many lines, shown" \
  "$bench" memory --kind lines --count "$shown_lines" --warmup "$warmup_lines" --shown 1
run "memory after many lines, with the View menu's scrollback" \
  "$bench" memory --kind lines --count "$memory_lines" --warmup "$warmup_lines" --shown 0 --keep 10000
run "memory after bytes with no carriage return" \
  "$bench" memory --kind nocr --count "$memory_bytes" --warmup "$warmup_bytes" --shown 0
run "memory after bytes with no carriage return, shown" \
  "$bench" memory --kind nocr --count "$shown_bytes" --warmup "$warmup_bytes" --shown 1
run "many boards at once, headless, at 57600 8N1" \
  /usr/bin/python3 "$root/bench/headless.py" --flashmon "$build/bin/flashmon" --boardsim "$build/bin/boardsim" \
  --image "$samples/$headless_image.srec" --binary "$samples/$headless_image.bin" --boards "$headless_boards" --bench "$bench"
for via in raw rfc2217; do
  run "boards behind ser2net ($via), headless, at 57600 8N1" \
    /usr/bin/python3 "$root/bench/headless.py" --flashmon "$build/bin/flashmon" --boardsim "$build/bin/boardsim" \
    --image "$samples/$headless_image.srec" --binary "$samples/$headless_image.bin" --boards "$farm_boards" --via "$via"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench/run.sh: failed: ${failed[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Keeps the benchmarks from rotting: runs them on tiny sizes from the build in $1 and checks
# that every figure line comes out with a number. Timings are not judged.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$("$here/run.sh" --tiny --build-dir "$1")"
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "smoke: bench/run.sh failed ($status)" >&2; exit 1; }
missing=0
for key in transfer.unthrottled transfer.rfc2217_vs_pty transfer.paced_time transfer.paced_cpu transfer.paced_window_turns \
           transfer.paced_time.find transfer.paced_window_turns.find transfer.paced_time.expose transfer.paced_window_turns.expose \
           console.offscreen.1char console.offscreen.vs_line console.offscreen.80char \
           console.offscreen.1char.log console.offscreen.80char.log \
           console.xvfb.1char console.xvfb.vs_line console.xvfb.80char \
           console.xvfb.1char.log console.xvfb.80char.log \
           peers.1char peers.80char peers.1char.flood peers.80char.flood startup.offscreen startup.xvfb \
           latency.prompt_p99 latency.prompt_p99_vs_bare memory.lines memory.lines_shown memory.lines_kept memory.no_cr memory.no_cr_shown \
           headless.batch4 headless.cpu1 headless.cpu4; do
  # The terminal peers may be skipped, and only where the package sources cannot offer them
  # (peers.py checks; a peer that could be installed but is missing fails there).
  if [[ $key == peers.* ]] && grep -Eq "^${key//./\\.} +skipped: .* cannot be installed" <<<"$out"; then
    echo "smoke: $key skipped (its peer cannot be installed here)" >&2
    continue
  fi
  if ! grep -Eq "^${key//./\\.} +-?[0-9]+\.[0-9]+.* target .*(met|MISSED)" <<<"$out"; then
    echo "smoke: no figure line for $key" >&2
    missing=1
  fi
done
exit $missing

#!/usr/bin/env bash
# fuzz/run.sh SECONDS [TARGET...]: builds the fuzz targets (clang, ASan+UBSan) in build-fuzz/
# and runs each for SECONDS (default: receive image dcb srecord telnet xmodem kermit). New inputs go to
# build-fuzz/corpus/<target>, failing ones to build-fuzz/crashes/; the seeds in fuzz/corpus
# are read, never written. Prints one line of figures per target; exits non-zero when any
# target failed. Keep a failing input as fuzz/regressions/<target>/<name> once it is fixed.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(receive image dcb srecord telnet xmodem kermit)
build=${FLASHMON_FUZZ_BUILD:-build-fuzz}

source scripts/deps.sh
CC=clang CXX=clang++ build_flashmon "$build" -DFLASHMON_FUZZ=ON -DFLASHMON_GUI=OFF >"$build.log" 2>&1 \
  || { tail -n 40 "$build.log"; exit 1; }

rc=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/crashes"
  log="$build/fuzz-$t.log"
  # -rss_limit_mb: the targets keep nothing between inputs, so growth is a fault too.
  "$build/bin/${t}_fuzz" "$build/corpus/$t" "fuzz/corpus/$t" "fuzz/regressions/$t" \
    -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=1024 -timeout=10 \
    -artifact_prefix="$build/crashes/$t-" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1)
  if [ $status -eq 0 ]; then
    echo "fuzz $t: ${runs:-?} inputs in ${seconds} s, ${cov:-cov: ?}, peak RSS ${rss:-?} MB, corpus $(ls "$build/corpus/$t" | wc -l)"
  else
    echo "fuzz $t: FAILED after ${runs:-?} inputs (exit $status); input kept in $build/crashes/" >&2
    grep -E -m 20 'oracle:|ERROR: |runtime error|SUMMARY' "$log" >&2
    rc=1
  fi
done
exit $rc

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Ends with CTest's summary line;
# exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
# Every package any stage or test below uses, in one list (scripts/deps.sh).
ensure_test_packages || exit 1

failed=()

# The component under the sanitizers (no Qt: quicker, and the threads live there).
for san in thread address; do
  echo "== component tests under the ${san} sanitizer"
  if build_flashmon "build-${san}" -DFLASHMON_GUI=OFF -DFLASHMON_SANITIZE="${san}" >"build-${san}.log" 2>&1; then
    if ctest --test-dir "build-${san}" -L 'device|comm' --output-on-failure -j2 >>"build-${san}.log" 2>&1; then
      grep -E 'tests passed' "build-${san}.log"
    else
      grep -E -A12 'WARNING: .*Sanitizer|ERROR: .*Sanitizer|runtime error|Failure' "build-${san}.log" | head -n 80
      grep -E 'tests passed|\(Failed\)' "build-${san}.log"
      failed+=("${san} sanitizer")
    fi
  else
    tail -n 40 "build-${san}.log"
    failed+=("${san} sanitizer build")
  fi
done

# The fuzz targets (clang, ASan+UBSan, their own folder): every kept input once, then a short
# run of each target. fuzz/run.sh SECONDS runs them longer.
echo "== fuzz targets (smoke run)"
if fuzz/run.sh 7; then
  ctest --test-dir build-fuzz -L fuzz --output-on-failure >>build-fuzz.log 2>&1 || failed+=("fuzz inputs")
else
  failed+=("fuzz")
fi

# The component on the Windows API, cross-built and run under Wine.
if [ -x tests/windows/run.sh ]; then
  echo "== Windows component tests under Wine"
  tests/windows/run.sh || failed+=("windows")
fi

# The whole program for Windows (window, headless, installer) under Wine. The first run on a
# machine builds Qt for Windows (about half an hour on two free cores); later runs reuse it.
if [ -x tests/windows/app.sh ]; then
  echo "== Windows program under Wine"
  tests/windows/app.sh || failed+=("windows program")
fi

# Everything in Release, the build a user or a packager makes: -O3 finds warnings that -O2
# does not, and warnings are errors here. Its own folder, so that ./run.sh's build/ is left as it is.
echo "== all tests (Release)"
if build_flashmon build-release -DCMAKE_BUILD_TYPE=Release; then
  # The package, made from this build and checked before the tests, so that CTest's summary
  # stays the last word.
  echo "== the Debian package and what it installs"
  scripts/check-package.sh build-release || failed+=("package")
  ctest --test-dir build-release --output-on-failure -j2
  rc=$?
else
  rc=1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed stages: ${failed[*]}" >&2
  rc=1
fi
exit $rc

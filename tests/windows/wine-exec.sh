#!/usr/bin/env bash
# Runs one Windows program under Wine on behalf of ctest (the cross build's test emulator).
# Wine's helper processes keep the descriptors of whoever started them, so the program never
# gets ctest's pipe: its output goes through a file, Wine's own messages to the log.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" </dev/null >"$out" 2>>"${FLASHMON_WIN_LOGS:-/tmp}/wine.log"
rc=$?
cat "$out"
exit $rc

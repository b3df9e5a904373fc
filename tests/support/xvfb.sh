# Sourced by the tests that run the real program under Xvfb (after `set -euo pipefail` and
# their arguments): a work folder removed on exit together with every process listed in
# `pids`, `fail`, a display of their own in DISPLAY, and `open_window`.
#
#   source .../tests/support/xvfb.sh NAME    # the work folder is flashmon-NAME.XXXXXX

work=$(mktemp -d "${TMPDIR:-/tmp}/flashmon-$1.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A display of its own: Xvfb picks a free number and tells it on the given descriptor.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

# open_window FLASHMON: starts it in $work/run (made if missing) with its device map in
# $work/config, and waits for its window. Sets app (its process) and window (its X id).
open_window() {
  mkdir -p "$work/run"
  (cd "$work/run" && XDG_CONFIG_HOME="$work/config" exec "$1") >"$work/flashmon.log" 2>&1 &
  app=$!
  pids+=($app)
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Monitoring: os.hex.tmp$' | head -n 1) \
    || fail "no window: $(cat "$work/flashmon.log")"
  sleep 0.5
}

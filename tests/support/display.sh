# Sourced by the scripts that run a program on an X display of their own (tests/support/xvfb.sh,
# tests/windows/app.sh). They provide `pids` (processes ended on exit) and `fail MESSAGE`.

# start_display FILE LOG: Xvfb on a free display number, which it tells in FILE (its output in
# LOG); DISPLAY names it from then on. Fails if it does not start within 10 s.
start_display() {
  exec 5>"$1"
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done
  [ -s "$1" ] || fail "Xvfb did not start: $(tail -n 5 "$2")"
  export DISPLAY=":$(head -n 1 "$1")"
}

# await_exit SECONDS WHAT: waits for the program started as $app to end, and fails unless it
# ends within SECONDS with status 0 (WHAT: after what it should have ended).
await_exit() {
  local deadline=$((SECONDS + $1)) status=
  while [ "$SECONDS" -lt "$deadline" ]; do
    if ! kill -0 "$app" 2>/dev/null; then
      wait "$app" && status=0 || status=$?
      break
    fi
    sleep 0.1
  done
  [ -n "$status" ] || fail "flashmon did not end after $2"
  [ "$status" -eq 0 ] || fail "flashmon ended with $status after $2"
}

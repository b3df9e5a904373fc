#!/usr/bin/env bash
# The real program under Xvfb against boardsim: the board prints some 2 MiB of numbered lines
# while the File Open dialog is open. Once the dialog has closed, the log (--log --timestamps)
# holds every line, in order, each stamped with the time it came off the port, which falls
# while the dialog was open, not when it closed. The console (View > Timestamps, read back
# through View > Save console as) shows the last 400 with the same stamps and a notice for the
# lines it leaves to the log.
#
#   xvfb_talk_held.sh FLASHMON BOARDSIM
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" talk-held

# A board that says nothing of its own after its start (its countdown line comes once an hour).
start_board "$boardsim" --countdown-ms 3600000 --talk $((2 << 20))
open_window "$flashmon" --log "$work/session.log" --timestamps
menu v t  # View > Timestamps

press 68 50  # File Open
await_window Open >/dev/null || fail "no File Open dialog: $(tail -n 5 "$work/flashmon.log")"
sleep 0.5
opened=$(date +%s.%N)
kill -USR2 "$board"
until_true 180 in_file "$work/board.log" "the talk is all on the line" || fail "the board's talk did not go out"
# Time enough for the last lines to be read: a stamp taken as the dialog closes stands out.
sleep 3
shown Open || fail "the File Open dialog closed by itself"
closing=$(date +%s.%N)
xdotool key Escape
closed Open || fail "the File Open dialog did not close"

lines=$(sed -n 's/.*talked [0-9]* bytes in \([0-9]*\) lines.*/\1/p' "$work/board.log")
[ -n "$lines" ] || fail "boardsim did not say how many lines it talked"
until_true 120 in_file "$work/session.log" "talk $lines " || fail "the log lacks the last line, talk $lines"
until_true 60 in_file "$work/session.log" "earlier lines that came meanwhile are not shown here" ||
  fail "no notice of the lines not shown"
save_console "$work/console.txt"

/usr/bin/python3 - "$work/session.log" "$work/console.txt" "$lines" "$opened" "$closing" <<'EOF' ||
import datetime, re, sys
log_path, console_path, lines, opened, closing = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])

def talk_line(n):  # boardsim's Board::talkLine
    return f"talk {n} " + "".join("0123456789abcdef"[(n * 7 + i * 3) % 16] for i in range(20 + n * 37 % 60))

problems = []
stamps = {}
logged = []
for row in open(log_path, encoding="latin-1"):
    m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (talk .*)$", row.rstrip("\n"))
    if not m:
        continue
    n = int(m[2].split()[1])
    logged.append(n)
    if m[2] != talk_line(n):
        problems.append(f"log: line {n} reads {m[2]!r}")
    stamps[n] = m[1]
if logged != list(range(1, lines + 1)):
    first = next((i for i, (g, w) in enumerate(zip(logged, range(1, lines + 1))) if g != w), min(len(logged), lines))
    problems.append(f"log: {len(logged)} talk lines of {lines}; the first out of place is number {first + 1}")
times = [datetime.datetime.strptime(stamps[n], "%Y-%m-%d %H:%M:%S.%f").timestamp() for n in sorted(stamps)]
if times != sorted(times):
    problems.append("log: the stamps go backwards")
# The port is read every 10 ms: the first stamp is at most a moment before the signal was sent
# (the clock's rounding to the millisecond), the last seconds before the dialog closed.
if times and times[0] < opened - 0.01:
    problems.append(f"log: the first line is stamped {times[0] - opened:.3f} s before the talk began")
if times and times[-1] > closing - 1.0:
    problems.append(f"log: the last line is stamped {closing - times[-1]:.3f} s before the dialog closed: "
                    "stamped as it was shown, not as it came")

rows = [r.rstrip("\n") for r in open(console_path, encoding="latin-1")]
notices = [r for r in rows if "earlier lines that came meanwhile are not shown here" in r]
if len(notices) != 1 or not notices[0].startswith(f"[flashmon] {lines - 400} earlier lines") or log_path not in notices[0]:
    problems.append(f"console: the notice of the lines not shown is {notices}")
shown = []
for r in rows:
    m = re.match(r"(\d\d:\d\d:\d\d\.\d{3}) (talk .*)$", r)
    if not m:
        continue
    n = int(m[2].split()[1])
    shown.append(n)
    if m[2] != talk_line(n):
        problems.append(f"console: line {n} reads {m[2]!r}")
    elif n in stamps and stamps[n][11:] != m[1]:
        problems.append(f"console: line {n} is stamped {m[1]}, the log says {stamps[n]}")
if shown != list(range(lines - 399, lines + 1)):
    problems.append(f"console: shows talk lines {shown[:3]}...{shown[-3:]} ({len(shown)}), not the last 400 of {lines}")
talk_rows = [i for i, r in enumerate(rows) if " talk " in r]
if notices and talk_rows and rows.index(notices[0]) > talk_rows[0]:
    problems.append("console: the notice comes after the lines shown")
for p in problems[:20]:
    print(p)
print(f"{len(logged)} lines logged, {len(shown)} shown, stamps {times[0] - opened:.3f} .. {times[-1] - opened:.3f} s "
      f"after the talk began; the dialog closed at {closing - opened:.3f} s")
sys.exit(1 if problems else 0)
EOF
  fail "the lines that came while the dialog was open"
kill -0 "$app" || fail "flashmon ended"
echo "passed: 2 MiB while File Open was open: every line logged in order with the time it came, the last 400 shown"

#!/usr/bin/env bash
# The real program under Xvfb against boardsim: a whole download, then the board prints 20 MiB
# of numbered lines while the "Transfer Compelete" box waits for its answer, more than the
# 16 MiB flashmon keeps meanwhile. Once answered, the log holds the lines kept, in order, and
# a notice of the bytes dropped after them, and the two add up to what the board said; the
# console (read back through View > Save console as) shows the notice too.
#
#   xvfb_talk_dropped.sh FLASHMON BOARDSIM IMAGE.srec IMAGE.bin
set -euo pipefail
flashmon=$(realpath "$1") boardsim=$(realpath "$2") srec=$(realpath "$3") bin=$(realpath "$4")

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh" talk-dropped

start_board "$boardsim" --erase-ms 0 --talk $((20 << 20))
put_image "$srec"
open_window "$flashmon" --log "$work/session.log"

press 196 50  # Start
box=$(await_window Information 120) && [ -n "$box" ] || fail "no Information box after Start: $(tail -n 5 "$work/flashmon.log")"
until_true 60 in_file "$work/board.log" "written to" || fail "the board did not finish the download"
cmp -s "$work/flash.bin" "$bin" || fail "the board's flash differs from the image"
in_file "$work/session.log" "transfer ended: Transfer Compelete" || fail "the log does not say the transfer completed"

kill -USR2 "$board"
until_true 300 in_file "$work/board.log" "the talk is all on the line" || fail "the board's talk did not go out"
sleep 2
shown Information || fail "the Information box closed by itself"
xdotool windowfocus --sync "$box" key Return
closed Information || fail "the Information box did not close"

until_true 120 in_file "$work/session.log" "bytes from the board dropped" || fail "the log has no notice of the drop"
until_true 120 in_file "$work/session.log" "earlier lines that came meanwhile are not shown here" ||
  fail "no notice of the lines not shown"
save_console "$work/console.txt"

bytes=$(sed -n 's/.*talked \([0-9]*\) bytes in [0-9]* lines.*/\1/p' "$work/board.log")
[ -n "$bytes" ] || fail "boardsim did not say how much it talked"
/usr/bin/python3 - "$work/session.log" "$work/console.txt" "$bytes" <<'EOF' ||
import re, sys
log_path, console_path, talked = sys.argv[1], sys.argv[2], int(sys.argv[3])

def talk_line(n):  # boardsim's Board::talkLine
    return f"talk {n} " + "".join("0123456789abcdef"[(n * 7 + i * 3) % 16] for i in range(20 + n * 37 % 60))

problems = []
rows = [r.rstrip("\n") for r in open(log_path, encoding="latin-1")]
numbers, kept, dropped, last = [], 0, None, None
for i, r in enumerate(rows):
    m = re.match(r"\[flashmon\] (\d+) bytes from the board dropped: ", r)
    if m:
        if dropped is not None:
            problems.append("log: more than one notice of a drop")
        dropped, at = int(m[1]), i
        continue
    if not r.startswith("talk "):
        continue
    if dropped is not None:
        problems.append(f"log: a line after the drop: {r[:40]}")
    n = int(r.split()[1])
    numbers.append(n)
    last = r
    kept += len(r) + 2
    if r != talk_line(n) and not (i + 1 < len(rows) and "dropped" in rows[i + 1] and talk_line(n).startswith(r)):
        problems.append(f"log: line {n} reads {r[:60]!r}")
if dropped is None:
    problems.append("log: no notice of the drop")
if numbers != list(range(1, len(numbers) + 1)):
    problems.append(f"log: the talk lines are not 1..{len(numbers)} in order")
# A line the drop cut short did not get its line end. Its CR may have come without the LF.
if last is not None and last != talk_line(numbers[-1]):
    kept -= 2
if dropped is not None and not talked <= kept + dropped <= talked + 1:
    problems.append(f"log: {kept} bytes of lines kept and {dropped} dropped, the board said {talked}")
if not 15 << 20 < kept <= 16 << 20:
    problems.append(f"log: {kept} bytes of lines kept, where flashmon keeps 16 MiB")

console = [r.rstrip("\n") for r in open(console_path, encoding="latin-1")]
notice = [r for r in console if re.match(r"\[flashmon\] \d+ bytes from the board dropped: ", r)]
if dropped is not None and notice != [rows[at]]:
    problems.append(f"console: the notice of the drop is {notice}, the log says {rows[at]!r}")
for p in problems[:20]:
    print(p)
print(f"{len(numbers)} lines ({kept} bytes) kept, {dropped} bytes dropped, of {talked}")
sys.exit(1 if problems else 0)
EOF
  fail "what came while the box was open"
kill -0 "$app" || fail "flashmon ended"
echo "passed: 20 MiB while Transfer Compelete was open: 16 MiB of lines in order, the rest reported dropped, in the log and the console"

#!/usr/bin/python3
"""Fault injection: the headless run against a boardsim whose line stalls or vanishes at a
random byte of the image.

    bench/faults.py BUILD_DIR [CUTS] [--seed N] [--timeout SECONDS]

For each cut point (stall and vanish alternate) it checks that flashmon --headless
  - ends with a documented status (5 transfer error, 7 device gone, 8 time-out) and says it
    on its last line ("flashmon: exit status N (...)"), within the time-out plus a margin;
  - uses next to no CPU from the moment the board stops (the line stalled or gone);
and that a new download afterwards, to a fresh board, is byte-exact. One line per cut, then
a summary; exits non-zero on any failure.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

DOCUMENTED = {5: "transfer error", 7: "device gone", 8: "time-out"}
MARGIN = 15.0  # seconds past the time-out a run may take to end, on a loaded machine
CPU_LIMIT = 0.10  # share of one core while the line is stalled or gone


def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return None


class Board:
    def __init__(self, build, work, extra):
        self.output = os.path.join(work, "flash.bin")
        self.err = open(os.path.join(work, "boardsim.err"), "w+")
        self.proc = subprocess.Popen(
            [os.path.join(build, "bin", "boardsim"), "--erase-ms", "0", "--countdown-ms", "100",
             "--output", self.output] + extra,
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.line = self.proc.stdout.readline().strip()

    def said(self, text):
        self.err.seek(0)
        return text in self.err.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.err.close()


def headless(build, board, image, timeout, watch_cpu):
    """Runs flashmon --headless; returns (status, seconds, last stderr line, cpu share after
    the board stopped or None)."""
    hz = os.sysconf("SC_CLK_TCK")
    err = tempfile.TemporaryFile("w+")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, "bin", "flashmon"), "--headless", "--port", board.line,
                             "--wait-complete", "--timeout", str(timeout), "--progress=lines", image],
                            stdout=subprocess.DEVNULL, stderr=err, env=env)
    stopped_at = stopped_ticks = None
    last_ticks, last_time = None, None
    while proc.poll() is None:
        now = time.monotonic()
        if now - t0 > timeout + MARGIN:
            proc.kill()
            proc.wait()
            return None, now - t0, "HUNG", None
        t = ticks(proc.pid)
        if t is not None:
            last_ticks, last_time = t, now
        if watch_cpu and stopped_at is None and t is not None and (
                board.said("stalls after") or board.said("vanishes after")):
            stopped_at, stopped_ticks = now, t
        time.sleep(0.05)
    elapsed = time.monotonic() - t0
    err.seek(0)
    lines = [l for l in err.read().splitlines() if l.strip()]
    cpu = None
    if stopped_at is not None and last_time is not None and last_time - stopped_at >= 0.5:
        cpu = (last_ticks - stopped_ticks) / hz / (last_time - stopped_at)
    return proc.returncode, elapsed, lines[-1] if lines else "", cpu


def main():
    args = [a for a in sys.argv[1:]]
    seed = int(time.time())
    timeout = 3
    if "--seed" in args:
        i = args.index("--seed"); seed = int(args[i + 1]); del args[i:i + 2]
    if "--timeout" in args:
        i = args.index("--timeout"); timeout = int(args[i + 1]); del args[i:i + 2]
    build = os.path.abspath(args[0])
    cuts = int(args[1]) if len(args) > 1 else 50
    rng = random.Random(seed)

    work = tempfile.mkdtemp(prefix="flashmon-faults-")
    image_bin = os.path.join(work, "image.bin")
    image = os.path.join(work, "image.srec")
    subprocess.run([os.path.join(build, "bin", "make_image"), str(32 * 1024), "image.bin"], cwd=work,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["objcopy", "-I", "binary", "-O", "srec", "--srec-forceS3", "image.bin", "image.srec"],
                   cwd=work, check=True)
    expected = open(image_bin, "rb").read()
    wire = 0
    for line in open(image, "rb").read().split(b"\n"):
        line = line.rstrip(b"\r")
        if line:
            wire += 3 + (len(line) - 2 + 1) // 2

    print(f"faults: {cuts} cut points in {wire} wire bytes, seed {seed}, time-out {timeout} s")
    failures = 0
    statuses = {}
    worst_time = 0.0
    worst_cpu = 0.0
    for n in range(cuts):
        kind = "stall" if n % 2 == 0 else "vanish"
        cut = rng.randrange(1, wire)
        case = tempfile.mkdtemp(dir=work)
        board = Board(build, case, [f"--{kind}-after", str(cut)])
        status, elapsed, last, cpu = headless(build, board, image, timeout, True)
        board.close()
        problems = []
        if status not in DOCUMENTED:
            problems.append(f"status {status}")
        elif not last.startswith(f"flashmon: exit status {status}"):
            problems.append(f"last line {last!r}")
        if elapsed > timeout + MARGIN:
            problems.append("no end within the bound")
        if cpu is not None and cpu > CPU_LIMIT:
            problems.append(f"CPU {cpu:.0%} while the line was {kind}ed")
        # A new download afterwards, to a fresh board.
        again = tempfile.mkdtemp(dir=work)
        fresh = Board(build, again, [])
        status2, elapsed2, last2, _ = headless(build, fresh, image, 30, False)
        fresh.close()
        flash = open(fresh.output, "rb").read() if os.path.exists(fresh.output) else b""
        if status2 != 0 or flash != expected:
            problems.append(f"the next download: status {status2}, {'byte-exact' if flash == expected else 'flash differs'}")
        statuses[status] = statuses.get(status, 0) + 1
        worst_time = max(worst_time, elapsed)
        worst_cpu = max(worst_cpu, cpu or 0.0)
        cpu_text = f"{cpu:.1%}" if cpu is not None else "n/a"
        print(f"cut {n + 1}: {kind} after {cut}: exit {status} ({DOCUMENTED.get(status, '?')}) in {elapsed:.1f} s, "
              f"CPU after the cut {cpu_text}; next download {'byte-exact' if not problems or 'next' not in problems[-1] else 'FAILED'}"
              + (f"  FAILED: {'; '.join(problems)}" if problems else ""))
        sys.stdout.flush()
        failures += bool(problems)
    summary = ", ".join(f"{DOCUMENTED.get(s, s)} {c}" for s, c in sorted(statuses.items(), key=lambda x: str(x[0])))
    print(f"faults: {cuts - failures}/{cuts} cut points passed ({summary}); longest run {worst_time:.1f} s, "
          f"highest CPU after a cut {worst_cpu:.1%}")
    subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Fault injection: the headless run against a boardsim that fails at a random point.

    bench/faults.py BUILD_DIR [RUNS] [--seed N] [--timeout SECONDS] [--kinds stall,vanish,erase,address]

The kinds take turns, one a run (all four by default):
  stall    the line stops reading at a random byte of the image: 5 transfer error or 8 time-out
  vanish   the line closes at a random byte of the image: 7 device gone
  erase    the first 1 to 5 erases fail: 0 with a byte-exact flash while the fourth erase
           request is not reached (up to 2 failures), else 6 ("Can not erase!")
  address  a random data record is refused with an address error: 5 (the board's refusal)
For each it checks that flashmon --headless --wait-complete
  - ends with the kind's documented status and says it on its last line ("flashmon: exit
    status N (...)"), within the time-out plus a margin;
  - uses next to no CPU from the moment the board stops (the line stalled or gone);
  - opens no descriptor (but the image file while it sends it) and starts no thread after its
    port is open (sampled from /proc while it runs);
and that a new download afterwards, to a fresh board, is byte-exact. One line per run, then a
summary; exits non-zero on any failure.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

EXIT_NAMES = {0: "completed", 5: "transfer error", 6: "erase given up", 7: "device gone", 8: "time-out"}
KINDS = ("stall", "vanish", "erase", "address")
MARGIN = 15.0  # seconds past the time-out a run may take to end, on a loaded machine
CPU_LIMIT = 0.10  # share of one core while the line is stalled or gone
ERASE_TRIES = 4  # the fourth erase request is the last: "Can not erase!"
TRANSFER_THREADS = 2  # the transfer's own thread and the pump that reads the board meanwhile


def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return None


def entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return None


def descriptors(pid, image):
    """The process's open descriptors but the image file, which is open while it is sent."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    count = 0
    for name in names:
        try:
            count += os.readlink(f"/proc/{pid}/fd/{name}") != image
        except OSError:
            pass
    return count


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

    def flash(self):
        return open(self.output, "rb").read() if os.path.exists(self.output) else b""

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.err.close()


class Run:
    status = None
    elapsed = 0.0
    lines = ()
    cpu = None  # share of a core after the board stopped, when long enough to tell
    fds = None  # (when the port was open, most after it)
    threads = None

    @property
    def last(self):
        return self.lines[-1] if self.lines else ""


def headless(build, board, image, timeout, watch_cpu, work):
    """Runs flashmon --headless to its end, sampling it as it goes."""
    hz = os.sysconf("SC_CLK_TCK")
    err_path = os.path.join(work, "flashmon.err")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    run = Run()
    t0 = time.monotonic()
    with open(err_path, "w") as err:
        proc = subprocess.Popen([os.path.join(build, "bin", "flashmon"), "--headless", "--port", board.line,
                                 "--wait-complete", "--timeout", str(timeout), "--progress=lines", image],
                                stdout=subprocess.DEVNULL, stderr=err, env=env)
    stopped_at = stopped_ticks = None
    last_ticks = last_time = None
    opened = None  # descriptors and threads once the port is open and the run armed
    most = [0, 0]
    while proc.poll() is None:
        now = time.monotonic()
        if now - t0 > timeout + MARGIN:
            proc.kill()
            proc.wait()
            run.elapsed, run.lines = now - t0, ["HUNG"]
            return run
        t = ticks(proc.pid)
        if t is not None:
            last_ticks, last_time = t, now
        fds, threads = descriptors(proc.pid, image), entries(f"/proc/{proc.pid}/task")
        if fds is not None and threads is not None and proc.poll() is None:
            if opened is None:
                with open(err_path) as e:
                    if "waiting for the boot loader's prompts" in e.read():
                        opened = (fds, threads)
            else:
                most = [max(most[0], fds), max(most[1], threads)]
        if watch_cpu and stopped_at is None and t is not None and (
                board.said("stalls after") or board.said("vanishes after")):
            stopped_at, stopped_ticks = now, t
        time.sleep(0.05)
    run.status = proc.returncode
    run.elapsed = time.monotonic() - t0
    with open(err_path) as e:
        run.lines = [l for l in e.read().splitlines() if l.strip()]
    if stopped_at is not None and last_time is not None and last_time - stopped_at >= 0.5:
        run.cpu = (last_ticks - stopped_ticks) / hz / (last_time - stopped_at)
    if opened is not None and most != [0, 0]:
        run.fds, run.threads = (opened[0], most[0]), (opened[1], most[1])
    return run


def expect(kind, amount):
    """The documented endings of a run of kind with its random amount, and whether the board's
    own flash must then hold the image."""
    if kind == "stall":
        return {5, 8}, False
    if kind == "vanish":
        return {7}, False
    if kind == "erase":
        # Each failure asks for another erase; the fourth request is given up.
        return ({0}, True) if amount < ERASE_TRIES - 1 else ({6}, False)
    return {5}, False


def main():
    args = [a for a in sys.argv[1:]]
    seed = int(time.time())
    timeout = 3
    kinds = list(KINDS)
    if "--seed" in args:
        i = args.index("--seed"); seed = int(args[i + 1]); del args[i:i + 2]
    if "--timeout" in args:
        i = args.index("--timeout"); timeout = int(args[i + 1]); del args[i:i + 2]
    if "--kinds" in args:
        i = args.index("--kinds"); kinds = args[i + 1].split(","); del args[i:i + 2]
        if not kinds or any(k not in KINDS for k in kinds):
            print(f"faults: --kinds takes some of {','.join(KINDS)}", file=sys.stderr)
            return 2
    build = os.path.abspath(args[0])
    cuts = int(args[1]) if len(args) > 1 else 50  # runs, the kinds in turn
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
    data_records = 0
    for line in open(image, "rb").read().split(b"\n"):
        line = line.rstrip(b"\r")
        if line:
            wire += 3 + (len(line) - 2 + 1) // 2
            data_records += line[:2] in (b"S1", b"S2", b"S3")

    print(f"faults: {cuts} runs ({', '.join(kinds)}) on {wire} wire bytes in {data_records} data records, "
          f"seed {seed}, time-out {timeout} s")
    failures = 0
    endings = {}
    worst_time = 0.0
    worst_cpu = None
    grew_fds = grew_threads = 0
    sampled = 0
    for n in range(cuts):
        kind = kinds[n % len(kinds)]
        if kind in ("stall", "vanish"):
            amount = rng.randrange(1, wire)
            option = [f"--{kind}-after", str(amount)]
            what = f"{kind} after {amount}"
        elif kind == "erase":
            amount = rng.randint(1, 5)
            option = ["--erase-failures", str(amount)]
            what = f"{amount} erase failures"
        else:
            amount = rng.randint(1, data_records)
            option = ["--address-error", str(amount)]
            what = f"address error in data record {amount}"
        allowed, flashed = expect(kind, amount)
        case = tempfile.mkdtemp(dir=work)
        board = Board(build, case, option)
        run = headless(build, board, image, timeout, kind in ("stall", "vanish"), case)
        board.close()
        problems = []
        if run.status not in allowed:
            problems.append(f"status {run.status}, expected {' or '.join(map(str, sorted(allowed)))}")
        elif not run.last.startswith(f"flashmon: exit status {run.status} ({EXIT_NAMES[run.status]})"):
            problems.append(f"last line {run.last!r}")
        elif run.status == 6 and "message: Can not erase!" not in run.lines:
            problems.append("no \"Can not erase!\"")
        elif kind == "address" and not any("the board refused the image" in l for l in run.lines):
            problems.append("the board's refusal not named")
        if flashed and board.flash() != expected:
            problems.append("the board's flash differs from the image")
        if run.elapsed > timeout + MARGIN:
            problems.append("no end within the bound")
        if run.cpu is not None and run.cpu > CPU_LIMIT:
            problems.append(f"CPU {run.cpu:.0%} while the line was {kind}ed")
        if run.fds is not None:
            sampled += 1
            if run.fds[1] > run.fds[0]:
                grew_fds += 1
                problems.append(f"descriptors grew from {run.fds[0]} to {run.fds[1]}")
            # The transfer runs on a thread of its own, and the board's output is read by a pump of
            # its own meanwhile: two threads more while the image goes out, by design.
            if run.threads[1] > run.threads[0] + TRANSFER_THREADS:
                grew_threads += 1
                problems.append(f"threads grew from {run.threads[0]} to {run.threads[1]}")
        # A new download afterwards, to a fresh board.
        again = tempfile.mkdtemp(dir=work)
        fresh = Board(build, again, [])
        next_run = headless(build, fresh, image, 30, False, again)
        fresh.close()
        next_exact = next_run.status == 0 and fresh.flash() == expected
        if not next_exact:
            problems.append(f"the next download: status {next_run.status}, "
                            f"{'flash differs' if next_run.status == 0 else next_run.last!r}")
        key = (kind, run.status)
        endings[key] = endings.get(key, 0) + 1
        worst_time = max(worst_time, run.elapsed)
        if run.cpu is not None:
            worst_cpu = max(worst_cpu or 0.0, run.cpu)
        cpu_text = f"{run.cpu:.1%}" if run.cpu is not None else "n/a"
        proc_text = (f"fds {run.fds[0]}->{run.fds[1]}, threads {run.threads[0]}->{run.threads[1]}"
                     if run.fds is not None else "fds/threads n/a")
        print(f"run {n + 1}: {what}: exit {run.status} ({EXIT_NAMES.get(run.status, '?')}) in {run.elapsed:.1f} s, "
              f"CPU after the cut {cpu_text}, {proc_text}; next download {'byte-exact' if next_exact else 'FAILED'}"
              + (f"  FAILED: {'; '.join(problems)}" if problems else ""))
        sys.stdout.flush()
        failures += bool(problems)
    summary = ", ".join(f"{k}: {EXIT_NAMES.get(s, s)} {c}" for (k, s), c in sorted(endings.items(), key=str))
    cpu_text = f"{worst_cpu:.1%}" if worst_cpu is not None else "n/a"
    print(f"faults: {cuts - failures}/{cuts} runs passed ({summary}); longest run {worst_time:.1f} s, "
          f"highest CPU after a cut {cpu_text}; descriptors or threads sampled in {sampled} runs, "
          f"grew in {grew_fds} and {grew_threads}")
    subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

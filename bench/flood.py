#!/usr/bin/python3
"""A flood on the line: MB megabytes of random bytes into the headless run, once with CRs
among them and once without, then SIGINT.

    bench/flood.py BUILD_DIR [MB]

The bytes hold no zero byte and no LF, so every byte but CR must come out on standard output
in order (a line per CR or per 4096 bytes, each followed by the run's own LF): none lost,
none changed. Resident memory stays bounded, and the run ends with status 130 soon after
SIGINT. The bytes after the last line end are still being assembled and are not
expected. Exits non-zero on any failure.
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

RSS_LIMIT_KIB = 64 * 1024
LINE_LIMIT = 4096


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def expected_output(data):
    """What standard output shows for data: a line per CR, or per LINE_LIMIT bytes without
    one; the bytes after the last line end are still being assembled."""
    out = []
    pieces = data.split(b"\r")
    for n, piece in enumerate(pieces):
        last = n == len(pieces) - 1
        full = len(piece) // LINE_LIMIT * LINE_LIMIT
        for i in range(0, full, LINE_LIMIT):
            out.append(piece[i:i + LINE_LIMIT] + b"\n")
        rest = piece[full:]
        if not last:
            out.append(rest + b"\n")
    return b"".join(out)


def flood(build, mb, with_cr, rng):
    work = tempfile.mkdtemp(prefix="flashmon-flood-")
    image = os.path.join(work, "image.srec")
    with open(image, "w") as f:
        f.write("S1050000AB12\n")
    master, slave = os.openpty()
    slave_path = os.ttyname(slave)
    os.close(slave)
    out_path = os.path.join(work, "stdout")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    with open(out_path, "wb") as out, open(os.path.join(work, "stderr"), "wb") as err:
        proc = subprocess.Popen([os.path.join(build, "bin", "flashmon"), "--headless", "--port", slave_path, image],
                                stdout=out, stderr=err, env=env)
    # What the run answers goes nowhere: read it so the line never fills that way.
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            try:
                os.read(master, 65536)
            except OSError:
                time.sleep(0.01)
    os.set_blocking(master, False)
    threading.Thread(target=drain, daemon=True).start()
    time.sleep(1.0)  # the port opens

    alphabet = bytes(b for b in range(1, 256) if b not in (10, 13))
    sent = bytearray()
    peak = 0
    t0 = time.monotonic()
    chunk_size = 1 << 20
    for _ in range(mb):
        chunk = bytearray(rng.choice(alphabet) for _ in range(4096))
        chunk = bytes(chunk) * (chunk_size // 4096)
        if with_cr:
            c = bytearray(chunk)
            for i in range(0, len(c), 80 + rng.randrange(40)):
                c[i] = 13
            chunk = bytes(c)
        view = memoryview(chunk)
        while view:
            try:
                n = os.write(master, view)
                view = view[n:]
            except BlockingIOError:
                time.sleep(0.001)
        sent += chunk
        peak = max(peak, rss_kib(proc.pid))
    # Everything sent has been shown once standard output stops growing.
    want = expected_output(bytes(sent))
    deadline = time.monotonic() + 120
    while os.path.getsize(out_path) < len(want) and time.monotonic() < deadline and proc.poll() is None:
        peak = max(peak, rss_kib(proc.pid))
        time.sleep(0.1)
    flood_s = time.monotonic() - t0
    proc.send_signal(signal.SIGINT)
    t1 = time.monotonic()
    try:
        status = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = None
    stop_s = time.monotonic() - t1
    stop.set()
    os.close(master)
    got = open(out_path, "rb").read()
    problems = []
    if got != want:
        first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
        problems.append(f"output differs from byte {first} ({len(got)} of {len(want)} bytes)")
    if status != 130:
        problems.append(f"status {status} after SIGINT")
    if peak > RSS_LIMIT_KIB:
        problems.append(f"peak RSS {peak} KiB")
    kind = "with CRs" if with_cr else "without CRs"
    print(f"flood {kind}: {mb} MiB in {flood_s:.1f} s, peak RSS {peak} KiB, SIGINT -> {status} in {stop_s:.1f} s"
          + (f"  FAILED: {'; '.join(problems)}" if problems else ", every byte shown in order"))
    sys.stdout.flush()
    subprocess.run(["rm", "-rf", work])
    return not problems


def main():
    build = os.path.abspath(sys.argv[1])
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rng = random.Random(int(time.time()))
    ok = flood(build, mb, True, rng) & flood(build, mb, False, rng)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

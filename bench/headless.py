#!/usr/bin/python3
"""Many boards at once: N paced boardsim processes, N headless flashmon processes.

Prints one line per figure, as bench/run.sh does: the batch's wall time against one board
alone (for each N given after 1), and the CPU each flashmon took over its download, as a
share of one core. What was measured goes to standard error.

usage: headless.py --flashmon PATH --boardsim PATH --image SREC --binary BIN [--boards 1,4,8]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def start_board(boardsim, folder):
    out = subprocess.Popen(
        [boardsim, "--map", os.path.join(folder, "map"), "--output", os.path.join(folder, "flash.bin"),
         "--erase-ms", "0", "--baud", "57600", "--countdown-ms", "100"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out.stdout.readline()  # the line's path: the board is up
    return out


def batch(args, n):
    """Flashes n boards at once; returns (wall seconds, [cpu seconds of each flashmon])."""
    folders = [tempfile.mkdtemp(prefix="flashmon-hl-bench-") for _ in range(n)]
    boards = [start_board(args.boardsim, f) for f in folders]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    try:
        t0 = time.monotonic()
        pids = {}
        for i, folder in enumerate(folders):
            log = open(os.path.join(folder, "stderr"), "wb")
            p = subprocess.Popen(
                [args.flashmon, "--headless", "--port", os.path.join(folder, "map", "com1"), "--label", f"b{i}",
                 "--wait-complete", "--timeout", "60", "--progress=lines", args.image],
                stdout=subprocess.DEVNULL, stderr=log, env=env)
            pids[p.pid] = (i, p)
        cpu = [0.0] * n
        ends = [0.0] * n
        while pids:
            pid, status, usage = os.wait4(-1, 0)
            if pid not in pids:
                continue
            i, p = pids.pop(pid)
            ends[i] = time.monotonic() - t0
            cpu[i] = usage.ru_utime + usage.ru_stime
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                sys.stderr.write(open(os.path.join(folders[i], "stderr")).read())
                raise SystemExit(f"headless.py: board {i} ended with {code}")
        wall = time.monotonic() - t0
        want = open(args.binary, "rb").read()
        for i, folder in enumerate(folders):
            flash = os.path.join(folder, "flash.bin")
            for _ in range(200):
                if os.path.exists(flash) and open(flash, "rb").read() == want:
                    break
                time.sleep(0.01)
            else:
                raise SystemExit(f"headless.py: board {i}'s flash differs from the image")
        return wall, cpu, ends
    finally:
        for b in boards:
            b.terminate()
            b.wait()
        for f in folders:
            shutil.rmtree(f, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flashmon", required=True)
    ap.add_argument("--boardsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--boards", default="1,4,8")
    args = ap.parse_args()
    counts = [int(c) for c in args.boards.split(",")]
    load_before = open("/proc/loadavg").read().split()[:3]
    results = {}
    for n in counts:
        wall, cpu, ends = batch(args, n)
        results[n] = (wall, cpu)
        sys.stderr.write(f"headless: {n} board(s) at once: batch {wall:.3f} s, each ended at "
                         f"{', '.join(f'{e:.2f}' for e in ends)} s, CPU "
                         f"{', '.join(f'{c:.3f}' for c in cpu)} s\n")
    load_after = open("/proc/loadavg").read().split()[:3]
    sys.stderr.write(f"headless: load average before {' '.join(load_before)}, after {' '.join(load_after)}\n")
    alone = results[counts[0]][0]
    for n in counts[1:]:
        wall = results[n][0]
        ratio = wall / alone
        print(f"headless.batch{n:<17} {ratio:<12.3f} target <= 1.05      {'met   ' if ratio <= 1.05 else 'MISSED'} "
              f"({n} boards in {wall:.3f} s, one alone in {alone:.3f} s)")
    for n in counts:
        wall, cpu = results[n]
        share = max(c / wall for c in cpu)
        print(f"headless.cpu{n:<19} {share:<12.4f} target <= 0.02      {'met   ' if share <= 0.02 else 'MISSED'} "
              f"(the busiest of {n} flashmon processes: {max(cpu):.3f} s of CPU over {wall:.3f} s)")


if __name__ == "__main__":
    main()

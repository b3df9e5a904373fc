#!/usr/bin/python3
"""Many boards at once: N paced boardsim processes, N headless flashmon processes.

Prints one line per figure, as bench/run.sh does: the batch's wall time against one board
alone (for each N given after 1), and the CPU each flashmon took over its download, as a
share of one core. What was measured goes to standard error.

With --via raw or --via rfc2217 each board sits behind its own ser2net on loopback (as in a
board farm) and flashmon reaches it by URL; the figures are then named farm.<via>.batchN.

With --bench (flashmon_bench) the CPU share stands beside its floor, measured in the same run:
the CPU that a bare loop of one write() a byte of the same image takes, over the same time.

usage: headless.py --flashmon PATH --boardsim PATH --image SREC --binary BIN [--boards 1,4,8]
                   [--via pty|raw|rfc2217] [--bench PATH]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def punctual():
    """The board is hardware of its own, never late: on a machine shared with builds a board that
    fell behind would take what waited at once and shorten the batch. Best effort: without the
    right to, it runs as any process."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        pass


def start_board(boardsim, folder):
    """Starts a paced board; returns (process, the path of its line)."""
    out = subprocess.Popen(
        [boardsim, "--map", os.path.join(folder, "map"), "--output", os.path.join(folder, "flash.bin"),
         "--erase-ms", "0", "--baud", "57600", "--countdown-ms", "100"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=punctual)
    line = out.stdout.readline().decode().strip()  # the line's path: the board is up
    return out, line


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_ser2net(folder, line, via):
    """Puts the board's line behind its own ser2net; returns (process, the URL flashmon opens)."""
    port = free_port()
    accepter = f"telnet(rfc2217),tcp,127.0.0.1,{port}" if via == "rfc2217" else f"tcp,127.0.0.1,{port}"
    conf = os.path.join(folder, "ser2net.yaml")
    with open(conf, "w") as f:
        f.write("%YAML 1.1\n---\nconnection: &board\n"
                f"  accepter: {accepter}\n  connector: serialdev,{line},57600n81,local\n"
                "  options:\n    kickolduser: true\n")
    proc = subprocess.Popen(["ser2net", "-n", "-c", conf, "-P", os.path.join(folder, "ser2net.pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.05)
    else:
        proc.kill()
        raise SystemExit(f"headless.py: ser2net did not listen on port {port}")
    # The probe above was a client: give ser2net a moment to let go of it before flashmon connects.
    time.sleep(0.2)
    scheme = "rfc2217" if via == "rfc2217" else "socket"
    return proc, f"{scheme}://127.0.0.1:{port}"


def batch(args, n):
    """Flashes n boards at once; returns (wall seconds, [cpu seconds of each flashmon])."""
    folders = [tempfile.mkdtemp(prefix="flashmon-hl-bench-") for _ in range(n)]
    boards, ports, servers = [], [], []
    for f in folders:
        board, line = start_board(args.boardsim, f)
        boards.append(board)
        if args.via == "pty":
            ports.append(os.path.join(f, "map", "com1"))
        else:
            server, url = start_ser2net(f, line, args.via)
            servers.append(server)
            ports.append(url)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    try:
        t0 = time.monotonic()
        pids = {}
        for i, folder in enumerate(folders):
            log = open(os.path.join(folder, "stderr"), "wb")
            p = subprocess.Popen(
                [args.flashmon, "--headless", "--port", ports[i], "--label", f"b{i}",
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
        for b in servers + boards:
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
    ap.add_argument("--via", choices=["pty", "raw", "rfc2217"], default="pty")
    ap.add_argument("--bench")
    args = ap.parse_args()
    name = "headless" if args.via == "pty" else f"farm.{args.via}"
    counts = [int(c) for c in args.boards.split(",")]
    load_before = open("/proc/loadavg").read().split()[:3]
    results = {}
    for n in counts:
        wall, cpu, ends = batch(args, n)
        results[n] = (wall, cpu)
        sys.stderr.write(f"{name}: {n} board(s) at once: batch {wall:.3f} s, each ended at "
                         f"{', '.join(f'{e:.2f}' for e in ends)} s, CPU "
                         f"{', '.join(f'{c:.3f}' for c in cpu)} s\n")
    bare = None
    if args.bench:
        said = subprocess.run([args.bench, "barewrites", "--image", args.image, "--rounds", "3"],
                              capture_output=True, text=True, check=True).stdout.split()
        bare = float(said[1])
        sys.stderr.write(f"{name}: a bare loop of one write() a byte takes {bare:.3f} s of CPU for the "
                         f"{said[2]} bytes of the image\n")
    load_after = open("/proc/loadavg").read().split()[:3]
    sys.stderr.write(f"{name}: load average before {' '.join(load_before)}, after {' '.join(load_after)}\n")
    alone = results[counts[0]][0]
    for n in counts[1:]:
        wall = results[n][0]
        ratio = wall / alone
        print(f"{name + '.batch' + str(n):<31} {ratio:<12.3f} target <= 1.05      {'met   ' if ratio <= 1.05 else 'MISSED'} "
              f"({n} boards in {wall:.3f} s, one alone in {alone:.3f} s)")
    for n in counts:
        wall, cpu = results[n]
        share = max(c / wall for c in cpu)
        # The 1% target is for a local line; through ser2net each byte is also a TCP send, and
        # the share is shown for comparison only.
        target, verdict = ("target <= 0.01     ", "met   " if share <= 0.01 else "MISSED") if args.via == "pty" \
            else ("no target          ", "shown ")
        floor = f"; the bare write() loop's floor {bare / wall:.4f} ({bare:.3f} s)" if bare is not None else ""
        print(f"{name + '.cpu' + str(n):<31} {share:<12.4f} {target} {verdict} "
              f"(the busiest of {n} flashmon processes: {max(cpu):.3f} s of CPU over {wall:.3f} s{floor})")


if __name__ == "__main__":
    main()

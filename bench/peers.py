#!/usr/bin/python3
"""The console against a terminal: flashmon's window and tio inside xterm, side by side on one
Xvfb of their own, each on a pty of its own, fed the same lines in the same run.

For 1-character and 80-character lines (each ended by CR LF: flashmon ignores the LF, a terminal
needs it) the lines are fed
  - at the 57600 8N1 line's rate (5760 bytes a second, written every millisecond as a USB serial
    adapter hands them on), and
  - as fast as the console takes them (a flood; how many lines a second it took is reported),
and the CPU each side spent on them is read from /proc/<pid>/stat (utime + stime, all threads)
before and after: flashmon plus the X server against tio plus xterm plus the X server. The two
sides take turns, the order alternating from round to round; the figure is the median of the
rounds' ratios of CPU per line.

Prints one line per figure, as bench/run.sh does (name, ratio flashmon / tio-in-xterm, target,
met/MISSED, raw numbers); what was measured goes to standard error.

usage: peers.py --flashmon PATH [--lines1 N] [--lines80 N] [--rounds N] [--flood-lines1 N]
                [--flood-lines80 N] [--setting GROUP/KEY=VALUE]...

--setting (repeatable; also FLASHMON_BENCH_SETTINGS, separated by ';') writes a value into the
settings flashmon starts with (its own QSettings file, in a private configuration folder), such
as a View menu choice, so that its side can be measured with those choices on.
"""
import argparse
import fcntl
import os
import shutil
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time

LINE_BYTES_PER_SECOND = 5760.0  # 57600 8N1: ten bits a byte
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def fail(text):
    sys.stderr.write(f"peers.py: {text}\n")
    sys.exit(1)


def installable(package):
    """Whether the machine's package sources offer the package (Debian's apt-cache)."""
    try:
        out = subprocess.run(["apt-cache", "policy", package], capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    m = re.search(r"Candidate:\s*(\S+)", out)
    return bool(m) and m.group(1) != "(none)"


def cpu_seconds(pid):
    """utime + stime of the process, all of its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE / (1 << 20)


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            pass
    return out


def holds(pid, path):
    """Whether the process has path open."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    return True
            except OSError:
                pass
    except FileNotFoundError:
        pass
    return False


def wait_for(what, test, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.05)
    fail(f"{what} within {seconds} s")


class Line:
    """A pty pair: the console opens the slave by its path, the feeder writes to the master. A
    second descriptor on the slave, never read, tells how much the console has not taken yet."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        self.watch = slave

    def pending(self):
        return int.from_bytes(fcntl.ioctl(self.watch, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)

    def drain(self):
        """Throws away what a console left unread (none should be)."""
        os.set_blocking(self.watch, False)
        try:
            while os.read(self.watch, 65536):
                pass
        except BlockingIOError:
            pass
        os.set_blocking(self.watch, True)


def feed(line, wire, paced):
    """Writes wire to the line's master: every millisecond the bytes the 57600 line has
    delivered by then, or all at once as fast as the pty takes them. Returns the seconds it
    took until the console had taken the last byte."""
    t0 = time.monotonic()
    if paced:
        sent = 0
        while sent < len(wire):
            due = min(len(wire), int((time.monotonic() - t0) * LINE_BYTES_PER_SECOND))
            if due > sent:
                sent += os.write(line.master, wire[sent:due])
            time.sleep(0.001)
    else:
        view = memoryview(wire)
        sent = 0
        while sent < len(wire):
            sent += os.write(line.master, view[sent:])
    while line.pending() > 0:
        time.sleep(0.001)
    return time.monotonic() - t0


def settle(pids, quiet=0.3, limit=5):
    """Waits until the processes have spent no CPU for `quiet` seconds (the drawing that follows
    the last byte is part of the cost). Returns when they last spent any."""
    deadline = time.monotonic() + limit
    last = sum(cpu_seconds(p) for p in pids)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = sum(cpu_seconds(p) for p in pids)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return since
    sys.stderr.write("peers.py: the consoles kept spending CPU after the last line\n")
    return since


class Side:
    def __init__(self, name, line, procs, xserver):
        self.name, self.line, self.procs, self.xserver = name, line, procs, xserver

    def pids(self):
        return [p for p, _ in self.procs] + [self.xserver]

    def run(self, wire, count, paced, everyone):
        """Feeds the lines; returns (CPU seconds of each process, wall seconds until the console
        had taken and drawn them)."""
        settle(everyone)
        before = [cpu_seconds(p) for p in self.pids()]
        t0 = time.monotonic()
        seconds = feed(self.line, wire, paced)
        # A console may read faster than it draws: it is done when it last spent CPU (to the
        # 50 ms that settle() looks at), which counts for a flood's rate.
        seconds = max(seconds, settle(everyone) - t0)
        after = [cpu_seconds(p) for p in self.pids()]
        self.line.drain()
        return [a - b for a, b in zip(after, before)], seconds


def start_x(work):
    rd, wr = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wr), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(wr,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(wr)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(rd, 16)
        if not chunk:
            break
        number += chunk
    os.close(rd)
    if not number.strip():
        xvfb.kill()
        fail("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def find_window(env, name):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", name], env=env,
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0 or not out.stdout.split():
        fail(f"no window named {name!r}")
    return out.stdout.split()[0]


def write_settings(folder, settings):
    """Writes GROUP/KEY=VALUE pairs into flashmon's settings file, as QSettings keeps them."""
    groups = {}
    for s in settings:
        key, _, value = s.partition("=")
        group, _, name = key.rpartition("/")
        groups.setdefault(group or "General", []).append((name, value))
    os.makedirs(os.path.join(folder, "flashmon"), exist_ok=True)
    with open(os.path.join(folder, "flashmon", "flashmon.conf"), "w") as f:
        for group, pairs in groups.items():
            f.write(f"[{group}]\n" + "".join(f"{n}={v}\n" for n, v in pairs) + "\n")


def make_wire(count, length):
    lines = []
    for i in range(count):
        if length == 1:
            text = chr(ord("0") + i % 10)
        else:
            text = f"{i:07d} " + "".join(chr(ord("a") + k % 26) for k in range(8, length))
        lines.append(text.encode() + b"\r\n")
    return b"".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flashmon", required=True)
    ap.add_argument("--lines1", type=int, default=19200, help="1-character lines a paced round (10 s)")
    ap.add_argument("--lines80", type=int, default=700, help="80-character lines a paced round (10 s)")
    ap.add_argument("--flood-lines1", type=int, default=20000)
    ap.add_argument("--flood-lines80", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--setting", action="append", default=[])
    ap.add_argument("--name", default="peers", help="the figures' name prefix")
    args = ap.parse_args()
    args.flashmon = os.path.abspath(args.flashmon)
    settings = args.setting + [s for s in os.environ.get("FLASHMON_BENCH_SETTINGS", "").split(";") if s]
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing; ./test.sh installs it (scripts/deps.sh)")
    # The peers themselves: a machine whose package sources do not offer one skips the
    # comparison with a note; one that offers it but lacks it is a set-up fault.
    for tool in ("xterm", "tio"):
        if shutil.which(tool) is None:
            if installable(tool):
                fail(f"{tool} is missing but can be installed; ./test.sh installs it (scripts/deps.sh, flashmon_bench_packages)")
            for length, paced in ((1, True), (80, True), (1, False), (80, False)):
                key = f"{args.name}.{length}char" + ("" if paced else ".flood")
                print(f"{key:<26} skipped: {tool} cannot be installed on this machine (no package candidate)")
            sys.stderr.write(f"peers.py: skipped: {tool} cannot be installed on this machine\n")
            return

    work = tempfile.mkdtemp(prefix="flashmon-peers-")
    started = []
    try:
        xvfb, display = start_x(work)
        started.append(xvfb)
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(DISPLAY=display, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"))
        os.makedirs(os.path.join(work, "config"), exist_ok=True)
        if settings:
            write_settings(os.path.join(work, "config"), settings)
            sys.stderr.write(f"peers: flashmon starts with {'; '.join(settings)}\n")

        # flashmon, the real program, its window on the left.
        fline = Line()
        os.makedirs(os.path.join(work, "run"), exist_ok=True)
        fm = subprocess.Popen([args.flashmon, "--port", fline.path], cwd=os.path.join(work, "run"),
                              env=dict(env, QT_QPA_PLATFORM="xcb"), stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(work, "flashmon.log"), "w"))
        started.append(fm)
        fwin = find_window(env, "^Monitoring: ")
        subprocess.run(["xdotool", "windowmove", fwin, "0", "0"], env=env, check=True)
        wait_for("flashmon did not open its port", lambda: holds(fm.pid, fline.path))

        # tio inside xterm, on the right, with the same scrollback as flashmon's largest.
        tline = Line()
        xt = subprocess.Popen(["xterm", "-title", "peers-xterm", "-geometry", "80x24+760+0", "-sl", "10000",
                               "-e", "tio", "--baudrate", "57600", "--mute", tline.path],
                              env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xterm.log"), "w"))
        started.append(xt)
        find_window(env, "^peers-xterm$")
        def tio_pids():
            return [c for c in children(xt.pid) if holds(c, tline.path)]
        wait_for("tio did not open its port", lambda: bool(tio_pids()))
        tio = tio_pids()
        time.sleep(0.5)

        flashmon = Side("flashmon", fline, [(fm.pid, "flashmon")], xvfb.pid)
        terminal = Side("tio+xterm", tline, [(tio[0], "tio"), (xt.pid, "xterm")], xvfb.pid)
        everyone = [fm.pid, tio[0], xt.pid, xvfb.pid]
        load_before = open("/proc/loadavg").read().split()[:3]
        rss_before = rss_mib(fm.pid)
        results = []
        for length, count, flood_count in ((1, args.lines1, args.flood_lines1), (80, args.lines80, args.flood_lines80)):
            for paced, n in ((True, count), (False, flood_count)):
                wire = make_wire(n, length)
                ratios, per = [], {"flashmon": [], "tio+xterm": []}
                for r in range(args.rounds):
                    order = (flashmon, terminal) if r % 2 == 0 else (terminal, flashmon)
                    got = {}
                    for side in order:
                        cpu, seconds = side.run(wire, n, paced, everyone)
                        got[side.name] = (cpu, seconds)
                        per[side.name].append((cpu, seconds))
                        names = [nm for _, nm in side.procs] + ["Xvfb"]
                        sys.stderr.write(f"peers: {length}-character lines, {'paced' if paced else 'flood'}, "
                                         f"round {r + 1}, {side.name}: {n} lines in {seconds:.2f} s "
                                         f"({n / seconds:.0f} lines/s); CPU "
                                         + ", ".join(f"{nm} {c * 1e3:.0f} ms" for nm, c in zip(names, cpu))
                                         + f"; {sum(cpu) / n * 1e3:.3f} ms a line\n")
                    ratios.append(sum(got["flashmon"][0]) / max(sum(got["tio+xterm"][0]), 1 / TICKS))
                results.append((length, paced, n, ratios, per))
        load_after = open("/proc/loadavg").read().split()[:3]
        sys.stderr.write(f"peers: load average before {' '.join(load_before)}, after {' '.join(load_after)}; "
                         f"flashmon's resident memory {rss_before:.1f} MiB before the lines, {rss_mib(fm.pid):.1f} MiB after\n")
        for code, p in (("flashmon", fm), ("xterm", xt)):
            if p.poll() is not None:
                fail(f"{code} ended during the bench ({p.returncode})")

        for length, paced, n, ratios, per in results:
            def median_ms(name, index=None):
                vals = [(sum(cpu) if index is None else cpu[index]) / n * 1e3 for cpu, _ in per[name]]
                return statistics.median(vals)

            ratio = statistics.median(ratios)
            rate_f = statistics.median(n / s for _, s in per["flashmon"])
            rate_t = statistics.median(n / s for _, s in per["tio+xterm"])
            key = f"{args.name}.{length}char" + ("" if paced else ".flood")
            how = "at 57600 8N1" if paced else "as fast as taken"
            print(f"{key:<26} {ratio:<12.3f} target <= 1.0      {'met   ' if ratio <= 1.0 else 'MISSED'} "
                  f"(CPU a line, program + X server (+ xterm): flashmon {median_ms('flashmon'):.3f} ms "
                  f"({median_ms('flashmon', 0):.3f} + X {median_ms('flashmon', 1):.3f}), "
                  f"tio in xterm {median_ms('tio+xterm'):.3f} ms (tio {median_ms('tio+xterm', 0):.3f} + xterm "
                  f"{median_ms('tio+xterm', 1):.3f} + X {median_ms('tio+xterm', 2):.3f}); "
                  f"{n} {length}-character lines {how}: {rate_f:.0f} and {rate_t:.0f} lines/s; "
                  f"median of {len(ratios)} rounds, from {min(ratios):.2f} to {max(ratios):.2f})")
            sys.stdout.flush()
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

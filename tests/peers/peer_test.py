#!/usr/bin/env python3
"""flashmon-xfer against real peers (lrzsz's rx/rb/sx/sb, ckermit) over two pseudo-terminals
joined by a relay that paces the line like a serial port and, on cue, corrupts, drops or
cancels. Usage: peer_test.py FLASHMON_XFER [CASE...]. Exit 0 when every case passed or was
skipped (its program absent), 1 otherwise. Every child is started in a session of its own and
killed with it, whatever happens."""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
import zlib

XFER = os.path.abspath(sys.argv[1])
ONLY = set(sys.argv[2:])
CAN, SUB = b"\x18", b"\x1a"
RATE = 115200


def pattern(size):
    return bytes(((i * 7) + (i >> 8)) & 0xFF for i in range(size))


class Relay:
    """Joins two pty masters, each way at most RATE/10 bytes a second. A fault is a function
    (direction, offset, chunk) -> bytes, offset counting that direction's bytes so far."""

    def __init__(self, fault=None):
        self.a_master, a_slave = os.openpty()
        self.b_master, b_slave = os.openpty()
        for fd in (a_slave, b_slave):
            tty.setraw(fd)
        self.a_path, self.b_path = os.ttyname(a_slave), os.ttyname(b_slave)
        # Kept open so neither side sees a hang-up while the other starts or ends.
        self.slaves = (a_slave, b_slave)
        self.fault = fault
        self.sent = {"to_peer": 0, "to_us": 0}
        self.stop = False
        self.threads = [threading.Thread(target=self.run_way, args=(self.a_master, self.b_master, "to_peer"), daemon=True),
                        threading.Thread(target=self.run_way, args=(self.b_master, self.a_master, "to_us"), daemon=True)]
        for thread in self.threads:
            thread.start()

    def run_way(self, source, target, way):
        # Read as soon as bytes come (a peer that flushes its line as it exits would lose an
        # answer still waiting), then take the bytes' time on the line.
        while not self.stop:
            ready, _, _ = select.select([source], [], [], 0.01)
            if not ready:
                continue
            try:
                data = os.read(source, RATE // 10 // 100)
            except OSError:
                time.sleep(0.01)
                continue
            done = self.sent[way]
            self.sent[way] += len(data)  # the line's bytes, whatever the fault makes of them
            if self.fault:
                data = self.fault(way, done, data)
            try:
                os.write(target, data)
            except OSError:
                pass
            time.sleep(len(data) * 10 / RATE)

    def close(self):
        self.stop = True
        for thread in self.threads:
            thread.join()
        for fd in (self.a_master, self.b_master) + self.slaves:
            os.close(fd)


def start(args, cwd, stdio=None):
    return subprocess.Popen(args, cwd=cwd, stdin=stdio, stdout=stdio if stdio is not None else subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)


def kill(proc):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def xfer_report(out):
    fields = {}
    for line in out.decode(errors="replace").splitlines():
        key, _, value = line.partition(": ")
        fields[key] = value
    return fields


def corrupt_at(way, offset):
    def fault(direction, done, data):
        if direction == way and done <= offset < done + len(data):
            i = offset - done
            return data[:i] + bytes([data[i] ^ 0x55]) + data[i + 1:]
        return data
    return fault


def cancel_after(offset):
    fired = []

    def fault(direction, done, data):
        if direction == "to_us" and not fired and done >= offset:
            fired.append(True)
            return data + CAN * 8
        return data
    return fault


def drop_block_at(offset, length=200):
    def fault(direction, done, data):
        if direction == "to_peer" and done <= offset + length and offset <= done + len(data):
            return b""
        return data
    return fault


STOP = "stop"  # instead of a fault: the user stops flashmon-xfer (SIGINT) a few KiB in

# (name, direction, protocol, peer command ('{path}' for its file, '{tty}' for its line), size,
#  fault, expected exit status of flashmon-xfer)
CASES = [
    ("send xmodem to rx", "send", "xmodem", ["rx", "-b", "got.bin"], 5000, None, 0),
    ("send xmodem-crc to rx -c", "send", "xmodem-crc", ["rx", "-b", "-c", "got.bin"], 5000, None, 0),
    ("send xmodem-1k to rx -c", "send", "xmodem-1k", ["rx", "-b", "-c", "got.bin"], 20000, None, 0),
    ("send ymodem to rb", "send", "ymodem", ["rb", "-b"], 20000, None, 0),
    ("send ymodem to rb, a byte corrupted", "send", "ymodem", ["rb", "-b"], 20000, corrupt_at("to_peer", 5000), 0),
    ("send xmodem-1k to rx -c, a block lost", "send", "xmodem-1k", ["rx", "-b", "-c", "got.bin"], 20000,
     drop_block_at(6000), 0),
    ("send ymodem to rb, which cancels", "send", "ymodem", ["rb", "-b"], 40000, cancel_after(3), 3),
    ("send ymodem to rb, stopped by the user", "send", "ymodem", ["rb", "-b"], 40000, STOP, 2),
    ("receive ymodem from sb -k, stopped by the user", "receive", "ymodem", ["sb", "-b", "-k", "{path}"], 40000,
     STOP, 2),
    ("receive xmodem from sx", "receive", "xmodem", ["sx", "-b", "{path}"], 5000, None, 0),
    ("receive xmodem-1k from sx -k", "receive", "xmodem-1k", ["sx", "-b", "-k", "{path}"], 20000, None, 0),
    ("receive ymodem from sb", "receive", "ymodem", ["sb", "-b", "{path}"], 5000, None, 0),
    ("receive ymodem from sb -k", "receive", "ymodem", ["sb", "-b", "-k", "{path}"], 20000, None, 0),
    ("receive ymodem from sb -k, a byte corrupted", "receive", "ymodem", ["sb", "-b", "-k", "{path}"], 20000,
     corrupt_at("to_us", 7000), 0),
    ("send kermit to kermit -r", "send", "kermit",
     ["kermit", "-Y", "-B", "-q", "-i", "-l", "{tty}", "-b", str(RATE), "-r"], 6000, None, 0),
]


def run_case(case, work):
    name, direction, protocol, peer_args, size, fault, want = case
    if shutil.which(peer_args[0]) is None:
        return "skipped", peer_args[0] + " is not installed"
    data = pattern(size)
    source = os.path.join(work, "image.bin")
    with open(source, "wb") as f:
        f.write(data)
    peer_dir = os.path.join(work, "peer")
    os.makedirs(peer_dir)
    relay = Relay(None if fault == STOP else fault)
    peer = ours = None
    try:
        args = [a.replace("{path}", source).replace("{tty}", relay.b_path) for a in peer_args]
        uses_line = "{tty}" in peer_args
        line = None if uses_line else os.open(relay.b_path, os.O_RDWR | os.O_NOCTTY)
        peer = start(args, peer_dir, line)
        if line is not None:
            os.close(line)
        target = os.path.join(work, "received.bin") if protocol != "ymodem" else work
        cmd = [XFER, "--port", relay.a_path, "--baud", str(RATE), direction, protocol,
               source if direction == "send" else target]
        ours = start(cmd, work)
        if fault == STOP:
            way = "to_peer" if direction == "send" else "to_us"
            deadline = time.time() + 60
            while relay.sent[way] < 4000 and time.time() < deadline and ours.poll() is None:
                time.sleep(0.01)
            ours.send_signal(signal.SIGINT)
        try:
            out, err = ours.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            return "FAIL", "flashmon-xfer did not end in 120 s"
        try:
            peer.wait(timeout=30 if want == 0 else 3)
        except subprocess.TimeoutExpired:
            pass
        report = xfer_report(out)
        if ours.returncode != want:
            peer_said = "" if peer.poll() is None else "peer exit %d: %s" % (
                peer.returncode, peer.stderr.read().decode(errors="replace")[-300:])
            return "FAIL", "exit %d, want %d: %s; %s" % (ours.returncode, want, report.get("message"), peer_said)
        if want != 0:
            left = [n for n in os.listdir(work) if n not in ("image.bin", "peer")]
            if left:
                return "FAIL", "a transfer that did not complete left files: %s" % left
            return "PASS", report.get("outcome", "") + ": " + report.get("message", "")
        if direction == "send":
            got_path = os.path.join(peer_dir, "got.bin" if protocol != "ymodem" else "image.bin")
            if protocol == "kermit":
                got_path = os.path.join(peer_dir, "image.bin")
            if not os.path.exists(got_path):
                return "FAIL", "the peer saved nothing: " + peer.stderr.read().decode(errors="replace")[-300:]
            got = open(got_path, "rb").read()
            if report.get("crc32") != "%08x" % zlib.crc32(data):
                return "FAIL", "crc32 printed %s, zlib says %08x" % (report.get("crc32"), zlib.crc32(data))
        else:
            got = open(report.get("saved", os.path.join(work, "received.bin")), "rb").read()
        # XMODEM carries no size: what comes after the data may only be its padding.
        exact = protocol in ("ymodem", "kermit")
        if got[:len(data)] != data or (exact and len(got) != len(data)) or got[len(data):].strip(SUB):
            return "FAIL", "the bytes differ (%d received, %d sent)" % (len(got), len(data))
        return "PASS", "%d bytes, %s resends" % (len(data), report.get("resends", "-"))
    finally:
        kill(ours)
        kill(peer)
        relay.close()


def main():
    failed = 0
    for case in CASES:
        if ONLY and case[0] not in ONLY:
            continue
        with tempfile.TemporaryDirectory(prefix="flashmon-peer-") as work:
            verdict, detail = run_case(case, work)
        print("%-45s %s  %s" % (case[0], verdict, detail), flush=True)
        failed += verdict == "FAIL"
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

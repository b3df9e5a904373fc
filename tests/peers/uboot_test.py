#!/usr/bin/env python3
"""flashmon-xfer into a real boot loader: U-Boot under QEMU (virt), its console on a pty. For
each of loadx, loady, loadb and loads: type the command, send with flashmon-xfer, then type
`crc32 ADDR SIZE` and compare its `==> xxxxxxxx` with the CRC-32 flashmon-xfer printed of the
bytes it sent: PASS or FAIL. Usage: uboot_test.py FLASHMON_XFER. Skipped (exit 0, saying so)
when QEMU or the boot loader is absent. QEMU runs in a session of its own and is killed with it."""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import zlib

XFER = os.path.abspath(sys.argv[1])
BIOS = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
ADDRESS = 0x41000000
SIZE = 24 * 1024 + 77  # not a multiple of any block: the tail is what goes wrong


class Console:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.seen = b""

    def read_until(self, pattern, seconds, answer=None):
        deadline = time.time() + seconds
        while time.time() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                self.seen += os.read(self.fd, 4096)
                if answer and answer[0] in self.seen[-200:]:
                    os.write(self.fd, answer[1])
            match = re.search(pattern, self.seen)
            if match:
                self.seen = self.seen[match.end():]
                return match
        raise TimeoutError("no %r in %d s; last: %r" % (pattern, seconds, self.seen[-300:]))

    def type(self, line):
        self.seen = b""
        os.write(self.fd, line.encode() + b"\r")

    def close(self):
        os.close(self.fd)


def main():
    if shutil.which("qemu-system-arm") is None or not os.path.exists(BIOS):
        print("skipped: qemu-system-arm or %s is not installed" % BIOS)
        return 0
    data = bytes(((i * 13) ^ (i >> 7)) & 0xFF for i in range(SIZE))
    qemu = subprocess.Popen(["qemu-system-arm", "-M", "virt", "-nographic", "-bios", BIOS, "-serial", "pty",
                             "-monitor", "none", "-net", "none"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    failed = 0
    console = None
    try:
        said, deadline = b"", time.time() + 20
        while b"redirected to" not in said or not said.endswith(b"\n"):
            if time.time() > deadline:
                raise TimeoutError("QEMU gave no pty: %r" % said)
            said += os.read(qemu.stdout.fileno(), 1000)
        path = re.search(rb"redirected to (/dev/pts/\d+)", said).group(1).decode()
        console = Console(path)
        # Stop the autoboot countdown, or meet the prompt.
        console.read_until(rb"=> $", 60, answer=(b"autoboot", b" "))
        with tempfile.TemporaryDirectory(prefix="flashmon-uboot-") as work:
            image = os.path.join(work, "image.bin")
            with open(image, "wb") as f:
                f.write(data)
            cases = [
                ("loadx", "xmodem-1k", "loadx %x" % ADDRESS, rb"Ready for binary \(xmodem\)", []),
                ("loadx, 128-byte blocks", "xmodem", "loadx %x" % ADDRESS, rb"Ready for binary \(xmodem\)", []),
                ("loady", "ymodem", "loady %x" % ADDRESS, rb"Ready for binary \(ymodem\)", []),
                ("loadb", "kermit", "loadb %x" % ADDRESS, rb"Ready for binary \(kermit\)", []),
                ("loads", "srec", "loads", rb"Ready for S-Record", ["--address", "%x" % ADDRESS]),
            ]
            for name, protocol, command, ready, extra in cases:
                verdict, detail = "FAIL", ""
                try:
                    # Fill the range first, so a load that did nothing cannot pass.
                    console.type("mw.b %x 0 %x" % (ADDRESS, SIZE))
                    console.read_until(rb"=> $", 10)
                    console.type(command)
                    console.read_until(ready, 10)
                    run = subprocess.run([XFER, "--port", path, "--baud", "115200", "send", protocol, image] + extra,
                                         capture_output=True, timeout=240)
                    report = dict(l.split(": ", 1) for l in run.stdout.decode().splitlines() if ": " in l)
                    console.read_until(rb"=> $", 30)
                    console.type("crc32 %x %x" % (ADDRESS, SIZE))
                    board = console.read_until(rb"==> ([0-9a-f]{8})", 10).group(1).decode()
                    console.read_until(rb"=> $", 10)
                    ours = report.get("crc32", "?")
                    if run.returncode != 0:
                        detail = "flashmon-xfer exit %d: %s" % (run.returncode, report.get("message", ""))
                    elif ours != "%08x" % zlib.crc32(data):
                        detail = "flashmon-xfer's CRC-32 %s is not zlib's" % ours
                    elif board != ours:
                        detail = "the board's crc32 %s, ours %s" % (board, ours)
                    else:
                        verdict, detail = "PASS", "crc32 %s, %s resends" % (board, report.get("resends", "?"))
                except (TimeoutError, subprocess.TimeoutExpired) as error:
                    detail = str(error)[:300]
                    # Whatever the board is left in, Ctrl-C and a fresh prompt for the next case.
                    os.write(console.fd, b"\x03\x18\x18\x18\r")
                    try:
                        console.read_until(rb"=> $", 15)
                    except TimeoutError:
                        pass
                print("%-28s %s  %s" % (name, verdict, detail), flush=True)
                failed += verdict != "PASS"
            # flashmon-xfer's own U-Boot dialogue: the prompt, the load command, the transfer
            # and the crc32 verdict, all its own; then one more command after the match.
            for protocol in ("xmodem-1k", "ymodem", "kermit", "srec"):
                name = "dialogue, " + protocol
                verdict, detail = "FAIL", ""
                try:
                    console.type("mw.b %x 0 %x" % (ADDRESS, SIZE))
                    console.read_until(rb"=> $", 10)
                    run = subprocess.run([XFER, "--port", path, "--baud", "115200", "--uboot", "%x" % ADDRESS,
                                          "--then", "echo after-the-load", "send", protocol, image],
                                         capture_output=True, timeout=240)
                    report = dict(l.split(": ", 1) for l in run.stdout.decode().splitlines() if ": " in l)
                    message = report.get("message", "")
                    console.type("")
                    console.read_until(rb"=> $", 10)
                    if run.returncode == 0 and message.startswith("PASS") and report.get("crc32", "?") in message:
                        verdict, detail = "PASS", message
                    else:
                        detail = "exit %d: %s" % (run.returncode, message)
                except (TimeoutError, subprocess.TimeoutExpired) as error:
                    detail = str(error)[:300]
                print("%-28s %s  %s" % (name, verdict, detail), flush=True)
                failed += verdict != "PASS"
    except TimeoutError as error:
        print("FAIL: %s" % error)
        failed += 1
    finally:
        if console:
            console.close()
        try:
            os.killpg(qemu.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        qemu.wait()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

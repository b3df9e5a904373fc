#!/usr/bin/python3
"""Lines from the board while the image goes out: boardsim says a numbered line after every few
records it takes (--chatter), so they arrive while the headless run is busy sending and must
wait in the port's queue.

    bench/lineflood.py BUILD_DIR [ROUNDS] [--kib KIB] [--seed N]

Each round flashes a KIB KiB image (default 64, S3 records of 64 data bytes) to a fresh board
on an unpaced pty with a random chatter rate, and checks that
  - the run ends completed (status 0) and the board's flash is byte-exact;
  - standard output holds every numbered line, each whole and in order, between the board's
    image prompt and its "Program complete" line.
The chatter is kept within what the line can hold (the board notes it when it had to drop
output nobody read: that makes the round void, not passed). Exits non-zero on any failure.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

HEX = "0123456789abcdef"


def chatter_line(k, record):
    """The board's k-th numbered line, said after its record-th record."""
    length = 16 + k * 37 % 100
    return f"chatter {k} after record {record}: " + "".join(HEX[(k * 7 + i * 3) % 16] for i in range(length))


def one_round(build, work, image, expected, records, every):
    out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    flash = os.path.join(work, "flash.bin")
    with open(os.path.join(work, "boardsim.err"), "w+") as board_err:
        board = subprocess.Popen([os.path.join(build, "bin", "boardsim"), "--erase-ms", "0", "--countdown-ms", "100",
                                  "--chatter", str(every), "--output", flash],
                                 stdout=subprocess.PIPE, stderr=board_err, text=True)
        line = board.stdout.readline().strip()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        t0 = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                status = subprocess.run([os.path.join(build, "bin", "flashmon"), "--headless", "--port", line,
                                         "--wait-complete", "--timeout", "20", "--progress=lines", image],
                                        stdout=out, stderr=err, env=env, timeout=120).returncode
            except subprocess.TimeoutExpired:
                status = "HUNG"
        seconds = time.monotonic() - t0
        board.terminate()
        board.wait()
        board_err.seek(0)
        dropped = "output dropped" in board_err.read()
    got = open(out_path, "rb").read().decode("latin-1").split("\n")
    want = [chatter_line(k, k * every) for k in range(1, records // every + 1)]
    said = [l for l in got if l.startswith("chatter ")]
    problems = []
    if dropped:
        problems.append("VOID: the board dropped output (the chatter was more than the line holds)")
    if status != 0:
        problems.append(f"status {status}: {open(err_path, 'rb').read().decode('latin-1').splitlines()[-1:]}")
    elif (open(flash, "rb").read() if os.path.exists(flash) else b"") != expected:
        problems.append("the flash differs from the image")
    if said != want:
        first = next((i for i in range(min(len(said), len(want))) if said[i] != want[i]), min(len(said), len(want)))
        problems.append(f"numbered lines differ from line {first + 1} ({len(said)} shown of {len(want)}): "
                        f"{said[first][:60] if first < len(said) else 'none'!r}")
    else:
        prompt = next((i for i, l in enumerate(got) if l.startswith("Now send the image")), None)
        complete = next((i for i, l in enumerate(got) if l.startswith("Program complete")), None)
        inside = [i for i, l in enumerate(got) if l.startswith("chatter ")]
        if inside and (prompt is None or complete is None or not prompt < inside[0] <= inside[-1] < complete):
            problems.append("the numbered lines are not between the image prompt and \"Program complete\"")
    return status, seconds, len(want), sum(len(l) + 2 for l in want), problems


def main():
    args = sys.argv[1:]
    seed = int(time.time())
    kib = 64
    if "--seed" in args:
        i = args.index("--seed"); seed = int(args[i + 1]); del args[i:i + 2]
    if "--kib" in args:
        i = args.index("--kib"); kib = int(args[i + 1]); del args[i:i + 2]
    build = os.path.abspath(args[0])
    rounds = int(args[1]) if len(args) > 1 else 20
    rng = random.Random(seed)

    work = tempfile.mkdtemp(prefix="flashmon-lineflood-")
    image_bin, image = os.path.join(work, "image.bin"), os.path.join(work, "image.srec")
    subprocess.run([os.path.join(build, "bin", "make_image"), str(kib * 1024), "image.bin"], cwd=work, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["objcopy", "-I", "binary", "-O", "srec", "--srec-forceS3", "--srec-len=64", "image.bin",
                    "image.srec"], cwd=work, check=True)
    expected = open(image_bin, "rb").read()
    records = sum(1 for l in open(image, "rb").read().split(b"\n") if l.strip())
    # About 40 KiB of lines a round at the most: more than the port's queue (4 KiB) and the
    # pty's together, less than the board keeps for a console that is not reading.
    least = max(1, -(-records * 100 // (40 * 1024)))
    print(f"lineflood: {rounds} rounds of a {kib} KiB image ({records} records), a numbered line every "
          f"{least} to {least * 4} records, seed {seed}")
    failures = 0
    for n in range(rounds):
        every = rng.randint(least, least * 4)
        case = tempfile.mkdtemp(dir=work)
        status, seconds, lines, size, problems = one_round(build, case, image, expected, records, every)
        print(f"round {n + 1}: every {every} records, {lines} lines ({size} bytes) during the transfer: "
              f"exit {status} in {seconds:.1f} s"
              + (f"  FAILED: {'; '.join(problems)}" if problems else ", all shown whole and in order, flash byte-exact"))
        sys.stdout.flush()
        failures += bool(problems)
    print(f"lineflood: {rounds - failures}/{rounds} rounds passed")
    subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Writes the example labgrid environment for one boardsim board:
labgrid_env.py SOURCE DEST PORT raw|rfc2217|pty BOARDSIM_PID FLASHMON IMAGE MODULE
(PORT: the TCP port for raw and rfc2217, the pseudo-terminal's path for pty)"""
import sys

import yaml

src, dst, port, transport, pid, flashmon, image, module = sys.argv[1:]
with open(src) as f:
    env = yaml.safe_load(f)
main = env["targets"]["main"]
if transport == "pty":
    main["resources"] = {"RawSerialPort": {"port": port, "speed": 57600}}
else:
    main["resources"]["NetworkSerialPort"].update(port=int(port), protocol=transport)
drivers = main["drivers"]
drivers["ExternalPowerDriver"]["cmd_cycle"] = f"kill -USR1 {pid}"
drivers["FlashmonDriver"].update(flashmon=flashmon, reset_command=f"kill -USR1 {pid}", timeout=20)
env["images"]["board"] = image
env["imports"] = [module]
with open(dst, "w") as f:
    yaml.safe_dump(env, f, sort_keys=False)  # labgrid binds drivers in their order

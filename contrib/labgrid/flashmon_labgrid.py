"""labgrid support for boards whose boot loader takes an S-record image over the serial line:
FlashmonDriver flashes through "flashmon --headless --progress=json" on the port of a
RawSerialPort, USBSerialPort or NetworkSerialPort resource, and FlashmonStrategy walks the
board through off, flashed and shell.

Load it from the environment file:  imports: [flashmon_labgrid.py]
"""
import enum
import json
import logging
import shlex
import subprocess
import threading

import attr

from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.step import step
from labgrid.strategy.common import Strategy, StrategyError

# What flashmon's exit statuses mean (flashmon --help).
EXIT_MEANINGS = {
    2: "bad command line",
    3: "the port could not be opened",
    4: "the image could not be opened or was refused",
    5: "transfer error",
    6: "the board could not erase",
    7: "the port's device went away",
    8: "time-out",
    9: "the reset command failed",
    10: "the image could not be read part-way through the transfer",
    130: "interrupted",
}


class FlashmonError(Exception):
    """flashmon ended with a status other than 0; status is that status, message the last
    thing flashmon said about why."""

    def __init__(self, status, message):
        self.status = status
        self.message = message
        meaning = EXIT_MEANINGS.get(status, "unknown status")
        super().__init__(f"flashmon exit status {status} ({meaning}): {message}")


def port_url(resource):
    """The port as flashmon names it."""
    if resource.__class__.__name__ == "NetworkSerialPort":
        scheme = "rfc2217" if resource.protocol == "rfc2217" else "socket"
        return f"{scheme}://{resource.host}:{resource.port}"
    if not resource.port:
        raise ValueError(f"{resource} has no device path (is the adapter plugged in?)")
    return resource.port


@target_factory.reg_driver
@attr.s(eq=False)
class FlashmonDriver(Driver):
    """Flashes an image with flashmon.

    image:         the image's key under "images" in the environment (load() may name a file)
    reset_command: run with the shell once flashmon waits for the boot loader (a relay, a PDU)
    flashmon:      the flashmon binary
    timeout:       seconds with no prompt and no progress before flashmon gives up
    extra_args:    more options, e.g. ["--wait-complete"]
    """

    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}
    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    reset_command = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    flashmon = attr.ib(default="flashmon", validator=attr.validators.instance_of(str))
    timeout = attr.ib(default=60, validator=attr.validators.instance_of(int))
    extra_args = attr.ib(default=attr.Factory(list), validator=attr.validators.instance_of(list))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")
        self.progress = []  # the JSON objects of the last run, in order

    def command(self, filename):
        cmd = [self.flashmon, "--headless", "--progress=json", "--timeout", str(self.timeout),
               "--port", port_url(self.port)]
        if self.reset_command:
            cmd += ["--reset-command", self.reset_command]
        return cmd + list(self.extra_args) + [filename]

    @Driver.check_active
    @step(args=["filename"])
    def load(self, filename=None):
        """Flashes filename (or the configured image); raises FlashmonError unless flashmon
        ends with 0."""
        if filename is None:
            if self.image is None:
                raise ValueError("no image: give load() a file or the driver an image key")
            filename = self.target.env.config.get_image_path(self.image)
        cmd = self.command(filename)
        self.logger.info("running %s", " ".join(shlex.quote(c) for c in cmd))
        self.progress = []
        last_message = ""  # flashmon's last message ("Transfer Error(...)", a refusal)
        last_note = ""
        # Board lines come on standard output, the JSON progress on standard error. Both are
        # read as they come: a board that talks through a large image fills a pipe left
        # unread, and flashmon would wait on it for ever.
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")

        def board_lines():
            for line in proc.stdout:
                self.logger.debug("board: %s", line.rstrip("\n"))

        reader = threading.Thread(target=board_lines, daemon=True)
        reader.start()
        try:
            for line in proc.stderr:
                line = line.rstrip("\n")
                try:
                    obj = json.loads(line)
                except ValueError:
                    obj = None
                if not isinstance(obj, dict):
                    self.logger.info("flashmon: %s", line)
                    last_note = line or last_note
                    continue
                self.progress.append(obj)
                said = obj.get("message") or obj.get("note")
                if obj.get("message"):
                    last_message = obj["message"]
                elif said and "exit" not in obj:
                    last_note = said
                if said:
                    self.logger.info("flashmon: %s", said)
                else:
                    self.logger.debug("flashmon: %s %s%%", obj.get("stage"), obj.get("percent"))
        except BaseException:
            proc.terminate()  # flashmon closes the port and ends with 130
            raise
        finally:
            status = proc.wait()
            reader.join()
        if status != 0:
            raise FlashmonError(status, last_message or last_note)
        return self.progress


class Status(enum.Enum):
    unknown = 0
    off = 1
    flashed = 2
    shell = 3


@target_factory.reg_driver
@attr.s(eq=False)
class FlashmonStrategy(Strategy):
    """off: the console closed and the board powered off; flashed: the image flashed by
    flashmon (which resets the board itself); shell: the console open, the board reset and its
    application's prompt seen. The console must not be open while flashmon has the port, so
    flashing closes it first.

    prompt:       the application's prompt
    boot_timeout: seconds to wait for it after a reset
    """

    bindings = {
        "power": "PowerProtocol",
        "console": "ConsoleProtocol",
        "flasher": "FlashmonDriver",
    }
    status = attr.ib(default=Status.unknown)
    prompt = attr.ib(default="board> ", validator=attr.validators.instance_of(str))
    boot_timeout = attr.ib(default=30, validator=attr.validators.instance_of(int))

    @step(args=["status"])
    def transition(self, status, *, step):  # pylint: disable=redefined-outer-name
        if not isinstance(status, Status):
            status = Status[status]
        if status == Status.unknown:
            raise StrategyError(f"can not transition to {status}")
        if status == self.status:
            step.skip("nothing to do")
            return
        if status == Status.off:
            self.target.deactivate(self.console)
            self.target.activate(self.power)
            self.power.off()
        elif status == Status.flashed:
            self.target.deactivate(self.console)
            self.target.activate(self.flasher)
            self.flasher.load()
        elif status == Status.shell:
            if self.status == Status.unknown:
                self.transition(Status.flashed)  # pylint: disable=missing-kwoa
            # What the board says while nobody has the port open is lost: open the console
            # first, then reset, then wait for the prompt.
            self.target.deactivate(self.flasher)
            self.target.activate(self.console)
            self.target.activate(self.power)
            self.power.cycle()
            self.console.expect(self.prompt, timeout=self.boot_timeout)
        else:
            raise StrategyError(f"no transition found from {self.status} to {status}")
        self.status = status

    def run(self, command, timeout=10):
        """Runs a shell command on the board and returns what it printed before the next
        prompt. The board's shell runs a line on CR, not on the LF sendline() would send."""
        self.console.write(command.encode() + b"\r")
        _, before, _, _ = self.console.expect(self.prompt, timeout=timeout)
        out = before.decode(errors="replace").replace("\r", "")
        lines = out.split("\n")
        if lines and lines[0].strip() == command:  # the board's echo
            lines = lines[1:]
        return [l for l in lines if l]

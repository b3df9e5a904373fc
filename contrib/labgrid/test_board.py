"""Flash the board and talk to its shell, through labgrid's pytest plugin:
    /usr/bin/python3 -m pytest --lg-env boardsim-env.yaml test_board.py
With FARM_FLASH_OUT and FARM_IMAGE_BIN set (boardsim --output, the image's bytes), the
flash is also compared byte for byte."""
import os

import pytest

from flashmon_labgrid import FlashmonError


@pytest.fixture(scope="module")
def strategy(target):
    return target.get_driver("FlashmonStrategy")


def test_flash(target, strategy):
    strategy.transition("flashed")
    flasher = target.get_driver("FlashmonDriver")
    assert flasher.progress[-1].get("exit") == 0
    out, want = os.environ.get("FARM_FLASH_OUT"), os.environ.get("FARM_IMAGE_BIN")
    if out and want:
        with open(out, "rb") as a, open(want, "rb") as b:
            assert a.read() == b.read(), "the board's flash differs from the image"


def test_shell_version(strategy):
    strategy.transition("shell")
    assert "boardsim 1.0" in strategy.run("version")


def test_refused_image_raises_with_status(target, strategy, tmp_path):
    # A record longer than flashmon sends as one line: refused before a byte goes out.
    bad = tmp_path / "long.srec"
    bad.write_text("S0030000FC\n" + "S1" + "F" * 260 + "\n")
    strategy.transition("off")
    flasher = target.get_driver("FlashmonDriver")
    target.activate(flasher)
    with pytest.raises(FlashmonError) as err:
        flasher.load(str(bad))
    assert err.value.status == 4
    assert "too long" in err.value.message

"""qvl.mqtt: the Python device interface through a broker and a site's bridge."""
import os
import sys

import pytest

from conftest import SOURCE, wait_until

sys.path.insert(0, os.path.join(SOURCE, "python"))
qvl = pytest.importorskip("qvl.client")  # the package of the checkout
import qvl.mqtt  # noqa: E402
from qvl.errors import CommandError, RouterError  # noqa: E402


def test_the_device_interface_through_the_broker(broker, sites):
    site = sites("P", broker)
    site.start_bridge("--publish", "3:Weight", "--allow", "READ,SHOW,DCONFIG,LIST,DEFINE")
    with qvl.mqtt.connect("127.0.0.1", broker.port, site="P") as conn:
        dev = conn.device(3)
        assert isinstance(dev.read("Weight"), float)

        def range_read():
            try:
                return dev.read("30100-30101")
            except CommandError as failed:
                if failed.code == 114:
                    return None  # the thermometer's first background read has not come yet
                raise
        assert len(wait_until(range_read, "the range read")) == 2
        assert dev.show("Weight")["N"] == "Weight"
        with pytest.raises(CommandError) as failed:
            dev.read("Nosuch")
        assert failed.value.code == 311 and failed.value.reply == "READ failed"
        with pytest.raises(qvl.mqtt.RefusedError):
            dev.write("Valve", 12)
        assert dev.command("READ Nosuch").outcome == 311
    with qvl.mqtt.connect("127.0.0.1", broker.port, site="Nowhere", timeout=1.0) as conn:
        with pytest.raises(RouterError):
            conn.device(3).command("READ Weight")


def test_python_command_line_through_the_broker(broker, sites):
    import subprocess
    site = sites("C", broker)
    site.start_bridge("--publish", "3:Weight", "--allow", "READ")
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))
    base = [sys.executable, "-m", "qvl", "--mqtt", "127.0.0.1:%d" % broker.port, "--site", "C"]
    run = subprocess.run(base + ["--check", "3", "READ", "Nosuch"], capture_output=True, text=True, env=env, timeout=60)
    assert (run.returncode, run.stdout) == (3, "READ failed\n") and run.stderr.startswith("311 ")
    run = subprocess.run(base + ["3", "WRITE", "Valve", "1"], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 1 and "not allowed" in run.stderr

"""The demo lab for the Python tests: qvlsim's instruments on pseudo-terminals and a
router on a socket in a scratch directory, both from the build under test."""

import os
import shutil
import socket
import subprocess
import tempfile
import sys
import time

SOURCE = os.environ.get("QVL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QVL_BUILD_DIR") or os.path.join(SOURCE, "build")
BIN = os.path.join(BUILD, "bin")

# The demo lab's serial device (examples/lab), and the tests' own device 4.
DEVICE = 3
TEST_DEVICE = 4


def _wait_for_socket(path, process):
    """Waits until something accepts connections on path, or the process ends."""
    while process.poll() is None:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return True
        except OSError:
            time.sleep(0.01)
        finally:
            s.close()
    return False


def local_module(names):
    """The definition of a module without a port whose channels hold local values, one
    channel per entry of names (None: a channel without a name)."""
    lines = ["[COMMUNICATIONS]", "PORT=0", "[MODULE]", "readmode=0", "[Message0]", "name=none"]
    for index, name in enumerate(names):
        lines += ["[chan%d]" % index, "Message=0", "mode=5"] + (["name=" + name] if name else [])
    return "\n".join(lines) + "\n"


class Lab:
    DEVICE = DEVICE
    BIN = BIN
    SOURCE = SOURCE
    TEST_DEVICE = TEST_DEVICE

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qvl-pytest.")
        shutil.copytree(os.path.join(SOURCE, "examples", "lab"), self.dir, dirs_exist_ok=True)
        # Device 4: an instrument that never answers (COM6), a meter (COM7), monitors.
        fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
        for qvd in ("mute.qvd", "meter.qvd"):
            shutil.copy(os.path.join(fixtures, qvd), self.dir)
        for name, target in (("device4.ini", "QVL.INI"), ("lab.sim", "lab.sim")):
            with open(os.path.join(fixtures, name)) as src, open(os.path.join(self.dir, target), "a") as dst:
                dst.write("\n" + src.read())
        self.socket = os.path.join(self.dir, "router.sock")
        self.ports = os.path.join(self.dir, "ports")
        os.mkdir(self.ports)
        self.env = dict(os.environ, QVL_ROUTER=self.socket, QVL_INI=os.path.join(self.dir, "QVL.INI"),
                        QVL_PORTS=self.ports, PYTHONPATH=os.path.join(SOURCE, "python"))
        self.sim = subprocess.Popen([os.path.join(BIN, "qvlsim"), "--ports", self.ports,
                                     os.path.join(self.dir, "lab.sim")],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        if self.sim.stdout.readline().strip() != b"ready":
            self.stop()
            raise RuntimeError("qvlsim did not start")
        self.router = None
        self.start_router()

    def add_device(self, number, modules):
        """Adds device number to QVL.INI before its first command: modules is a list of
        (name, definition text) written as .qvd files, one slot each from slot 0."""
        lines = ["", "[Device%d]" % number]
        lines += ["Module%d=%s" % (slot, name) for slot, (name, _) in enumerate(modules)]
        for name, definition in modules:
            with open(os.path.join(self.dir, name + ".qvd"), "w") as f:
                f.write(definition)
            lines += ["", "[SERQVL.%s]" % name, "QVDFile=%s.qvd" % name]
        with open(self.env["QVL_INI"], "a") as f:
            f.write("\n".join(lines) + "\n")

    def start_router(self):
        self.router = subprocess.Popen([os.path.join(BIN, "qvlroute"), "--config", self.env["QVL_INI"],
                                        "--socket", self.socket], stderr=subprocess.DEVNULL, env=self.env)
        if not _wait_for_socket(self.socket, self.router):
            self.stop()
            raise RuntimeError("qvlroute did not start")

    def stop_router(self):
        if self.router and self.router.poll() is None:
            self.router.terminate()
            self.router.wait()

    def stop(self):
        self.stop_router()
        if self.sim.poll() is None:
            self.sim.terminate()
            self.sim.wait()
        self.sim.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def device_pid(self, number=DEVICE):
        """The pid of the router's child serving device number (its command line ends
        with QVLROUTE and the number)."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if parent == self.router.pid and b"QVLROUTE" in args and str(number).encode() in args:
                return int(pid)
        return None

    def run(self, *args, input=None):
        """Runs a program of the build (or python3 -m qvl with args starting "-m") in the
        lab's environment: (exit code, stdout, stderr)."""
        argv = [sys.executable] + list(args) if args[0] == "-m" else [os.path.join(BIN, args[0])] + list(args[1:])
        p = subprocess.run(argv, input=input, capture_output=True, env=self.env)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

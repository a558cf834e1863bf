"""Who listens on the router's socket: the client speaks only to a process of its own
user or of root (SO_PEERCRED), and anyone else hears not one byte (RouterError 12).
Each side runs as the user the case names, in a process of its own."""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

PYTHON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")

# A router that welcomes every Hello, then counts what it heard until the client leaves.
FAKE_ROUTER = r"""
import os, socket, sys
from qvl import wire
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
listener.listen(1)
print("ready", flush=True)
peer, _ = listener.accept()
peer.settimeout(60)
heard = bytearray()
welcomed = False
while True:
    try:
        chunk = peer.recv(4096)
    except OSError:
        break
    if not chunk:
        break
    heard += chunk
    if not welcomed and wire.decode(bytearray(heard)) is not None:
        peer.sendall(wire.encode(wire.Frame(wire.WELCOME)))
        welcomed = True
print(len(heard), flush=True)
"""

CLIENT = r"""
import sys
import qvl
try:
    qvl.connect(sys.argv[1], timeout=60).close()
    print("welcomed")
except qvl.RouterError as e:
    print("refused", e.code)
"""


def as_user(name, script, *args):
    """A Python process running script as user name (None: as this process)."""
    kwargs = {}
    if name is not None:
        entry = pwd.getpwnam(name)
        kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
    return subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, text=True,
                            env={"PYTHONPATH": PYTHON, "PYTHONDONTWRITEBYTECODE": "1"}, cwd="/", **kwargs)


@pytest.mark.parametrize("router_user,client_user,trusted", [
    ("nobody", None, False),      # root does not speak to another user's router
    ("nobody", "daemon", False),  # nor does any user
    ("nobody", "nobody", True),   # its own user's router is spoken to
    (None, "nobody", True),       # and so is root's
])
def test_only_a_router_of_the_same_user_or_root_hears_the_client(router_user, client_user, trusted):
    if os.geteuid() != 0:
        pytest.skip("running the router and the client as other users needs root")
    directory = tempfile.mkdtemp(prefix="qvl-trust.")
    os.chmod(directory, 0o755)
    owner = pwd.getpwnam(router_user) if router_user else None
    if owner:
        os.chown(directory, owner.pw_uid, owner.pw_gid)  # the router's user makes its socket there
    path = os.path.join(directory, "router.sock")
    router, client = as_user(router_user, FAKE_ROUTER, path), None
    try:
        assert router.stdout.readline() == "ready\n"
        client = as_user(client_user, CLIENT, path)
        said, _ = client.communicate(timeout=120)
        heard, _ = router.communicate(timeout=120)
    finally:
        for process in (router, client):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(directory)
    if trusted:
        assert said == "welcomed\n"
        assert int(heard) > 0
    else:
        assert said == "refused 12\n"  # QVL_ROUTE_UNTRUSTED
        assert int(heard) == 0, "the router heard the client"

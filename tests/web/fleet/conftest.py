"""The fleet view's fixtures: the bridge tests' broker and sites (tests/mqtt/conftest.py,
loaded under a name of its own), and a qvlweb --fleet on the broker with tokens of each
role."""
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import tempfile
import urllib.error
import urllib.request

import pytest

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("qvl_mqtt_fixtures",
                                               os.path.join(_here, "..", "..", "mqtt", "conftest.py"))
mqtt_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(mqtt_fixtures)

BIN = mqtt_fixtures.BIN
BUILD = mqtt_fixtures.BUILD
# The page's npm install (playwright-core) for the browser check.
NPM = os.environ.get("QVL_WEB_NPM_DIR") or os.path.join(BUILD, "services", "web", "page", "npm")
Broker = mqtt_fixtures.Broker
Client = mqtt_fixtures.Client
free_port = mqtt_fixtures.free_port
wait_until = mqtt_fixtures.wait_until
broker = mqtt_fixtures.broker
sites = mqtt_fixtures.sites


class Web:
    """qvlweb --fleet on the test's broker, with no local devices, and a token of each role."""

    def __init__(self, broker, extra=()):
        self.dir = tempfile.mkdtemp(prefix="qvl-fleet-web-")
        self.ini = os.path.join(self.dir, "QVL.INI")
        with open(self.ini, "w") as f:
            f.write("[Web]\n")
        self.token_file = os.path.join(self.dir, "web.token")
        self.db = os.path.join(self.dir, "records.db")
        self.env = dict(os.environ, QVL_INI=self.ini, QVL_ROUTER=os.path.join(self.dir, "no-router.sock"))
        self.tokens = {}
        for name, role in (("vera", "viewer"), ("otto", "operator"), ("erin", "engineer")):
            made = subprocess.run([os.path.join(BIN, "qvlweb"), "token", "add", name, role,
                                   "--token-file", self.token_file], capture_output=True, text=True, env=self.env)
            assert made.returncode == 0, made.stderr
            self.tokens[role] = made.stdout.strip()
        self.port = free_port()
        page = os.path.join(mqtt_fixtures.BUILD, "share", "qvl", "web")
        self.log = os.path.join(self.dir, "web.log")
        self.proc = subprocess.Popen([os.path.join(BIN, "qvlweb"), "--fleet", "--broker", f"127.0.0.1:{broker.port}",
                                      "--listen", f"127.0.0.1:{self.port}", "--token-file", self.token_file,
                                      "--db", self.db, "--page", page] + list(extra),
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "w"), env=self.env)
        wait_until(lambda: self._answers(), "qvlweb serving", tries=2400)

    def _answers(self):
        try:
            return self.call("GET", "/api/fleet")[0] == 200
        except OSError:
            return False

    def call(self, method, path, body=None, role=None):
        """(status, JSON) of one call, with the token of role when given."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None)
        if role:
            req.add_header("Authorization", "Bearer " + self.tokens[role])
        if body is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def fleet_web():
    made = []

    def make(broker, extra=()):
        web = Web(broker, extra)
        made.append(web)
        return web
    yield make
    for web in made:
        web.close()

"""Processes for the bridge's tests: a real mosquitto on 127.0.0.1, and sites made of
qvlsim playing the demo lab, a router and a qvlmqtt bridge, each in a scratch directory."""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pytest
import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

BUILD = os.environ.get("QVL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("QVL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.join(BUILD, "bin")
LAB = os.path.join(SOURCE, "examples", "lab")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, what, tries=400, pause=0.025):
    """Polls check() until it is true; fails the test naming what never happened."""
    for _ in range(tries):
        value = check()
        if value:
            return value
        time.sleep(pause)
    raise AssertionError("never happened: " + what)


class Broker:
    """A mosquitto of the test's own, kept on one port across restarts."""

    def __init__(self, workdir, tls=None, password_file=None):
        self.dir = workdir
        self.port = free_port()
        self.tls = tls
        self.password_file = password_file
        self.proc = None
        self.config = os.path.join(workdir, "mosquitto.conf")
        lines = [f"listener {self.port} 127.0.0.1",
                 "persistence true", f"persistence_location {workdir}/",
                 f"log_dest file {workdir}/mosquitto.log", "log_type all"]
        if os.geteuid() == 0:
            # Started as root, mosquitto would switch to its own user, which cannot read the
            # test's private directory.
            lines.append("user root")
        if tls:
            lines += [f"cafile {tls['ca']}", f"certfile {tls['cert']}", f"keyfile {tls['key']}"]
        if password_file:
            lines += ["allow_anonymous false", f"password_file {password_file}"]
        else:
            lines += ["allow_anonymous true"]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_until(accepts, "mosquitto listening")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=30)
        self.proc = None


class Site:
    """One machine: qvlsim plays the demo lab's instruments, a router serves device 3,
    and a bridge publishes it under qvl/<name>/."""

    def __init__(self, name, broker, bridge_args=(), workdir=None, client_options=None):
        self.name = name
        self.client_options = client_options or {}
        self.broker = broker
        self.dir = workdir or tempfile.mkdtemp(prefix=f"qvl-site-{name}-")
        shutil.copytree(LAB, self.dir, dirs_exist_ok=True)
        self.ports = os.path.join(self.dir, "ports")
        os.makedirs(self.ports, exist_ok=True)
        self.socket = os.path.join(self.dir, "router.sock")
        # The bridge keeps alarm states in the recorder's database, by default under
        # $XDG_STATE_HOME: the site's own.
        self.state = os.path.join(self.dir, "state")
        os.makedirs(os.path.join(self.state, "qvl"), exist_ok=True)
        self.env = dict(os.environ, QVL_ROUTER=self.socket, QVL_INI=os.path.join(self.dir, "QVL.INI"),
                        QVL_PORTS=self.ports, XDG_STATE_HOME=self.state)
        # qvlsim says "ready" on its standard output once every port is linked.
        fifo = os.path.join(self.dir, "sim.ready")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(fifo, os.O_WRONLY)
        self.sim = subprocess.Popen([os.path.join(BIN, "qvlsim"), "--ports", self.ports,
                                     os.path.join(self.dir, "lab.sim")],
                                    stdout=writer, stderr=subprocess.DEVNULL, env=self.env)
        os.close(writer)
        said = b""
        while b"ready" not in said:
            select.select([reader], [], [], 5)
            chunk = os.read(reader, 64)
            if not chunk and self.sim.poll() is not None:
                raise AssertionError("qvlsim ended before it was ready")
            said += chunk
        os.close(reader)
        self.router = None
        self.bridge = None
        self.bridge_args = list(bridge_args)
        self.start_router()

    def start_router(self):
        self.router = subprocess.Popen([os.path.join(BIN, "qvlroute"), "--config", self.env["QVL_INI"],
                                        "--socket", self.socket],
                                       stderr=open(os.path.join(self.dir, "router.log"), "a"), env=self.env)
        wait_until(lambda: os.path.exists(self.socket) and self._connects(), "router listening")

    def _connects(self):
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.socket)
            s.close()
            return True
        except OSError:
            return False

    def stop_router(self, sig=signal.SIGTERM):
        if self.router and self.router.poll() is None:
            self.router.send_signal(sig)
            self.router.wait(timeout=30)
        self.router = None

    def start_bridge(self, *extra, wait=True):
        """Starts the bridge; with wait, returns once it announced the site online (it
        announces after its command subscription is in place)."""
        args = [os.path.join(BIN, "qvlmqtt"), "--broker", f"127.0.0.1:{self.broker.port}", "--site", self.name,
                "--poll", "0.2s", "--keepalive", "5"] + self.bridge_args + list(extra)
        watcher = Client(self.broker, **self.client_options) if wait else None
        if watcher:
            watcher.subscribe(f"qvl/{self.name}/status")
            wait_until(lambda: watcher.client.is_connected(), "watcher subscribed")
            time.sleep(0.1)
            seen = len(watcher.messages)
        self.bridge = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(self.dir, "bridge.log"), "a"), env=self.env)
        if watcher:
            wait_until(lambda: any(m.payload == b"online" for m in watcher.messages[seen:]), "site online",
                       tries=1200)
            watcher.close()
        return self.bridge

    def stop_bridge(self, sig=signal.SIGTERM):
        if self.bridge and self.bridge.poll() is None:
            self.bridge.send_signal(sig)
            self.bridge.wait(timeout=30)
        code = self.bridge.returncode if self.bridge else None
        self.bridge = None
        return code

    def close(self):
        self.stop_bridge(signal.SIGKILL)
        self.stop_router(signal.SIGKILL)
        if self.sim and self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """A paho MQTT v5 client that keeps every message it receives."""

    def __init__(self, broker, tls=None, username=None, password=None, client_id=None, clean=True):
        self.messages = []
        self.client = mqtt.Client(client_id=client_id or "test-" + uuid.uuid4().hex[:8], protocol=mqtt.MQTTv5)
        if tls:
            self.client.tls_set(ca_certs=tls["ca"])
        if username:
            self.client.username_pw_set(username, password)
        self.client.on_message = lambda c, u, m: self.messages.append(m)
        self.connected = False

        def on_connect(c, u, flags, rc, props=None):
            self.connected = rc == 0
        self.client.on_connect = on_connect
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 3600 if not clean else 0
        self.client.connect("127.0.0.1", broker.port, keepalive=10, clean_start=clean, properties=props)
        self.client.loop_start()
        wait_until(lambda: self.connected, "client connected")

    def subscribe(self, topic, qos=1):
        self.client.subscribe(topic, qos=qos)

    def first(self, topic):
        for m in self.messages:
            if m.topic == topic:
                return m
        return None

    def latest(self, topic):
        for m in reversed(self.messages):
            if m.topic == topic:
                return m
        return None

    def request(self, topic, line, expiry=None, correlation=None, response=None, user=None):
        """Publishes a request (a command line, or an alarm action's JSON); returns its
        correlation data. user: the user property "user"."""
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = response or self.reply_topic
        props.CorrelationData = correlation or uuid.uuid4().bytes
        if expiry is not None:
            props.MessageExpiryInterval = expiry
        if user is not None:
            props.UserProperty = ("user", user)
        self.client.publish(topic, line.encode(), qos=1, properties=props)
        return props.CorrelationData

    def answer(self, correlation):
        for m in self.messages:
            props = getattr(m, "properties", None)
            if props is not None and getattr(props, "CorrelationData", None) == correlation:
                return m
        return None

    def listen_for_answers(self):
        self.reply_topic = "test/replies/" + uuid.uuid4().hex[:8]
        self.subscribe(self.reply_topic)
        return self.reply_topic

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def user_properties(message):
    return dict(getattr(message.properties, "UserProperty", []) or [])


@pytest.fixture
def broker(tmp_path):
    b = Broker(str(tmp_path))
    b.start()
    yield b
    b.stop(signal.SIGKILL)


@pytest.fixture
def sites():
    made = []

    def make(name, broker, bridge_args=(), client_options=None):
        site = Site(name, broker, bridge_args, client_options=client_options)
        made.append(site)
        return site
    yield make
    for site in made:
        site.close()

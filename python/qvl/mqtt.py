"""QVL devices of another machine, through an MQTT broker and that machine's bridge
(qvlmqtt), with the same device interface as a router connection:

    import qvl.mqtt
    with qvl.mqtt.connect("broker.lab", site="hall2") as conn:
        print(conn.device(3).read("Temp1"))

Uses Debian's python3-paho-mqtt (MQTT v5 request/response). Commands run only when the
bridge's allow-list lets them through; a refusal raises RefusedError.
"""

import os
import stat
import threading
import time
import uuid
from typing import Any, Dict, Optional, Union

import paho.mqtt.client as paho
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from .client import Device, Reply
from .errors import QVLError, ReplyTimeout, RouterError
from .codes import route

__all__ = ["Connection", "RefusedError", "connect"]


class RefusedError(QVLError):
    """The site's bridge did not run the command (not on its allow-list, commands off,
    an unknown device). reason: the bridge's words."""

    def __init__(self, reason: str, command: Union[str, bytes]) -> None:
        self.reason, self.command = reason, command
        super().__init__("%r refused: %s" % (command, reason))


def _password_from(path: str) -> str:
    """The first line of a file only its owner can read, as the bridge demands."""
    st = os.stat(path)
    if st.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise PermissionError("the password file %s can be read by others: make it mode 0600" % path)
    with open(path) as f:
        return f.readline().rstrip("\r\n")


class Connection:
    """Commands to the devices of one site through an MQTT v5 broker. One connection may
    be shared by several threads: each request has its own correlation data."""

    def __init__(self, host: str = "127.0.0.1", port: Optional[int] = None, site: Optional[str] = None,
                 timeout: Optional[float] = 5.0, cafile: Optional[str] = None, username: Optional[str] = None,
                 password_file: Optional[str] = None) -> None:
        if not site or any(c in site for c in "/+#"):
            raise ValueError("site must be one topic level")
        self.site, self.timeout = site, timeout
        self._lock = threading.Condition()
        self._answers: Dict[bytes, Any] = {}  # correlation -> the answer (a paho message), None until it came
        self._devices: Dict[int, Device] = {}
        self._connected = False
        self._reply_topic = "qvl-client/%s/reply" % uuid.uuid4().hex
        self._client = paho.Client(client_id="", protocol=paho.MQTTv5)
        if cafile:
            self._client.tls_set(ca_certs=cafile)
        if username:
            self._client.username_pw_set(username, _password_from(password_file) if password_file else None)
        self._client.on_connect = self._on_connect
        self._client.on_subscribe = self._on_subscribe
        self._client.on_message = self._on_message
        port = port or (8883 if cafile else 1883)
        try:
            self._client.connect(host, port, keepalive=30, clean_start=True)
        except OSError as e:
            raise RouterError(route.UNREACHABLE, "MQTT broker %s:%d: %s" % (host, port, e)) from None
        self._client.loop_start()
        deadline = time.monotonic() + (timeout or 5.0)
        with self._lock:
            while not self._connected:
                left = deadline - time.monotonic()
                if left <= 0:
                    self.close()
                    raise RouterError(route.UNREACHABLE, "MQTT broker %s:%d did not take the connection" % (host, port))
                self._lock.wait(left)

    def _on_connect(self, client: Any, userdata: object, flags: object, rc: int, properties: object = None) -> None:
        if rc == 0:
            client.subscribe(self._reply_topic, qos=1)

    def _on_subscribe(self, client: Any, userdata: object, mid: int, granted: object, properties: object = None) -> None:
        with self._lock:
            self._connected = True
            self._lock.notify_all()

    def _on_message(self, client: Any, userdata: object, message: Any) -> None:
        props = getattr(message, "properties", None)
        correlation = getattr(props, "CorrelationData", None)
        with self._lock:
            if correlation in self._answers and self._answers[correlation] is None:
                self._answers[correlation] = message
                self._lock.notify_all()

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the connection to the broker."""
        self._client.loop_stop()
        self._client.disconnect()

    def device(self, number: int) -> Device:
        """The device object for a device number of the site (one per number)."""
        number = int(number)
        if not 0 <= number <= 32767:
            raise ValueError("device numbers run from 0 to 32767")
        with self._lock:
            return self._devices.setdefault(number, Device(self, number))

    def exchange(self, device: int, line: Union[str, bytes], timeout: Optional[float] = None) -> Reply:
        """One command through the site's bridge: a Reply. RefusedError when the bridge did
        not run it, RouterError when the router failed it, ReplyTimeout without an answer."""
        timeout = self.timeout if timeout is None else timeout
        correlation = uuid.uuid4().bytes
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = self._reply_topic
        props.CorrelationData = correlation
        if timeout is not None:
            # A request nobody waits for any more must not run later.
            props.MessageExpiryInterval = max(1, int(timeout + 0.999))
        with self._lock:
            self._answers[correlation] = None
        payload = line if isinstance(line, bytes) else str(line).encode("latin-1")
        self._client.publish("qvl/%s/%d/command" % (self.site, device), payload, qos=1, properties=props)
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            while self._answers[correlation] is None:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    del self._answers[correlation]
                    raise ReplyTimeout("no answer from site %s device %d in time" % (self.site, device))
                self._lock.wait(left)
            message = self._answers.pop(correlation)
        fields = dict(getattr(message.properties, "UserProperty", []) or [])
        if "refused" in fields:
            raise RefusedError(fields["refused"], line)
        if "router" in fields:
            raise RouterError(int(fields["router"]), "site %s device %d, command %r" % (self.site, device, line))
        outcome = int(fields["outcome"]) if "outcome" in fields else None
        return Reply(message.payload.decode("latin-1"), outcome, device, line)

    def send(self, device: int, line: Union[str, bytes], reply_wanted: bool = False) -> None:
        """Through a broker every command is answered; the answer is waited for and dropped."""
        self.exchange(device, line)


def connect(host: str = "127.0.0.1", port: Optional[int] = None, site: Optional[str] = None,
            timeout: Optional[float] = 5.0, cafile: Optional[str] = None, username: Optional[str] = None,
            password_file: Optional[str] = None) -> Connection:
    """Connects to an MQTT broker to reach the devices of one site's bridge. The
    connection is a context manager and hands out the same Device objects as
    qvl.connect()."""
    return Connection(host, port, site, timeout, cafile, username, password_file)

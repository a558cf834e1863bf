"""Failures on the road: the router gone, a device that crashes, a reply that does not
come in time, and a peer that breaks the wire format. Each raises a clear error and
nothing hangs."""

import os
import signal
import socket
import struct
import threading
import time

import pytest

import qvl
from qvl import wire


def stopped_device(lab, conn):
    """Starts device 4 (one command) and stops its process: commands now wait."""
    assert conn.device(lab.TEST_DEVICE).read("M0") == 1.5
    pid = lab.device_pid(lab.TEST_DEVICE)
    assert pid is not None
    os.kill(pid, signal.SIGSTOP)
    return pid


def test_a_device_that_crashes_fails_its_command_and_starts_again(own_lab):
    with qvl.connect(own_lab.socket) as conn:
        pid = stopped_device(own_lab, conn)
        seq = conn.send(own_lab.TEST_DEVICE, "READ M0")
        os.kill(pid, signal.SIGKILL)
        with pytest.raises(qvl.RouterError) as e:
            conn.receive(seq, own_lab.TEST_DEVICE, timeout=None)
        assert e.value.code == qvl.codes.route.DEVICE_LOST
        # The next command starts the device again.
        assert conn.device(own_lab.TEST_DEVICE).read("M0") == 1.5


def test_a_late_reply_is_dropped_and_the_next_command_gets_its_own(own_lab):
    with qvl.connect(own_lab.socket) as conn:
        dev = conn.device(own_lab.TEST_DEVICE)
        pid = stopped_device(own_lab, conn)
        with pytest.raises(qvl.ReplyTimeout) as e:
            dev.command("READ M6", timeout=0.2)
        assert e.value.code == qvl.codes.route.NOT_READY
        os.kill(pid, signal.SIGCONT)
        assert dev.command("READ M0").text == "1.5"  # not the late "idle"


def ended(pid):
    """Whether a process has ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "waited %d s in vain" % seconds
        time.sleep(0.02)


def router_goes(lab, how):
    if how == "killed":
        lab.router.kill()
        lab.router.wait()
    else:
        lab.stop_router()  # SIGTERM: it ends its devices first


@pytest.mark.parametrize("links", [True, False], ids=["linked", "routed"])
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_a_command_on_its_way_when_the_router_goes_fails_once_and_the_router_back_takes_the_next(own_lab, how, links):
    conn = qvl.connect(own_lab.socket, timeout=None, links=links)  # waits as long as it takes
    dev = conn.device(own_lab.TEST_DEVICE)
    pid = stopped_device(own_lab, conn)
    failed, sent = [], threading.Event()

    def wait_for_reply():  # waits in the poll when the router goes
        seq = conn.send(own_lab.TEST_DEVICE, "READ M0")
        sent.set()
        try:
            conn.receive(seq, own_lab.TEST_DEVICE)
        except qvl.RouterError as e:
            failed.append(e.code)

    waiting = threading.Thread(target=wait_for_reply)
    waiting.start()
    seq = conn.send(own_lab.TEST_DEVICE, "READ M1")  # collected after the router went
    sent.wait()
    router_goes(own_lab, how)
    try:
        os.kill(pid, signal.SIGKILL)  # the device goes with its router, if the router has not ended it
    except ProcessLookupError:
        pass
    waiting.join()
    with pytest.raises(qvl.RouterError) as late:
        conn.receive(seq, own_lab.TEST_DEVICE)
    # A stopped router ends its devices before it goes: what they held may fail with 5
    # (through the router, or on the link the device closes first); otherwise the
    # connection to the router broke (6), over a link as through the router.
    codes = {qvl.codes.route.CONNECTION_LOST} | ({qvl.codes.route.DEVICE_LOST} if how == "stopped" else set())
    assert failed[0] in codes and late.value.code in codes
    wait_for(lambda: ended(pid))
    with pytest.raises(qvl.RouterError) as e:  # no router listens now; the next call asks again
        dev.command("REPORT")
    assert e.value.code == qvl.codes.route.UNREACHABLE
    own_lab.start_router()
    assert dev.read("M0") == 1.5
    assert conn.receive(conn.send(own_lab.TEST_DEVICE, "READ M0"), own_lab.TEST_DEVICE).text == "1.5"
    conn.close()
    with pytest.raises(qvl.RouterError) as e:  # a connection closed stays closed
        dev.command("REPORT")
    assert e.value.code == qvl.codes.route.CONNECTION_LOST


@pytest.mark.parametrize("links", [True, False], ids=["linked", "routed"])
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_an_idle_connection_takes_the_router_that_came_back(own_lab, how, links):
    with qvl.connect(own_lab.socket, links=links) as conn:
        dev = conn.device(own_lab.TEST_DEVICE)
        dev.command("CCONFIG RP=2E")  # the device's settings go with it: "." joins no value again
        assert dev.separators()[1] == "."
        pid = own_lab.device_pid(own_lab.TEST_DEVICE)
        router_goes(own_lab, how)
        wait_for(lambda: ended(pid))
        own_lab.start_router()
        assert dev.read("40100-40101") == [1.5, -2.25]
        assert dev.command("READ 40100-40101").text == "1.5 -2.25"


def frame(type_, id_=0, status=0, flags=0, text=b"", length=None, text_length=None):
    body = struct.pack("<BIhHhH", type_, id_, 0, flags, status, len(text) if text_length is None else text_length)
    body += text
    return struct.pack("<I", len(body) if length is None else length) + body


class FakeRouter:
    """A socket that greets like the router and then answers a Send with given bytes."""

    def __init__(self, path, answer, close_after=True, welcome=None):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.answer, self.close_after = answer, close_after
        self.welcome = welcome if welcome is not None else frame(wire.WELCOME)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        peer, _ = self.listener.accept()
        with peer:
            buffer = bytearray()
            while wire.decode(buffer) is None:  # the Hello
                buffer += peer.recv(4096)
            peer.sendall(self.welcome)
            while True:
                chunk = peer.recv(4096)
                buffer += chunk
                f = wire.decode(buffer)
                if f is not None or not chunk:
                    break
            if f is not None:
                peer.sendall(self.answer(f.id))
            if not self.close_after:
                self.done.wait()

    def stop(self):
        self.done.set()
        self.thread.join()
        self.listener.close()


@pytest.mark.parametrize("answer,kind", [
    (lambda i: frame(wire.REPLY, i, length=5), qvl.ProtocolError),                      # body too short
    (lambda i: frame(wire.REPLY, i, length=5000) + b"x" * 5000, qvl.ProtocolError),     # body too long
    (lambda i: frame(99, i, text=b"1.5"), qvl.ProtocolError),                          # unknown type
    (lambda i: frame(wire.REPLY, i, text=b"1.5", text_length=7), qvl.ProtocolError),   # lengths disagree
    (lambda i: frame(wire.WELCOME, i), qvl.ProtocolError),                             # out of place
    (lambda i: frame(wire.REPLY, i, text=b"1.5")[:9], qvl.RouterError),               # cut, then closed
    (lambda i: b"", qvl.RouterError),                                                  # closed, no reply
])
def test_a_malformed_frame_raises_a_clear_error(tmp_path, answer, kind):
    path = str(tmp_path / "fake.sock")
    fake = FakeRouter(path, answer)
    try:
        with qvl.connect(path, timeout=None, links=False) as conn:  # the command goes to the router
            with pytest.raises(kind) as e:
                conn.device(1).command("READ 1")
            assert e.value.code == qvl.codes.route.CONNECTION_LOST
            with pytest.raises(qvl.RouterError) as e:  # the next call connects again: nobody greets
                conn.device(1).command("READ 1")
            assert e.value.code == qvl.codes.route.UNREACHABLE
    finally:
        fake.stop()


def test_a_frame_cut_short_by_a_silent_peer_ends_in_the_time_out(tmp_path):
    path = str(tmp_path / "fake.sock")
    fake = FakeRouter(path, lambda i: frame(wire.REPLY, i, text=b"1.5")[:9], close_after=False)
    try:
        with qvl.connect(path, timeout=0.3) as conn:
            with pytest.raises(qvl.ReplyTimeout):
                conn.device(1).command("READ 1")
    finally:
        fake.stop()


@pytest.mark.parametrize("welcome,code", [
    (frame(wire.REPLY), qvl.codes.route.CONNECTION_LOST),       # not a Welcome
    (frame(wire.WELCOME, status=3), qvl.codes.route.BAD_ARGUMENT),  # refused
    (frame(wire.WELCOME, length=3), qvl.codes.route.CONNECTION_LOST),
])
def test_a_bad_greeting_is_refused(tmp_path, welcome, code):
    path = str(tmp_path / "fake.sock")
    fake = FakeRouter(path, lambda i: b"", welcome=welcome)
    try:
        with pytest.raises(qvl.RouterError) as e:
            qvl.connect(path, timeout=None)
        assert e.value.code == code
    finally:
        fake.stop()


def test_replies_carry_the_outcome_bits():
    assert wire.Frame(wire.REPLY, flags=0x8000 | 311).outcome == 311
    assert wire.Frame(wire.REPLY, flags=0x8000).outcome == 0
    assert wire.Frame(wire.REPLY, flags=0).outcome is None

"""Direct links through the real router to the real device: order across the change
from routing to the link, a device killed with commands on its link, threads sharing
one connection over several links, and the switches that keep commands routed."""

import os
import signal
import socket
import threading

import pytest

import qvl
from qvl import wire

route = qvl.codes.route


def echo_rounds(conn, device, rounds):
    """Sends, all at once, rounds of: echo on, a read, echo off, a read. Each read's
    reply shows which option command ran last: (sequence, expected reply) pairs."""
    sent = []
    for _ in range(rounds):
        for line, expected in (("COPTIONS E=1", None), ("READ M0", "REA 40100 1.5"),
                               ("COPTIONS E=0", None), ("READ M0", "1.5")):
            sent.append((conn.send(device, line), expected))
    return sent


def test_commands_run_in_order_from_routing_to_the_link(lab):
    with qvl.connect(lab.socket, links=False) as conn:
        routed = echo_rounds(conn, lab.TEST_DEVICE, 10)
        conn.links = True  # this connection's next commands ask for a link
        linked = echo_rounds(conn, lab.TEST_DEVICE, 10)
        replies = [(conn.receive(seq, lab.TEST_DEVICE).text, expected) for seq, expected in routed + linked]
    assert [text for text, expected in replies if expected] == [expected for _, expected in replies if expected]


def test_a_device_killed_fails_the_commands_on_its_link_with_5_and_starts_again(own_lab):
    device = own_lab.TEST_DEVICE
    with qvl.connect(own_lab.socket, timeout=None) as conn:
        dev = conn.device(device)
        assert dev.read("M0") == 1.5  # the device runs, its link is made
        pid = own_lab.device_pid(device)
        os.kill(pid, signal.SIGSTOP)
        waiting = [conn.send(device, "READ M%d" % i) for i in range(4)]
        dev.send("WRITE Set 1")
        os.kill(pid, signal.SIGKILL)
        for seq in waiting:
            with pytest.raises(qvl.RouterError) as e:
                conn.receive(seq, device)
            assert e.value.code == route.DEVICE_LOST
        assert dev.read("M0") == 1.5
        assert own_lab.device_pid(device) not in (None, pid)


def test_threads_share_one_connection_over_the_links_of_two_devices(lab):
    failures = []

    def rounds(conn, device, channel, expected):
        try:
            dev = conn.device(device)
            for _ in range(30):
                reply = dev.command("READ %s" % channel)
                if (reply.outcome, reply.text) != (0, expected):
                    failures.append((device, reply.text, reply.outcome))
                if dev.command("READ NOSUCH").outcome != 311:
                    failures.append((device, "NOSUCH"))
        except Exception as e:  # noqa: BLE001 - reported by the test
            failures.append(repr(e))

    with qvl.connect(lab.socket) as conn:
        flow = conn.device(lab.DEVICE).command("READ Flow").text  # a register of the demo unit
        threads = [threading.Thread(target=rounds, args=(conn, lab.TEST_DEVICE, "M0", "1.5")),
                   threading.Thread(target=rounds, args=(conn, lab.TEST_DEVICE, "M1", "-2.25")),
                   threading.Thread(target=rounds, args=(conn, lab.DEVICE, "Flow", flow))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


@pytest.mark.parametrize("environment,links,linked", [
    (None, None, True),
    (None, False, False),
    ("0", None, False),
])
def test_a_linked_client_does_not_need_the_router_after_the_link_is_made(own_lab, monkeypatch, environment, links,
                                                                            linked):
    if environment is None:
        monkeypatch.delenv("QVL_ROUTE_LINKS", raising=False)
    else:
        monkeypatch.setenv("QVL_ROUTE_LINKS", environment)
    with qvl.connect(own_lab.socket, links=links) as conn:
        dev = conn.device(own_lab.TEST_DEVICE)
        assert dev.read("M0") == 1.5
        os.kill(own_lab.router.pid, signal.SIGSTOP)
        try:
            if linked:
                assert dev.read("M1") == -2.25
            else:  # routed: nothing can come while the router stands still
                with pytest.raises(qvl.ReplyTimeout):
                    dev.command("READ M1", timeout=0.3)
        finally:
            os.kill(own_lab.router.pid, signal.SIGCONT)
        assert dev.read("M0") == 1.5


class PlainDevice(threading.Thread):
    """A device that registers itself and takes no links: it answers READ n with n and
    counts the WRITE commands it ran."""

    def __init__(self, path, number):
        super().__init__()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(wire.encode(wire.Frame(wire.HELLO, 0, number, 2)))  # a device, no links
        self.buffer = bytearray()
        assert (self.frame().type, self.frame_status) == (wire.WELCOME, 0)
        self.writes = 0
        self.start()

    def frame(self):
        while True:
            f = wire.decode(self.buffer)
            if f is not None:
                self.frame_status = f.status
                return f
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def run(self):
        try:
            self.serve()
        except OSError:
            pass  # the router went

    def serve(self):
        while True:
            f = self.frame()
            if f is None or f.type == wire.CLOSE:
                return
            if f.type != wire.COMMAND:
                continue
            if f.text.startswith(b"WRITE"):
                self.writes += 1
            if f.flags & wire.FLAG_REPLY_WANTED:
                answer = f.text.split()[-1] + b" %d" % self.writes
                self.sock.sendall(wire.encode(wire.Frame(wire.DEVICE_REPLY, f.id, 0, 0x8000, 0, answer)))
            self.sock.sendall(wire.encode(wire.Frame(wire.ACK, f.id)))

    def stop(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.join()
        self.sock.close()


def test_a_device_that_takes_no_links_is_reached_through_the_router_reading_the_link(lab):
    device = PlainDevice(lab.socket, 20)
    try:
        with qvl.connect(lab.socket) as conn:
            dev = conn.device(20)
            assert dev.command("READ 1").text == "1 0"
            # Commands without a reply: each is acknowledged, so once a later reply is in,
            # none of them waits on the link any more.
            for rounds in (1, 2):
                for _ in range(200):
                    dev.send("WRITE 1")
                reply = dev.command("READ 2")
                assert (reply.text, reply.outcome) == ("2 %d" % (200 * rounds), 0)
    finally:
        device.stop()

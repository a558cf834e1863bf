"""Direct links, against a router and a device played by the test: the LinkRequest and
the descriptor it carries, answers held back until the router answers the request, the
request refused, the link ending or breaking, the bound of one link, the switch."""

import os
import random
import socket
import stat
import struct
import threading

import pytest

import qvl
from qvl import wire
from qvl.client import LINK_QUEUE

route = qvl.codes.route


class Peer:
    """One end of a socket the test reads frames from (and the descriptors they carry)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.fds = []

    def frame(self):
        """The next frame, or None when the other side closed (leaving unread bytes, it
        resets the connection)."""
        while True:
            frame = wire.decode(self.buffer)
            if frame is not None:
                return frame
            try:
                data, fds, _, _ = socket.recv_fds(self.sock, 65536, 4)
            except ConnectionResetError:
                return None
            self.fds += fds
            if not data:
                return None
            self.buffer += data

    def send(self, type_, id_, status=0, flags=0, text=b"", device=1):
        self.sock.sendall(wire.encode(wire.Frame(type_, id_, device, flags, status, text)))


class FakeRouter:
    """Greets one client like the router; the test then plays the router on .peer and
    the device on the links the client asks for."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.peer = None
        self.links = []
        self.greeter = threading.Thread(target=self._greet)
        self.greeter.start()

    def _greet(self):
        sock, _ = self.listener.accept()
        self.peer = Peer(sock)
        hello = self.peer.frame()
        assert (hello.type, hello.flags) == (wire.HELLO, wire.ROLE_CLIENT)
        self.peer.send(wire.WELCOME, 0, device=0)

    def connect(self, path, **options):
        conn = qvl.connect(path, timeout=None, **options)
        self.greeter.join()
        return conn

    def link_request(self, device=1):
        """Reads the client's LinkRequest: (its id, the device's end of the link)."""
        request = self.peer.frame()
        assert (request.type, request.device, request.text) == (wire.LINK_REQUEST, device, b"")
        assert len(self.peer.fds) == 1, "the request carries one descriptor"
        link = socket.socket(fileno=self.peer.fds.pop())
        assert stat.S_ISSOCK(os.fstat(link.fileno()).st_mode)
        assert (link.family, link.type) == (socket.AF_UNIX, socket.SOCK_STREAM)
        self.links.append(link)
        return request.id, Peer(link)

    def linked(self, device=1):
        """A link the router has answered with 0."""
        request, link = self.link_request(device)
        self.peer.send(wire.REPLY, request, device=device)
        return link

    def close(self):
        for s in self.links:
            s.close()
        if self.peer is not None:
            self.peer.sock.close()
        self.greeter.join()
        self.listener.close()


@pytest.fixture
def fake(tmp_path):
    path = str(tmp_path / "fake.sock")
    router = FakeRouter(path)
    router.path = path
    yield router
    router.close()


class Waiter(threading.Thread):
    """Waits for a command's reply in a thread of its own, while the test plays the
    router: .result() is the reply's text or the RouterError's code."""

    def __init__(self, conn, seq):
        super().__init__()
        self.conn, self.seq, self.outcome = conn, seq, None
        self.start()

    def run(self):
        try:
            self.outcome = self.conn.receive(self.seq, 1).text
        except qvl.RouterError as e:
            self.outcome = e.code

    def result(self):
        self.join()
        return self.outcome


def read_sends(link, count):
    frames = [link.frame() for _ in range(count)]
    assert all(f is not None and f.type == wire.SEND for f in frames)
    return frames


def test_answers_read_before_the_router_answers_are_released_in_order(fake):
    with fake.connect(fake.path) as conn:
        dev = conn.device(1)
        a = conn.send(1, "READ A")
        dev.send("WRITE B 1")
        c = conn.send(1, "READ C")
        probe = conn.send(1, "READ P")
        request, link = fake.link_request()
        sends = read_sends(link, 4)
        assert [(f.id, f.device, f.flags, f.text) for f in sends] == [
            (request + 1, 1, wire.FLAG_REPLY_WANTED, b"READ A"),
            (request + 2, 1, 0, b"WRITE B 1"),
            (request + 3, 1, wire.FLAG_REPLY_WANTED, b"READ C"),
            (request + 4, 1, wire.FLAG_REPLY_WANTED, b"READ P")]
        # The device answers before the router has answered the request: the answers
        # are on the link, and still nothing comes.
        link.send(wire.REPLY, a, flags=0x8000, text=b"1.5")
        link.send(wire.ACK, sends[1].id)
        link.send(wire.REPLY, c, flags=0x8000 | 311, text=b"READ failed")
        link.send(wire.REPLY, probe, flags=0x8000, text=b"P")
        with pytest.raises(qvl.ReplyTimeout):
            conn.receive(probe, 1, timeout=0.05)
        fake.peer.send(wire.REPLY, request)
        assert (conn.receive(a, 1).text, conn.receive(c, 1).outcome) == ("1.5", 311)
        # Later commands take the same link at once. A refusal comes as the device takes
        # the command, before the answers of commands it took earlier.
        dev.send("WRITE D 2")
        e, f = conn.send(1, "READ E"), conn.send(1, "READ F")
        later = read_sends(link, 3)
        assert [s.text for s in later] == [b"WRITE D 2", b"READ E", b"READ F"]
        link.send(wire.REPLY, f, status=route.QUEUE_FULL)
        link.send(wire.ACK, later[0].id)
        link.send(wire.REPLY, e, flags=0x8000, text=b"2")
        assert conn.receive(e, 1).text == "2"
        with pytest.raises(qvl.RouterError) as refused:
            conn.receive(f, 1)
        assert refused.value.code == route.QUEUE_FULL


@pytest.mark.parametrize("status", [route.DEVICE_START, route.QUEUE_FULL, route.BAD_ARGUMENT])
def test_a_refused_link_fails_the_commands_written_to_it_and_the_next_command_asks_again(fake, status):
    with fake.connect(fake.path) as conn:
        first = [conn.send(1, "READ %d" % i) for i in range(3)]
        request, link = fake.link_request()
        # Answers already on the link are not believed while the router has not said yes.
        for f in read_sends(link, 3)[:2]:
            link.send(wire.REPLY, f.id, text=b"held")
        fake.peer.send(wire.REPLY, request, status=status)
        for seq in first:
            with pytest.raises(qvl.RouterError) as e:
                conn.receive(seq, 1)
            assert e.value.code == status
        assert link.frame() is None  # the client closed its end
        again = conn.send(1, "READ 9")
        link = fake.linked()
        (f,) = read_sends(link, 1)
        assert (f.id, f.text) == (again, b"READ 9")
        link.send(wire.REPLY, again, text=b"9")
        assert conn.receive(again, 1).text == "9"


def test_a_command_that_meets_a_refused_link_closed_gets_the_refusal(fake):
    with fake.connect(fake.path) as conn:
        a = conn.send(1, "READ A")
        request, link = fake.link_request()
        link.sock.close()  # the router let go of the link at once
        fake.peer.send(wire.REPLY, request, status=route.QUEUE_FULL)
        with pytest.raises(qvl.RouterError) as e:
            conn.send(1, "READ B")
        assert e.value.code == route.QUEUE_FULL
        assert Waiter(conn, a).result() == route.QUEUE_FULL


def test_a_link_that_went_to_a_device_already_gone_is_asked_for_once_more(fake):
    with fake.connect(fake.path) as conn:
        dev = conn.device(1)
        a = conn.send(1, "READ A")
        dev.send("WRITE B 1")
        c = conn.send(1, "READ C")
        waiters = [Waiter(conn, a), Waiter(conn, c)]
        request, link = fake.link_request()
        read_sends(link, 3)
        fake.peer.send(wire.REPLY, request, status=route.DEVICE_LOST)
        # None of them ran: they go on a new link, in order.
        request, link = fake.link_request()
        sends = read_sends(link, 3)
        assert [(f.id, f.flags, f.text) for f in sends] == [
            (a, wire.FLAG_REPLY_WANTED, b"READ A"), (sends[1].id, 0, b"WRITE B 1"), (c, wire.FLAG_REPLY_WANTED, b"READ C")]
        # Gone again: now they fail.
        fake.peer.send(wire.REPLY, request, status=route.DEVICE_LOST)
        assert [w.result() for w in waiters] == [route.DEVICE_LOST, route.DEVICE_LOST]


def test_a_link_that_could_not_be_handed_over_sends_its_commands_through_the_router(fake, monkeypatch):
    with fake.connect(fake.path) as conn:
        dev = conn.device(1)
        a = conn.send(1, "READ A")
        dev.send("WRITE B 1")
        waiter = Waiter(conn, a)
        request, link = fake.link_request()
        read_sends(link, 2)
        fake.peer.send(wire.REPLY, request, status=route.NO_LINK)
        # What was written to the link comes through the router, in order.
        routed = [fake.peer.frame() for _ in range(2)]
        assert [(f.type, f.id, f.flags, f.text) for f in routed] == [
            (wire.SEND, a, wire.FLAG_REPLY_WANTED, b"READ A"), (wire.SEND, routed[1].id, 0, b"WRITE B 1")]
        fake.peer.send(wire.REPLY, a, text=b"a")
        assert waiter.result() == "a"
        # The device's commands are routed for a while, then the next asks again.
        c = conn.send(1, "READ C")
        f = fake.peer.frame()
        assert (f.type, f.id) == (wire.SEND, c)
        fake.peer.send(wire.REPLY, c, text=b"c")
        assert conn.receive(c, 1).text == "c"
        monkeypatch.setitem(conn._routed_until, 1, 0)
        d = conn.send(1, "READ D")
        link = fake.linked()
        assert read_sends(link, 1)[0].id == d


def test_a_command_for_a_device_whose_link_end_closed_goes_on_a_new_link(fake):
    with fake.connect(fake.path) as conn:
        a = conn.send(1, "READ A")
        link = fake.linked()
        read_sends(link, 1)
        link.send(wire.REPLY, a, text=b"a")
        assert conn.receive(a, 1).text == "a"
        link.sock.close()  # the device ended while idle
        b = conn.send(1, "READ B")  # not failed: it starts the device again
        link = fake.linked()
        assert read_sends(link, 1)[0].id == b
        link.send(wire.REPLY, b, text=b"b")
        assert conn.receive(b, 1).text == "b"


@pytest.mark.parametrize("answer,code", [
    (lambda seq: (wire.REPLY, seq, 0, 0x8000 | 7, b"ok"), None),
    (lambda seq: (wire.REPLY, seq, route.QUEUE_FULL, 0, b""), route.QUEUE_FULL),
    (lambda seq: (wire.REPLY, seq, route.NO_REPLY, 0, b""), route.NO_REPLY),
    (lambda seq: (wire.ACK, seq, 0, 0, b""), route.NO_REPLY),  # done without the reply wanted
])
def test_the_device_answers_a_command_on_the_link(fake, answer, code):
    with fake.connect(fake.path) as conn:
        seq = conn.send(1, "READ 1")
        link = fake.linked()
        read_sends(link, 1)
        type_, id_, status, flags, text = answer(seq)
        link.send(type_, id_, status=status, flags=flags, text=text)
        if code is None:
            reply = conn.receive(seq, 1)
            assert (reply.text, reply.outcome) == ("ok", 7)
        else:
            with pytest.raises(qvl.RouterError) as e:
                conn.receive(seq, 1)
            assert e.value.code == code
        # The link goes on.
        nxt = conn.send(1, "READ 2")
        read_sends(link, 1)
        link.send(wire.REPLY, nxt, text=b"2")
        assert conn.receive(nxt, 1).text == "2"


def test_a_link_that_ends_fails_what_is_unanswered_with_5_and_the_next_command_asks_again(fake):
    with fake.connect(fake.path) as conn:
        seqs = [conn.send(1, "READ %d" % i) for i in range(3)]
        link = fake.linked()
        read_sends(link, 3)
        link.send(wire.REPLY, seqs[0], text=b"0")
        link.sock.shutdown(socket.SHUT_RDWR)
        assert conn.receive(seqs[0], 1).text == "0"
        for seq in seqs[1:]:
            with pytest.raises(qvl.RouterError) as e:
                conn.receive(seq, 1)
            assert e.value.code == route.DEVICE_LOST
        again = conn.send(1, "READ 9")
        link = fake.linked()
        assert read_sends(link, 1)[0].id == again


def test_a_command_beyond_256_waiting_on_a_link_is_refused_and_not_sent(fake):
    # 256 wait besides the one the device runs.
    with fake.connect(fake.path) as conn:
        dev = conn.device(1)
        seqs = [conn.send(1, "READ %d" % i) for i in range(LINK_QUEUE)]
        dev.send("WRITE 1 1")  # without a reply, still waiting for its answer
        for refused in (lambda: conn.send(1, "READ X"), lambda: dev.send("WRITE X 1")):
            with pytest.raises(qvl.RouterError) as e:
                refused()
            assert e.value.code == route.QUEUE_FULL
        link = fake.linked()
        sends = read_sends(link, LINK_QUEUE + 1)
        link.send(wire.REPLY, seqs[0], text=b"0")
        assert conn.receive(seqs[0], 1).text == "0"
        last = conn.send(1, "READ Y")  # room for one again
        with pytest.raises(qvl.RouterError):
            conn.send(1, "READ Z")
        # The refused commands never reached the link: READ Y follows the last one taken.
        assert read_sends(link, 1)[0].text == b"READ Y"
        for f in sends[1:]:
            link.send(wire.ACK if f.flags == 0 else wire.REPLY, f.id)
        link.send(wire.REPLY, last, text=b"Y")
        assert conn.receive(last, 1).text == "Y"


def test_answered_commands_make_room_on_a_link_without_anyone_waiting(fake):
    # Commands without a reply wanted: their Acks are read when the link is full.
    with fake.connect(fake.path) as conn:
        dev = conn.device(1)
        for i in range(LINK_QUEUE + 1):
            dev.send("WRITE %d 1" % i)
        link = fake.linked()
        for f in read_sends(link, LINK_QUEUE):
            link.send(wire.ACK, f.id)
        dev.send("WRITE X 1")
        assert [f.text for f in read_sends(link, 2)] == [b"WRITE 256 1", b"WRITE X 1"]


def raw(type_, id_, length=None, text=b"", text_length=None):
    body = struct.pack("<BIhHhH", type_, id_, 1, 0, 0, len(text) if text_length is None else text_length) + text
    return struct.pack("<I", len(body) if length is None else length) + body


@pytest.mark.parametrize("junk", [
    lambda a, b: raw(99, a),                                     # unknown type
    lambda a, b: raw(wire.WELCOME, a),                           # no device sends it on a link
    lambda a, b: raw(wire.REPLY, a, length=5),                   # body too short
    lambda a, b: raw(wire.REPLY, a, text=b"1.5", text_length=9),  # lengths disagree
    lambda a, b: raw(wire.REPLY, b + 40),                         # answers no command
    lambda a, b: raw(wire.ACK, a - 1),                            # nor does an Ack
])
def test_a_link_that_breaks_the_wire_format_fails_its_commands_and_the_connection_goes_on(fake, junk):
    with fake.connect(fake.path) as conn:
        a, b = conn.send(1, "READ A"), conn.send(1, "READ B")
        link = fake.linked()
        read_sends(link, 2)
        link.sock.sendall(junk(a, b))
        for seq in (a, b):
            with pytest.raises(qvl.ProtocolError) as e:
                conn.receive(seq, 1)
            assert e.value.code == route.CONNECTION_LOST
        assert link.frame() is None  # the client closed its end
        again = conn.send(1, "READ 9")
        link = fake.linked()
        read_sends(link, 1)
        link.send(wire.REPLY, again, text=b"9")
        assert conn.receive(again, 1).text == "9"


def test_the_router_gone_leaves_the_links_to_their_devices_and_a_router_back_takes_the_next(fake):
    with fake.connect(fake.path) as conn:
        a, b = conn.send(1, "READ 1"), conn.send(1, "READ 2")
        link = fake.linked()
        read_sends(link, 2)
        routed = conn.send(2, "READ 3")  # a request for a link of device 2, never answered
        assert fake.peer.frame().type == wire.LINK_REQUEST
        fake.listener.close()
        fake.peer.sock.shutdown(socket.SHUT_RDWR)
        with pytest.raises(qvl.RouterError) as e:  # the router never handed its link on
            conn.receive(routed, 2)
        assert e.value.code == route.CONNECTION_LOST
        link.send(wire.REPLY, a, text=b"1")  # the device answers what it ran ...
        assert conn.receive(a, 1).text == "1"
        link.sock.close()  # ... and ends with its router
        with pytest.raises(qvl.RouterError) as e:
            conn.receive(b, 1)
        assert e.value.code == route.CONNECTION_LOST  # not 5: the router went first
        with pytest.raises(qvl.RouterError) as e:  # the next call connects again: nobody listens
            conn.send(1, "READ 4")
        assert e.value.code == route.UNREACHABLE


@pytest.mark.parametrize("environment,links,first", [
    (None, None, wire.LINK_REQUEST),
    ("1", None, wire.LINK_REQUEST),
    ("0", None, wire.SEND),
    ("0", True, wire.LINK_REQUEST),  # the caller's word wins
    (None, False, wire.SEND),
])
def test_links_are_on_unless_switched_off(fake, monkeypatch, environment, links, first):
    if environment is None:
        monkeypatch.delenv("QVL_ROUTE_LINKS", raising=False)
    else:
        monkeypatch.setenv("QVL_ROUTE_LINKS", environment)
    with fake.connect(fake.path, links=links) as conn:
        seq = conn.send(2, "READ 1")
        frame = fake.peer.frame()
        assert (frame.type, frame.device) == (first, 2)
        if first == wire.SEND:
            assert (frame.id, frame.text, fake.peer.fds) == (seq, b"READ 1", [])
            fake.peer.send(wire.REPLY, seq, text=b"routed", device=2)
            assert conn.receive(seq, 2).text == "routed"


def test_answers_on_a_link_are_fuzzed(fake):
    """Mutations of good answers, each on a link of its own: every command ends with a
    reply or a RouterError, and the connection keeps working."""
    rng = random.Random(7)
    with fake.connect(fake.path) as conn:
        for device in range(1, 301):
            seq = conn.send(device, "READ 1")
            link = fake.linked(device)
            read_sends(link, 1)
            data = bytearray(wire.encode(wire.Frame(rng.choice((wire.REPLY, wire.ACK)), seq, device, 0x8000, 0, b"1.5"))
                             * rng.randint(1, 2))
            for _ in range(rng.randint(1, 3)):
                at = rng.randrange(len(data))
                if rng.randrange(2):
                    data[at] = rng.randrange(256)
                else:
                    del data[at:at + rng.randint(1, 4)]
            link.sock.sendall(bytes(data))
            link.sock.shutdown(socket.SHUT_RDWR)
            try:
                conn.receive(seq, device)
            except qvl.RouterError:
                pass
            fake.links.pop().close()
        seq = conn.send(0, "READ 1")
        link = fake.linked(0)
        read_sends(link, 1)
        link.send(wire.REPLY, seq, text=b"ok", device=0)
        assert conn.receive(seq, 0).text == "ok"

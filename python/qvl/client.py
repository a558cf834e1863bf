"""Connections to the router and the devices behind it.

One Connection may be shared by several threads: each call sends its command under
its own sequence number and waits for the reply with that number. Whichever waiting
thread finds the sockets free reads from them and hands the replies it meets to their
threads, so no thread of our own runs behind the caller's back.

With links on, a device's commands go over a direct link: a socket pair whose other end
the router hands to the device when the LinkRequest's turn in the device's queue comes.
The link is read only once the router has answered the LinkRequest; that answer leaves
the router after the replies of every command routed before it, so replies keep their
order across the change.

When the router's connection breaks (the router ended or restarted), the commands that
wait for it fail once with RouterError 6, as do those written to links it had not
answered for; a link it had answered for keeps its device's answers until the device,
which ends with the router, closes it, and then fails what it still holds with 6. The
next call connects again, so a router that came back takes it.
"""

import itertools
import os
import select
import socket
import struct
import threading
import time

from typing import Any, Callable, Dict, FrozenSet, List, Optional, Protocol, Set, Tuple, TypeVar, Union

from . import codes, replies, values, wire
from .alarms import Alarm, AlarmBook, JournalEntry, Tripped, When, outcome_text, utc
from .audit import AuditEntry, write_line
from .errors import AlarmError, AlarmStoreError, CommandError, ProtocolError, QVLError, ReplyTimeout, RouterError
from .trail import Trail as _Trail, login_name
from .replies import ReplyFormatError
from .codes import route

__all__ = ["Connection", "Device", "Reply", "Exchanger", "Spec", "Line", "connect", "links_default", "LINK_QUEUE",
           "restart_device"]

_E = TypeVar("_E", bound=BaseException)

# A channel: a name, a channel number, or a range ("first-last", or a pair of numbers).
Spec = Union[str, int, Tuple[Union[int, str], Union[int, str]]]
# A command line: text (each character a byte of latin-1) or the bytes themselves.
Line = Union[str, bytes]
# What a link holds: sequence -> (flags, command), and the commands taken from it.
_Pending = Dict[int, Tuple[int, bytes]]
_Commands = List[Tuple[int, Tuple[int, bytes]]]
_ErrorMaker = Callable[[], Exception]

_UCRED = struct.Struct("iII")  # SO_PEERCRED: pid, uid, gid
_ENCODING = "latin-1"  # replies and commands are bytes; this keeps every byte as it is
_MODULE_SLOTS = 30  # a device's module slots; slot m holds channels m*100 on
_NUMERIC_ATTRIBUTES = "FOS"  # attributes show() hands out as floats

# Commands that may wait on one link besides the one the device runs; one more is
# refused at once with 13, so the device need not refuse it.
LINK_QUEUE = 256
# How long a client waits for the router's answer about a link whose device end closed,
# and routes a device's commands after a link could not be handed over.
_SETTLE_SECONDS = 5.0
_ROUTED_SECONDS = 1.0

class Reply:
    """A device's reply: text (exactly as the device sent it) and outcome (the code the
    command recorded, 0 for success; None when the device did not say)."""

    __slots__ = ("text", "outcome", "device", "command")

    text: str
    outcome: Optional[int]
    device: int
    command: Optional[Line]

    def __init__(self, text: str, outcome: Optional[int], device: int, command: Optional[Line]) -> None:
        self.text, self.outcome, self.device, self.command = text, outcome, device, command

    @property
    def ok(self) -> bool:
        """Whether the outcome is 0."""
        return self.outcome == 0

    def __repr__(self) -> str:
        return "Reply(text=%r, outcome=%r)" % (self.text, self.outcome)


class _Link:
    """The client's end of a direct link to one device."""

    __slots__ = ("device", "sock", "fd", "request", "pending", "buffer", "lock", "taking", "second", "refused",
                 "orphaned")

    def __init__(self, device: int, sock: socket.socket, second: bool = False) -> None:
        self.device = device
        self.sock = sock
        self.fd = sock.fileno()
        self.request: Optional[int] = None  # sequence of the LinkRequest the router has not answered yet
        self.pending: _Pending = {}  # sequence -> (flags, command): written and not answered, in the order written
        self.buffer = bytearray()
        self.lock = threading.Lock()  # one writer at a time: pending keeps the order of the bytes
        self.taking = True  # False once the link ended or broke: new commands ask for another
        self.second = second  # asked for again after the first went to a device already gone
        self.refused = 0  # the router's code when it refused the link
        self.orphaned = False  # the router's connection broke after it handed the link over

    def settled(self) -> bool:
        """Whether the router has answered the link's request (or it was taken back)."""
        return self.request is None

    def forget_request(self, requests: Dict[int, "_Link"]) -> None:
        """Under the connection's lock: the request is answered or taken back."""
        if self.request is not None:
            requests.pop(self.request, None)
        self.request = None


class _RouterGone(Exception):
    """The router's connection broke while a command was being written to it: the
    command reached nobody, and goes on the next connection. error: what broke it."""

    def __init__(self, error: RouterError) -> None:
        super().__init__(str(error))
        self.error = error


def links_default() -> bool:
    """Links are on unless the environment has QVL_ROUTE_LINKS=0, as for the C library."""
    return os.environ.get("QVL_ROUTE_LINKS") != "0"


class Connection:
    """A client connection to the router. Use connect() to make one."""

    def __init__(self, path: Optional[str] = None, timeout: Optional[float] = 5.0, links: Optional[bool] = None,
                 stale: float = values.DEFAULT_STALE_SECONDS, user: Optional[str] = None,
                 database: Optional[str] = None) -> None:
        self.path = path or wire.default_socket_path()
        self.timeout = timeout
        # Who acts, in the audit trail and the alarm journal (None: the login name), and
        # the recorder's database that keeps them (None: found as the services find it).
        self.user = user
        self.database = database
        self._trail = _Trail()
        self.stale = float(stale)  # seconds after which a value read good counts as stale
        self.links = links_default() if links is None else bool(links)
        # A byte in this pipe ends the reader's wait, so that another thread can take the
        # reading turn to connect again.
        self._wake_r: Optional[int]
        self._wake_w: Optional[int]
        self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            self._sock, self._buffer = _open_router(self.path, timeout)
        except BaseException:
            os.close(self._wake_r)
            os.close(self._wake_w)
            raise
        self._fd = self._sock.fileno()
        self._send_lock = threading.Lock()
        self._cond = threading.Condition()
        self._reading = False
        self._claims = 0  # threads that wait for the reading turn to change the sockets
        self._waiting: Dict[int, Union[None, wire.Frame, Exception]] = {}  # sequence -> None until its frame (or the error that ends it) arrives
        self._routed: Set[int] = set()  # sequences whose replies come through the router
        self._failure: Optional[RouterError] = None  # the RouterError every later call gets once the connection is closed
        self._broken: Optional[RouterError] = None  # the RouterError that broke the router's connection, until it is made again
        self._generation = 0  # how many times the router's connection was made again
        self._sequence = itertools.count(1)
        self._devices: Dict[int, Device] = {}
        self._links: Dict[int, _Link] = {}  # device -> the link that takes its new commands
        self._requests: Dict[int, _Link] = {}  # LinkRequest sequence -> its link, until the router answers
        self._polled: Dict[int, _Link] = {}  # descriptor -> link read by the poll (the router has answered 0)
        self._live: Set[_Link] = set()  # every link not yet ended
        self._routed_until: Dict[int, float] = {}  # device -> when to ask for a link again after one could not be handed over
        self._poll = select.poll()
        self._poll.register(self._fd, select.POLLIN)
        self._poll.register(self._wake_r, select.POLLIN)
        self._watched = True  # the router's socket is in the poll

    # -- context manager --
    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection and its links: every call waiting and every later call
        raises RouterError 6."""
        self._trail.close()
        self._fail(RouterError(route.CONNECTION_LOST, "the connection was closed"))
        _shutdown(self._sock)  # a writer blocked on it gives up
        with self._send_lock:
            _shutdown(self._sock)
            self._sock.close()
        with self._cond:
            links = list(self._live)
            self._live.clear()
            if not self._reading:
                self._close_wake()
        for link in links:
            with link.lock:
                link.sock.close()

    def device(self, number: int) -> "Device":
        """The device object for a device number (one per number and connection)."""
        number = int(number)
        if not 0 <= number <= 32767:
            raise ValueError("device numbers run from 0 to 32767")
        with self._cond:
            dev = self._devices.get(number)
            if dev is None:
                dev = self._devices[number] = Device(self, number)
            return dev

    # -- sending --
    def send(self, device: int, line: Line, reply_wanted: bool = True) -> int:
        """Queues one command line for a device; returns its sequence number. Raises
        RouterError 13 when 256 commands already wait on the device's link besides the
        one it runs; RouterError 1 when the router's connection broke and no router
        listens now (the next call tries again)."""
        data = _encode_line(line)
        flags = wire.FLAG_REPLY_WANTED if reply_wanted else 0
        retried = False
        while True:
            self._reconnect()
            try:
                return self._send(device, flags, data)
            except _RouterGone as gone:
                # Written to a router that had gone: nobody took it, so it goes on the
                # next connection, once. A router that broke the wire format is not
                # asked again within the call.
                if retried or isinstance(gone.error, ProtocolError):
                    raise _fresh(gone.error) from None
            retried = True

    def _send(self, device: int, flags: int, data: bytes) -> int:
        for _ in range(2):
            link = self._link(device) if self.links else None
            if link is None:
                break
            seq = self._send_on_link(link, device, flags, data)
            if seq is not None:
                return seq
            # The link ended, or its device's end is closed: before the router has answered
            # the request, it is not known whether the device ever read the link.
            self._until(link.settled, time.monotonic() + _SETTLE_SECONDS)
            broken = self._broken
            if broken is not None:
                raise _RouterGone(broken)  # the link was asked of a router already gone
            if link.refused:
                raise RouterError(link.refused, "device %d: the router refused the link" % device)
        else:
            raise RouterError(route.DEVICE_LOST, "device %d closed its links" % device)
        with self._cond:
            if self._failure is not None:
                raise self._failure
            seq = next(self._sequence) & 0xFFFFFFFF
            if flags & wire.FLAG_REPLY_WANTED:
                self._waiting[seq] = None
                self._routed.add(seq)
        try:
            self._route(device, [(seq, flags, data)])
        except _RouterGone:
            with self._cond:
                self._waiting.pop(seq, None)
                self._routed.discard(seq)
            raise
        return seq

    def _route(self, device: int, commands: List[Tuple[int, int, bytes]]) -> None:
        """Sends (sequence, flags, command) through the router, in order. Raises
        _RouterGone when the router's connection broke before they were all written."""
        gone: Optional[RouterError] = None
        with self._send_lock:
            generation = self._generation
            for seq, flags, data in commands:
                try:
                    if self._broken is not None:
                        gone = self._broken
                        break
                    self._sock.sendall(wire.encode(wire.Frame(wire.SEND, seq, device, flags, 0, data)))
                except OSError as e:
                    gone = RouterError(route.CONNECTION_LOST, str(e))
                    break
        if gone is not None:
            self._break(gone, generation)
            raise _RouterGone(gone)

    def _link(self, device: int) -> Optional[_Link]:
        """The device's link, asked for now when it has none; None when its commands are
        routed for now, or no socket pair can be made."""
        while True:
            with self._cond:
                if self._failure is not None:
                    raise self._failure
                if self._broken is not None:
                    raise _RouterGone(self._broken)
                link = self._links.get(device)
                if link is not None:
                    return link
                until = self._routed_until.get(device)
                if until is not None:
                    if time.monotonic() < until:
                        return None
                    del self._routed_until[device]
                # A link that no longer takes commands, and whose request the router has
                # not answered, may still hand its commands to another link: that one
                # comes first.
                unsettled = next((l for l in self._requests.values() if l.device == device), None)
            if unsettled is None:
                return self._ask(device)
            if not self._until(unsettled.settled, time.monotonic() + _SETTLE_SECONDS):
                return self._ask(device)

    def _ask(self, device: int, replacing: Optional[_Link] = None) -> Optional[_Link]:
        """Makes a link for a device and asks the router to hand it over: the link, or
        None when no socket pair can be made. A link that replaces one the router could
        not hand over takes that link's commands first, before any other. When the
        router's connection breaks meanwhile, the link is ended with 6 (a new command
        sees the break in _link)."""
        try:
            mine, peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        except OSError:
            return None
        link = _Link(device, mine, replacing is not None)
        with link.lock:
            with self._cond:
                current = self._links.get(device)
                if self._failure is not None or self._broken is not None or (current is not None and replacing is None):
                    mine.close()
                    peer.close()
                    if self._failure is not None:
                        raise self._failure
                    if self._broken is not None:
                        raise _RouterGone(self._broken)
                    return current  # another thread asked first
                commands = self._close_request(replacing) if replacing is not None else []
                link.request = next(self._sequence) & 0xFFFFFFFF
                self._links[device] = link
                self._requests[link.request] = link
                self._live.add(link)
                link.pending.update(commands)
            request = wire.encode(wire.Frame(wire.LINK_REQUEST, link.request, device))
            gone: Optional[RouterError] = None
            try:
                with self._send_lock:
                    generation = self._generation
                    if self._broken is not None:
                        gone = self._broken
                    else:
                        # The descriptor travels with the frame's first byte.
                        sent = socket.send_fds(self._sock, [request], [peer.fileno()])
                        if sent < len(request):
                            self._sock.sendall(request[sent:])
            except OSError as e:
                gone = RouterError(route.CONNECTION_LOST, str(e))
            finally:
                peer.close()
            try:
                for seq, (flags, data) in commands:
                    link.sock.sendall(wire.encode(wire.Frame(wire.SEND, seq, device, flags, 0, data)))
            except OSError:
                self._stop_taking(link)
                _shutdown(link.sock)
        if gone is not None:
            # The link was never handed over: it ends with the router's connection.
            self._break(gone, generation)
        return link

    def _send_on_link(self, link: _Link, device: int, flags: int, data: bytes) -> Optional[int]:
        """Writes one command into a link: its sequence number, or None when the link
        does not take it (ended, or the device's end is closed)."""
        drained = False
        while True:
            with link.lock:
                with self._cond:
                    if self._failure is not None:
                        raise self._failure
                    if not link.taking:
                        return None
                    full = len(link.pending) > LINK_QUEUE
                    if not full:
                        seq = next(self._sequence) & 0xFFFFFFFF
                        link.pending[seq] = (flags, data)
                        if flags & wire.FLAG_REPLY_WANTED:
                            self._waiting[seq] = None
                if not full:
                    try:
                        link.sock.sendall(wire.encode(wire.Frame(wire.SEND, seq, device, flags, 0, data)))
                        return seq
                    except OSError:
                        # The device's end is closed: the command goes on another link, and
                        # no later one goes on this.
                        with self._cond:
                            link.pending.pop(seq, None)
                            self._waiting.pop(seq, None)
                        self._stop_taking(link)
                        _shutdown(link.sock)
                        return None
            if drained:
                raise RouterError(route.QUEUE_FULL, "device %d: %d commands wait on its link" % (device, LINK_QUEUE))
            # Answers nobody has read yet (the Acks of commands sent without a reply
            # wanted) may be in the socket: they make room.
            self._drain(lambda: len(link.pending) > LINK_QUEUE)
            drained = True

    # -- the router's connection --
    def _break(self, error: RouterError, generation: int) -> None:
        """The router's connection of that generation broke: the commands that wait for
        its replies, and those on links it has not answered for, fail with 6; the links
        it answered for take no new command and fail what they still hold with 6 when
        they close. The next call connects again. Called holding no lock of ours."""
        with self._cond:
            if self._broken is not None or self._failure is not None or generation != self._generation:
                return
            self._broken = broken = error

            def failed() -> Exception:
                return _fresh(broken)
            for seq in self._routed:
                if seq in self._waiting and self._waiting[seq] is None:
                    self._waiting[seq] = failed()
            self._routed.clear()
            self._routed_until.clear()
            unsettled = list(self._requests.values())
            for link in self._live:
                link.orphaned = True
                self._stop_taking(link)
            self._cond.notify_all()
        _shutdown(self._sock)  # a reader waiting on it wakes
        for link in unsettled:
            self._end_link(link, failed)

    def _reconnect(self) -> None:
        """Connects to the router again when its connection broke. Raises the close of
        the connection, or RouterError (1: no router listens now) when the router does
        not take it; the next call tries again."""
        with self._cond:
            if self._failure is not None:
                raise self._failure
            if self._broken is None:
                return
            # The sockets change only in the reading turn: the reader is woken, and no
            # other waiting thread takes the turn before this one.
            self._claims += 1
            try:
                while self._reading:
                    self._wake()
                    self._cond.wait()
            finally:
                self._claims -= 1
            self._reading = True
        try:
            with self._send_lock:
                with self._cond:
                    if self._failure is not None:
                        raise self._failure
                    if self._broken is None:
                        return  # another thread connected again first
                sock, buffer = _open_router(self.path, self.timeout)
                with self._cond:
                    if self._failure is not None:
                        sock.close()
                        raise self._failure
                    if self._watched:
                        self._poll.unregister(self._fd)
                    self._sock.close()
                    self._sock, self._fd, self._buffer = sock, sock.fileno(), buffer
                    self._poll.register(self._fd, select.POLLIN)
                    self._watched = True
                    self._broken = None
                    self._generation += 1
        finally:
            self._end_turn()

    @property
    def generation(self) -> int:
        """How many times the connection to the router was made again: each time, every
        device program started afresh."""
        return self._generation

    def _wake(self) -> None:
        try:
            os.write(self._wake_w, b"w")  # type: ignore[arg-type]  # None once closed: TypeError, caught
        except (BlockingIOError, TypeError, OSError):
            pass  # already woken, or closed

    def _close_wake(self) -> None:
        """Under the lock, with nobody reading: the wake pipe goes with the connection."""
        if self._wake_w is not None and self._wake_r is not None:
            os.close(self._wake_w)
            os.close(self._wake_r)
            self._wake_w = self._wake_r = None

    # -- receiving --
    def exchange(self, device: int, line: Line, timeout: Optional[float] = None) -> Reply:
        """Sends line to device and waits for its reply: a Reply. Raises RouterError when
        the router fails the command, ReplyTimeout when no reply comes in time."""
        return self.receive(self.send(device, line), device, line, timeout)

    def receive(self, seq: int, device: int, line: Optional[Line] = None, timeout: Optional[float] = None) -> Reply:
        """Waits for the reply to the command that send() numbered seq: a Reply. Raises
        RouterError when the router failed the command (6: the router's connection broke
        while it was on its way), ReplyTimeout when no reply came within timeout seconds
        (None: the connection's time-out)."""
        timeout = self.timeout if timeout is None else timeout
        try:
            if not self._until(lambda: self._waiting.get(seq) is not None,
                               None if timeout is None else time.monotonic() + timeout):
                raise ReplyTimeout("no reply from device %d in time" % device)
            with self._cond:
                frame = self._waiting.pop(seq)
        except BaseException:
            with self._cond:
                self._waiting.pop(seq, None)
                self._routed.discard(seq)
            raise
        if isinstance(frame, Exception):
            raise frame
        assert frame is not None  # what the wait waited for
        if frame.status != 0:
            raise RouterError(frame.status, "device %d, command %r" % (device, line))
        return Reply(frame.text.decode(_ENCODING), frame.outcome, device, line)

    def _until(self, done: Callable[[], bool], deadline: Optional[float]) -> bool:
        """Waits until done() (called under the lock) holds: True, or False past the
        deadline (None: no end). The waiting thread that finds the sockets free reads
        for everybody meanwhile. Raises the connection's failure."""
        while True:
            with self._cond:
                while True:
                    if done():
                        return True
                    if self._failure is not None:
                        raise self._failure
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        return False
                    if not self._reading and not self._claims:
                        self._reading = True
                        break
                    self._cond.wait(left)
            self._read_turn(lambda: self._pump(None if left is None else max(1, int(left * 1000 + 0.999))))

    def _read_turn(self, read: Callable[[], object]) -> None:
        """Runs read() as the thread that holds the sockets (the caller has set _reading):
        the sockets are free again afterwards."""
        try:
            read()
        except RouterError as e:
            self._fail(e)
            raise
        finally:
            self._end_turn()

    def _end_turn(self) -> None:
        with self._cond:
            self._reading = False
            if self._failure is not None:
                self._close_wake()
            self._cond.notify_all()

    def _drain(self, wanted: Callable[[], bool]) -> None:
        """Reads what is ready without waiting, while wanted() holds, unless another
        thread reads already; a few rounds at most, so a peer that never stops sending
        cannot hold the caller."""
        with self._cond:
            if self._reading or self._claims or self._failure is not None:
                return
            self._reading = True

        def rounds() -> None:
            for _ in range(16):
                if not (wanted() and self._pump(0)):
                    return
        self._read_turn(rounds)

    # -- reading, by one thread at a time --
    def _pump(self, wait_ms: Optional[int]) -> int:
        """Waits up to wait_ms (None: without end) until the router's socket or a link has
        bytes, reads them and hands on every whole frame: how many sockets had bytes.
        The router's socket is read first: a device that closes its link when the router
        went is heard after the router."""
        try:
            ready = dict(self._poll.poll(wait_ms))
        except (OSError, ValueError, TypeError) as e:
            raise RouterError(route.CONNECTION_LOST, str(e)) from None
        if self._wake_r in ready:
            try:
                while os.read(self._wake_r, 64):
                    pass
            except OSError:
                pass
        if self._watched and self._fd in ready:
            try:
                self._read_router()
            except RouterError as e:
                # Nothing more comes on this socket: it leaves the poll until the next
                # connection replaces it.
                self._poll.unregister(self._fd)
                self._watched = False
                self._break(e, self._generation)
        for fd in ready:
            link = self._polled.get(fd)
            if link is not None:
                self._read_link(link)
        return len(ready)

    def _read_router(self) -> None:
        """Reads what the router's socket holds and hands on its whole frames; raises
        RouterError 6 when the connection is over or the router broke the wire format."""
        try:
            chunk = self._sock.recv(65536)
        except OSError as e:
            raise RouterError(route.CONNECTION_LOST, str(e)) from None
        if not chunk:
            raise RouterError(route.CONNECTION_LOST, "the router closed the connection")
        self._buffer += chunk
        while True:
            try:
                frame = wire.decode(self._buffer, wire.FROM_ROUTER)
            except wire.MalformedFrame as e:
                raise ProtocolError("malformed frame from the router: %s" % e) from None
            if frame is None:
                return
            with self._cond:
                link = self._requests.get(frame.id)
                if link is None:
                    self._routed.discard(frame.id)
                    # A reply nobody waits for any more (timed out) is dropped.
                    if frame.id in self._waiting:
                        self._waiting[frame.id] = frame
                        self._cond.notify_all()
                    continue
            self._settle(link, frame.status)

    def _settle(self, link: _Link, status: int) -> None:
        """The router answered a link's request. Until now nothing was read from the link:
        its answers follow the replies of every command routed before."""
        if status == route.NO_LINK:
            # The device never read the link: what was written to it goes through the
            # router, in order, before any later command, and so do the device's commands
            # for a while.
            with self._cond:
                commands = self._close_request(link)
                self._routed_until[link.device] = time.monotonic() + _ROUTED_SECONDS
                for seq, (flags, _) in commands:
                    if flags & wire.FLAG_REPLY_WANTED and seq in self._waiting:
                        self._routed.add(seq)
            try:
                self._route(link.device, [(seq, flags, data) for seq, (flags, data) in commands])
            except _RouterGone:
                # They were on their way when the router went.
                self._fail_commands(commands, lambda: RouterError(route.CONNECTION_LOST, "the router went"))
            finally:
                self._end_link(link, None)
        elif status == route.DEVICE_LOST and not link.second:
            # The link went to a device already gone (this client may see its last link
            # close before the router does): none of its commands ran; they go on a new one.
            try:
                fresh = self._ask(link.device, link)
            except _RouterGone:
                fresh = None
            if fresh is None:
                self._end_link(link, lambda: RouterError(route.DEVICE_LOST, "device %d" % link.device))
            else:
                self._end_link(link, None)
        elif status != 0:
            link.refused = status
            self._end_link(link, lambda: RouterError(status, "device %d: the router refused the link" % link.device))
        else:
            with self._cond:
                link.forget_request(self._requests)
                if link in self._live:
                    self._polled[link.fd] = link
                    self._poll.register(link.fd, select.POLLIN)
                self._cond.notify_all()

    def _close_request(self, link: _Link) -> _Commands:
        """Under the lock: takes a link's commands from it, for another way; the link takes
        no more."""
        self._stop_taking(link)
        link.forget_request(self._requests)
        commands = list(link.pending.items())
        link.pending.clear()
        self._cond.notify_all()
        return commands

    def _read_link(self, link: _Link) -> None:
        try:
            chunk = link.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self._end_link(link, lambda: self._link_closed(link))
            return
        link.buffer += chunk
        while True:
            try:
                frame = wire.decode(link.buffer, wire.FROM_LINK)
            except wire.MalformedFrame as e:
                reason = str(e)
                break
            if frame is None:
                return
            if not self._answered(link, frame):
                reason = "an answer (type %d) for command %d, which does not wait there" % (frame.type, frame.id)
                break
        self._end_link(link, lambda: ProtocolError("device %d broke its link: %s" % (link.device, reason)))

    @staticmethod
    def _link_closed(link: _Link) -> RouterError:
        """What a command still on a link gets when its device closes it: 5, or 6 when the
        router went before (the devices go with it)."""
        if link.orphaned:
            return RouterError(route.CONNECTION_LOST, "device %d closed its link: the router went" % link.device)
        return RouterError(route.DEVICE_LOST, "device %d closed its link" % link.device)

    def _answered(self, link: _Link, frame: wire.Frame) -> bool:
        """Hands an answer from a link to its command: False when no command waits for it
        there. Answers come in the order of the commands, except refusals (13), which
        come as the device takes them."""
        with self._cond:
            sent = link.pending.pop(frame.id, None)
            if sent is None:
                return False
            if sent[0] & wire.FLAG_REPLY_WANTED and frame.id in self._waiting:
                if frame.type == wire.REPLY:
                    self._waiting[frame.id] = frame
                else:
                    self._waiting[frame.id] = RouterError(route.NO_REPLY, "device %d acknowledged the command "
                                                          "without a reply" % link.device)
                self._cond.notify_all()
            return True

    def _fail_commands(self, commands: _Commands, error: _ErrorMaker) -> None:
        with self._cond:
            for seq, (flags, _) in commands:
                if flags & wire.FLAG_REPLY_WANTED and seq in self._waiting and self._waiting[seq] is None:
                    self._waiting[seq] = error()
            self._cond.notify_all()

    def _end_link(self, link: _Link, error: Optional[_ErrorMaker]) -> None:
        """Fails every command still unanswered on a link, each with a fresh error() (none
        when it has been taken from it), and closes it; the next command for its device
        asks for a new link."""
        with self._cond:
            self._stop_taking(link)
            link.forget_request(self._requests)
            if self._polled.pop(link.fd, None) is not None:
                self._poll.unregister(link.fd)
            commands = list(link.pending.items())
            link.pending.clear()
            self._live.discard(link)
            self._cond.notify_all()
        if error is not None:
            self._fail_commands(commands, error)
        _shutdown(link.sock)
        with link.lock:  # a writer blocked on the link has given up once it is shut
            link.sock.close()

    def _stop_taking(self, link: _Link) -> None:
        with self._cond:
            link.taking = False
            if self._links.get(link.device) is link:
                del self._links[link.device]

    def _fail(self, error: RouterError) -> None:
        """The connection is closed: every waiting and every later call gets error, and
        the links are shut."""
        with self._cond:
            if self._failure is None:
                self._failure = error
            self._cond.notify_all()
            links = list(self._live)
        for link in links:
            _shutdown(link.sock)


def connect(path: Optional[str] = None, timeout: Optional[float] = 5.0, links: Optional[bool] = None,
            stale: float = values.DEFAULT_STALE_SECONDS, user: Optional[str] = None,
            database: Optional[str] = None) -> Connection:
    """Connects to the router: path of its socket (None: QVL_ROUTER, else the per-user
    default, as the C library does); timeout in seconds for each reply (None: wait
    without end); links: whether each device's commands go over a direct link to it
    (None: yes, unless the environment has QVL_ROUTE_LINKS=0); stale: seconds after
    which a value read counts as stale; user: who acts, in the audit trail and the alarm
    journal (None: the login name); database: the recorder's database that keeps alarms
    and the audit trail (None: [Recorder] Database of QVL.INI, else the default). The
    connection is a context manager."""
    return Connection(path, timeout, links, stale, user, database)


def restart_device(device: int, path: Optional[str] = None, timeout: float = 60.0) -> str:
    """Has the router start the device's program again, with QVL.INI as it is now, and
    waits until the new program has registered: the router's text ("device N restarted,
    pid P"). The device's pending commands are answered as lost and its links close.
    Raises RouterError with the router's code and reason (3: no [DeviceN] in QVL.INI,
    4: the program does not start, 1: no router), ReplyTimeout after timeout seconds."""
    sock, buffer = _open_router(path or wire.default_socket_path(), None)
    deadline = time.monotonic() + timeout
    try:
        sock.sendall(wire.encode(wire.Frame(wire.RESTART, id=1, device=device)))
        while True:
            try:
                frame = wire.decode(buffer, wire.FROM_ROUTER)
            except wire.MalformedFrame as e:
                raise ProtocolError("malformed frame from the router: %s" % e) from None
            if frame is not None and frame.id == 1:
                text = frame.text.decode("utf-8", "replace")
                if frame.status != 0:
                    raise RouterError(frame.status, text or "device %d was not restarted" % device)
                return text
            if frame is not None:
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                raise ReplyTimeout()
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                raise ReplyTimeout() from None
            if not chunk:
                raise RouterError(route.CONNECTION_LOST, "the router closed the connection")
            buffer += chunk
    finally:
        sock.close()


def _open_router(path: str, timeout: Optional[float]) -> Tuple[socket.socket, bytearray]:
    """A socket to the router at path that the router has welcomed as a client, and the
    bytes read behind the welcome. Raises RouterError 1 when no router takes it in time
    (timeout seconds; None: 5), 12 when the process listening runs as another user than
    ours and root (nothing was sent to it), or the router's code when it refuses."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    deadline = time.monotonic() + (timeout if timeout is not None else 5.0)
    buffer = bytearray()
    try:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        sock.connect(path)
        _check_peer(sock, path)
        sock.sendall(wire.encode(wire.Frame(wire.HELLO, flags=wire.ROLE_CLIENT)))
        while True:
            try:
                welcome = wire.decode(buffer)
            except wire.MalformedFrame as e:
                raise ProtocolError("malformed frame from the router: %s" % e) from None
            if welcome is not None:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                raise ReplyTimeout()
            sock.settimeout(left)
            chunk = sock.recv(65536)
            if not chunk:
                raise OSError("the router closed the connection")
            buffer += chunk
        if welcome.type != wire.WELCOME:
            raise ProtocolError("the router answered the greeting with frame type %d" % welcome.type)
        if welcome.status != 0:
            raise RouterError(welcome.status, "the router refused the connection")
        sock.settimeout(None)
        return sock, buffer
    except (OSError, ReplyTimeout) as e:
        sock.close()
        raise RouterError(route.UNREACHABLE, "%s: %s" % (path, e)) from None
    except RouterError:
        sock.close()
        raise


def _check_peer(sock: socket.socket, path: str) -> None:
    """Whoever listens on the socket hears nothing from us unless it runs as our user or
    as root, as for the C library: RouterError 12 otherwise."""
    try:
        uid: Optional[int]
        _, uid, _ = _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))
    except OSError:
        uid = None  # whoever it is cannot be told
    if uid not in (os.geteuid(), 0):
        raise RouterError(route.UNTRUSTED, "%s: the process listening runs as user %s" % (path, uid))


def _generation(connection: object) -> int:
    # A connection that never makes itself again (through MQTT) has none.
    return int(getattr(connection, "generation", 0))


def _fresh(error: _E) -> _E:
    """An exception like error, for one more waiting call: a raised exception keeps the
    traceback of where it was raised, so each call raises its own."""
    fresh = error.__class__.__new__(error.__class__)
    fresh.__dict__.update(error.__dict__)
    fresh.args = error.args
    return fresh


def _shutdown(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _encode_line(line: object) -> bytes:
    if isinstance(line, bytes):
        data = line
    else:
        try:
            data = str(line).encode(_ENCODING)
        except UnicodeEncodeError:
            raise ValueError("a command line holds only bytes 1 to 255") from None
    if b"\0" in data:
        raise ValueError("a command line cannot hold a zero byte")
    if len(data) > wire.MAX_TEXT:
        raise ValueError("a command line holds at most %d bytes" % wire.MAX_TEXT)
    return data


class Exchanger(Protocol):
    """What a device object sends its commands through: a router's Connection, or a
    site's bridge (qvl.mqtt.Connection)."""

    def exchange(self, device: int, line: Line, timeout: Optional[float] = None) -> Reply:
        """Sends line to device and waits for its Reply."""

    def send(self, device: int, line: Line, reply_wanted: bool = True) -> object:
        """Sends line to device; its reply, when wanted, is collected later."""


# What the device object keeps of its device's form: the form, the characters no word
# may hold under it, the connection's generation it was learnt in.
_Learnt = Tuple[replies.Form, FrozenSet[str], int]
_Reader = Callable[[str, replies.Form], replies.Parsed]


class Device:
    """One QVL device behind the router. Get it with Connection.device(n)."""

    def __init__(self, connection: Exchanger, number: int) -> None:
        self.connection = connection
        self.number = number
        self._lock = threading.Lock()
        self._monitors: Dict[str, Tripped] = {}
        self._form: Optional[_Learnt] = None  # (replies.Form, refused characters, the connection's generation it was learnt in)

    def __repr__(self) -> str:
        return "Device(%d)" % self.number

    def command(self, line: Line, timeout: Optional[float] = None) -> Reply:
        """Sends one command line and returns its Reply (text and outcome). Never raises
        for an outcome that is not 0; RouterError when the router fails the command."""
        reply = self.connection.exchange(self.number, line, timeout)
        if str(line).lstrip()[:3].upper() == "CCO":
            self.forget_separators()
        return reply

    def send(self, line: Line) -> None:
        """Sends one command line without wanting a reply (nothing comes back)."""
        self.connection.send(self.number, line, reply_wanted=False)
        if str(line).lstrip()[:3].upper() == "CCO":
            self.forget_separators()

    def check(self, line: Line, timeout: Optional[float] = None) -> Reply:
        """As command(), but raises CommandError when the outcome is not 0."""
        return self._check(line, "", timeout)

    def _check(self, line: Line, word: str, timeout: Optional[float] = None) -> Reply:
        """check() of a line whose command word is word ("" for any): a reply that carried
        no outcome is judged from its text as a reply to that command."""
        reply = self.command(line, timeout)
        outcome = replies.judge_outcome(reply.text, reply.outcome, word)
        if outcome != 0:
            code = None if outcome == replies.FAILED_WITHOUT_CODE else outcome
            raise CommandError(code, reply.text, reply.command, self.number)
        return reply

    # -- the device's form: separators and prefix --
    def separators(self) -> Tuple[str, str]:
        """(command-part separators, reply-part separator) of the device, learnt once
        with DCONFIG. A CCONFIG sent through this object makes it learn them again, and
        so does a new connection to the router (every device program started afresh),
        and a reply that is not of its command's form under them."""
        form = self._learnt()[0]
        return form.command_separators, form.separator

    def _learnt(self) -> _Learnt:
        """(replies.Form, refused characters, the connection's generation it was learnt in),
        learnt now when not yet under this connection's generation."""
        with self._lock:
            if self._form is None or self._form[2] != _generation(self.connection):
                return self._learn()
            return self._form

    def _learn(self) -> _Learnt:
        """Learns the form with DCONFIG, one word, which the device takes whatever its
        command-part separators are. Called holding self._lock."""
        self._form = None
        text = self._check("DCONFIG", "DCONFIG").text
        parsed = replies.dconfig_reply(text)
        if parsed.fit == replies.NOT_SHAPE:
            raise ReplyFormatError("DCONFIG replied %r" % text)
        form: replies.Form = parsed.value
        self._form = learnt = (form, replies.refused_characters(form.command_separators), _generation(self.connection))
        return learnt

    def forget_separators(self) -> None:
        """Makes the device object learn the device's separators again at the next call."""
        with self._lock:
            self._form = None

    def _check_words(self, *words: str) -> Tuple[str, replies.Form]:
        """check() of the command made of words: (its reply's text, the form it was
        answered under). A command that met a device program started afresh (the router
        came back meanwhile) is asked again under that program's form."""
        for _ in range(2):
            form, refused, generation = self._learnt()
            for w in words:
                replies.check_word(w, refused)
            reply = self._check(form.command_separators[0].join(words), words[0])
            if _generation(self.connection) == generation:
                break
        return reply.text, form

    def _settle(self, text: str, form: replies.Form, reader: _Reader) -> Any:
        """The value reader(text, form) gives. A reply that is not of the command's form
        under the form learnt makes the device object learn it again and read once more,
        and so does a reply that would fit another separator too (the form is confirmed
        first); ReplyFormatError when it still does not fit."""
        parsed = reader(text, form)
        if parsed.fit == replies.FITS:
            return parsed.value
        with self._lock:
            learnt = self._learn()[0]
        if parsed.fit == replies.NOT_SHAPE or (learnt.separator, learnt.prefix) != (form.separator, form.prefix):
            parsed = reader(text, learnt)
        if parsed.fit == replies.NOT_SHAPE:
            raise ReplyFormatError("device %d replied %r, which is not of its command's form" % (self.number, text))
        return parsed.value

    def _ask_read(self, reader: _Reader, *words: str) -> Any:
        text, form = self._check_words(*words)
        return self._settle(text, form, reader)

    def _range_form(self) -> None:
        """The form for reading a range: its reply-part separator must split values. One
        that does not is learnt again first, as it may have changed since."""
        if replies.splits_values(self._learnt()[0].separator):
            return
        with self._lock:
            separator = self._learn()[0].separator
        if not replies.splits_values(separator):
            raise ReplyFormatError("the reply-part separator %r cannot be told from values: the values of a "
                                   "range run together" % separator)

    # -- channels --
    def read(self, spec: Spec) -> Union[values.Value, List[values.Value]]:
        """Reads a channel (name or number) or a range ("first-last", or a pair): a
        values.Number (a float) for a numeric value, else a values.Text (a str); a list
        for a range. Each is read good now (good_time, the reply's arrival) and turns
        stale after the connection's bound; a failed read raises CommandError."""
        text, is_range = replies.specifier(spec)
        if is_range:
            self._range_form()
        reply, form = self._check_words("READ", text)
        good = values.now_ms()
        read: replies.ReadReply = self._settle(reply, form,
                                               lambda t, f: replies.read_reply(t, 0, f, False, not is_range))
        if is_range and not replies.splits_values(self._learnt()[0].separator):
            raise ReplyFormatError("the reply-part separator changed to one that cannot be told from values")
        bound = float(getattr(self.connection, "stale", values.DEFAULT_STALE_SECONDS))
        found = [values.stamped(v.text if v.number is None else v.number, good, bound) for v in read.values]
        return found if is_range else found[0]

    def write(self, spec: Spec, value: object) -> None:
        """Writes one value to one channel. The write and its outcome go to the audit
        trail (unless the device is reached through MQTT: the bridge keeps that trail)."""
        text, is_range = replies.specifier(spec)
        words = ("WRITE", text, replies.value_text(value))
        outcome: Optional[int] = None
        note: Optional[str] = ""
        try:
            self._check_words(*words)
            outcome, note = 0, codes.text_or_unknown(0)
        except CommandError as e:
            outcome, note = e.code, e.text
            raise
        except QVLError as e:
            note = str(e)
            raise
        except ValueError:
            note = None  # a word refused before anything was sent: nothing to record
            raise
        finally:
            if note is not None:
                self._audit("write", " ".join(words), outcome, note)

    def define(self, spec: Spec, **attributes: object) -> None:
        """Sets attributes of one channel, in the order given: define("101", N="T1", E=1).
        None puts an attribute back to its default."""
        text, _ = replies.specifier(spec)
        words = [replies.attribute_word(k, v) for k, v in attributes.items()]
        self._check_words("DEFINE", text, *words)

    def show(self, spec: Spec, *letters: str) -> Dict[str, Union[str, float]]:
        """The attributes of one channel as a dict (letter -> value; F, O and S as floats),
        with the full channel number under "channel"."""
        text, _ = replies.specifier(spec)
        for letter in letters:
            replies.attribute_word(letter, None)
        shown: replies.Shown = self._ask_read(replies.show_reply, "SHOW", text, *letters)
        result: Dict[str, Union[str, float]] = {"channel": shown.channel}
        for letter, v in shown.attributes.items():
            result[letter] = replies.value(v) if letter in _NUMERIC_ATTRIBUTES and v else v
        return result

    def channels(self) -> Dict[str, Dict[str, Union[str, float]]]:
        """Every named ordinary channel: name -> its attributes (as show()), in the
        device's order of names. A list longer than one reply carries is read slot by
        slot instead. A name gone or renamed since the list is left out."""
        try:
            listed: replies.Listed = self._ask_read(replies.list_reply, "LIST", "C")
        except CommandError as e:
            if e.code != codes.outcome.REPLY_TOO_LONG:
                raise
            return self._channels_by_slot()
        names = listed.names
        if listed.leading_lis and "LIS" not in names:
            # "LIS" in front is the echo word, or the first name when echo is off: with
            # echo on, a channel of that name would be listed after it as well.
            try:
                if self.show("LIS").get("M") not in ("Z", "z"):
                    names = ["LIS"] + names
            except CommandError:
                pass
        found: Dict[str, Dict[str, Union[str, float]]] = {}
        for name in names:
            try:
                found[name] = self.show(name)
            except CommandError:
                continue  # renamed or gone since the list
        return found

    def _channels_by_slot(self) -> Dict[str, Dict[str, Union[str, float]]]:
        """channels() for a device whose LIST C does not fit a reply: the occupied slots
        ten at a time (DHW m-n always fits), then SHOW of every channel in them; a
        channel with a name and a mode other than Z (monitor) is listed, as LIST does."""
        if not self._learnt()[0].prefix:
            raise CommandError(codes.outcome.REPLY_TOO_LONG, "", "LIST C", self.number)
        found: Dict[str, Dict[str, Union[str, float]]] = {}
        for first in range(0, _MODULE_SLOTS, 10):
            last = first + 9
            module: replies.Module
            for module in self._ask_read(replies.modules_reply, "DHW", "%d-%d" % (first, last)):
                if not first <= module.slot <= last:
                    continue  # a device that lists every slot gives each once
                for index in range(min(module.channels, 100)):
                    try:
                        attributes = self.show("%s%04d" % (self._learnt()[0].prefix, module.slot * 100 + index))
                    except CommandError:
                        continue  # reserved, or gone meanwhile
                    if attributes.get("N") and attributes.get("M") not in ("Z", "z"):
                        found[str(attributes["N"])] = attributes
        # The device keeps its names in order without regard to case.
        return {name: found[name] for name in sorted(found, key=str.lower)}

    # -- alarms and the audit trail --
    def _user(self) -> str:
        user = getattr(self.connection, "user", None)
        return user if isinstance(user, str) and user else login_name()

    def _book(self) -> AlarmBook:
        """The alarm book of the connection's recorder database. AlarmStoreError while the
        database does not exist; QVLError for a device reached through MQTT, whose alarms
        its site's services keep."""
        connection = self.connection
        if not isinstance(connection, Connection):
            raise QVLError("device %d: alarms of a device reached through MQTT are kept by its site" % self.number)
        return connection._trail.book(connection.database, connection.path)

    def _audit(self, action: str, line: str, outcome: Optional[int], text: str) -> None:
        """Records an action in the audit table and as a line on standard error. A table
        that cannot take it does not fail the action: the line says so."""
        connection = self.connection
        if not isinstance(connection, Connection):
            return  # the bridge that runs the command records it
        user = self._user()
        try:
            log = connection._trail.log(connection.database, connection.path)
        except AlarmStoreError as e:
            entry = AuditEntry(utc(values.now_ms()), user, "", "python", self.number, action, line, outcome, text)
            write_line(entry, None, "not in the audit table: %s" % e)
            return
        try:
            log.record(user, "python", self.number, action, line, outcome, text)
        except AlarmStoreError:
            pass  # its line said so

    def _tripped(self) -> List[Tripped]:
        """The tripped monitors as ALARMS M and N list them, each with its type, trip
        level and input (SHOW) and the input's value; a monitor seen tripped by the
        previous call is not asked again. Lists that do not pair up (an alarm tripped or
        cleared between them) are asked once more."""
        for attempt in range(2):
            numbers = self._ask_read(lambda t, f: replies.alarms_reply(t, "M", f), "ALARMS", "M").entries
            listed = self._ask_read(lambda t, f: replies.alarms_reply(t, "N", f), "ALARMS", "N")
            names = list(listed.entries)
            # Without echo, monitors named "ALA" and "N" listed first look like the echo words.
            if listed.echo_dropped and len(names) + 2 == len(numbers):
                names = ["ALA", "N"] + names
            if len(names) == len(numbers):
                break
        else:
            raise ReplyFormatError("device %d: ALARMS M and ALARMS N do not list the same monitors" % self.number)
        known = self._monitors
        found: Dict[str, Tripped] = {}
        for number, name in zip(numbers, names):
            found[number] = known.get(number) or self._describe(number, name if name != number else "")
        self._monitors = found
        return list(found.values())

    def _describe(self, monitor: str, name: str) -> Tripped:
        try:
            shown = self.show(monitor, "T", "S", "C")
        except CommandError:
            return Tripped(monitor, name)
        kind = {"H": "high", "L": "low"}.get(str(shown.get("T", "")).upper(), "")
        limit = shown.get("S")
        source = str(shown.get("C", ""))
        if not source or source.upper() == "N":
            return Tripped(monitor, name, "", kind, limit if isinstance(limit, float) else None)
        try:
            read = self.read(source)
        except CommandError:
            read = None
        return Tripped(monitor, name, source, kind, limit if isinstance(limit, float) else None,
                       float(read) if isinstance(read, float) else None)

    def alarms(self, all: bool = False) -> List[Alarm]:
        """Asks the device which monitors are tripped, hands that to the alarm book, and
        returns the device's alarms with their states (normal ones only when all is set).
        AlarmStoreError while the recorder's database does not exist."""
        book = self._book()
        book.observe(self.number, self._tripped())
        return book.alarms(self.number, all)

    def _act(self, action: str, alarm: str, line: str, act: "_Action") -> Alarm:
        book = self._book()
        try:
            after = act(book, self._user())
        except (AlarmError, AlarmStoreError) as e:
            self._audit(action, line, None, outcome_text(e))
            raise
        self._audit(action, line, 0, outcome_text())
        return after

    def acknowledge(self, alarm: str, comment: str = "") -> Alarm:
        """Acknowledges an alarm of the device (its monitor's full number or name): the
        alarm after. Raises UnknownAlarmError, NotApplicableError, AlarmStoreError."""
        return self._act("acknowledge", alarm, _action_line(alarm, comment),
                         lambda book, user: book.acknowledge(self.number, alarm, user, comment))

    def shelve(self, alarm: str, minutes: float, comment: str = "") -> Alarm:
        """Shelves an alarm for minutes (above 0, at most 8 hours): the alarm after.
        Raises BadDurationError as well."""
        return self._act("shelve", alarm, _action_line(alarm, comment, minutes),
                         lambda book, user: book.shelve(self.number, alarm, minutes, user, comment))

    def unshelve(self, alarm: str, comment: str = "") -> Alarm:
        """Takes an alarm off the shelf: unacknowledged when its monitor is tripped, else
        normal. NotApplicableError when it is not shelved."""
        return self._act("unshelve", alarm, _action_line(alarm, comment),
                         lambda book, user: book.unshelve(self.number, alarm, user, comment))

    def journal(self, alarm: Optional[str] = None, start: When = None, end: When = None,
                limit: int = 500) -> List[JournalEntry]:
        """The changes of the device's alarms (of one, by full number or name), the newest
        first, between start and end (datetime, ISO 8601 text or seconds since 1970)."""
        return self._book().journal(self.number, alarm, start, end, limit)


_Action = Callable[[AlarmBook, str], Alarm]


def _action_line(alarm: str, comment: str, minutes: object = None) -> str:
    """What the audit trail says of an action, as the services write it: the alarm, the
    shelving time ("Hot for 30 min"), the comment."""
    line = alarm
    if minutes is not None:
        try:
            shown = repr(float(minutes)) if isinstance(minutes, (int, float)) else repr(minutes)
        except OverflowError:
            shown = repr(minutes)
        line += " for %s min" % (shown[:-2] if shown.endswith(".0") else shown)
    return line + (": " + comment if comment else "")

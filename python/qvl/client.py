"""Connections to the router and the devices behind it.

One Connection may be shared by several threads: each call sends its command under
its own sequence number and waits for the reply with that number. Whichever waiting
thread finds the socket free reads from it and hands the replies it meets to their
threads, so no thread of our own runs behind the caller's back.
"""

import itertools
import select
import socket
import threading
import time

from . import replies, wire
from .errors import CommandError, ProtocolError, ReplyTimeout, RouterError
from .codes import route

_ENCODING = "latin-1"  # replies and commands are bytes; this keeps every byte as it is


class Reply:
    """A device's reply: text (exactly as the device sent it) and outcome (the code the
    command recorded, 0 for success; None when the device did not say)."""

    __slots__ = ("text", "outcome", "device", "command")

    def __init__(self, text, outcome, device, command):
        self.text, self.outcome, self.device, self.command = text, outcome, device, command

    @property
    def ok(self):
        return self.outcome == 0

    def __repr__(self):
        return "Reply(text=%r, outcome=%r)" % (self.text, self.outcome)


class Connection:
    """A client connection to the router. Use connect() to make one."""

    def __init__(self, path=None, timeout=5.0):
        self.path = path or wire.default_socket_path()
        self.timeout = timeout
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._send_lock = threading.Lock()
        self._cond = threading.Condition()
        self._reading = False
        self._waiting = {}  # sequence -> None until its frame arrives
        self._buffer = bytearray()
        self._failure = None  # the RouterError every later call gets once the link broke
        self._sequence = itertools.count(1)
        self._devices = {}
        self._poll = select.poll()
        self._poll.register(self._sock, select.POLLIN)
        try:
            self._sock.settimeout(timeout)
            self._sock.connect(self.path)
            self._sock.sendall(wire.encode(wire.Frame(wire.HELLO, flags=wire.ROLE_CLIENT)))
            welcome = self._read_frame(time.monotonic() + (timeout if timeout is not None else 5.0))
            if welcome.type != wire.WELCOME:
                raise ProtocolError("the router answered the greeting with frame type %d" % welcome.type)
            if welcome.status != 0:
                raise RouterError(welcome.status, "the router refused the connection")
            self._sock.settimeout(None)
        except (OSError, ReplyTimeout) as e:
            self._sock.close()
            raise RouterError(route.UNREACHABLE, "%s: %s" % (self.path, e)) from None
        except RouterError:
            self._sock.close()
            raise

    # -- context manager --
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        with self._cond:
            if self._failure is None:
                self._failure = RouterError(route.CONNECTION_LOST, "the connection was closed")
            self._cond.notify_all()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    def device(self, number):
        """The device object for a device number (one per number and connection)."""
        number = int(number)
        if not 0 <= number <= 32767:
            raise ValueError("device numbers run from 0 to 32767")
        with self._cond:
            dev = self._devices.get(number)
            if dev is None:
                dev = self._devices[number] = Device(self, number)
            return dev

    # -- sending and receiving --
    def send(self, device, line, reply_wanted=True):
        """Queues one command line for a device; returns its sequence number."""
        data = _encode_line(line)
        with self._cond:
            if self._failure is not None:
                raise self._failure
            seq = next(self._sequence) & 0xFFFFFFFF
            if reply_wanted:
                self._waiting[seq] = None
        frame = wire.Frame(wire.SEND, seq, device, wire.FLAG_REPLY_WANTED if reply_wanted else 0, 0, data)
        try:
            with self._send_lock:
                self._sock.sendall(wire.encode(frame))
        except OSError as e:
            self._fail(RouterError(route.CONNECTION_LOST, str(e)))
            with self._cond:
                self._waiting.pop(seq, None)
                raise self._failure
        return seq

    def exchange(self, device, line, timeout=None):
        """Sends line to device and waits for its reply: a Reply. Raises RouterError when
        the router fails the command, ReplyTimeout when no reply comes in time."""
        return self.receive(self.send(device, line), device, line, timeout)

    def receive(self, seq, device, line=None, timeout=None):
        """Waits for the reply to the command that send() numbered seq: a Reply. Raises
        RouterError when the router failed the command, ReplyTimeout when no reply came
        within timeout seconds (None: the connection's time-out)."""
        timeout = self.timeout if timeout is None else timeout
        frame = self._wait(seq, None if timeout is None else time.monotonic() + timeout, device)
        if frame.status != 0:
            raise RouterError(frame.status, "device %d, command %r" % (device, line))
        return Reply(frame.text.decode(_ENCODING), frame.outcome, device, line)

    def _wait(self, seq, deadline, device):
        try:
            while True:
                with self._cond:
                    while True:
                        frame = self._waiting.get(seq)
                        if frame is not None:
                            del self._waiting[seq]
                            return frame
                        if self._failure is not None:
                            raise self._failure
                        if not self._reading:
                            self._reading = True
                            break
                        left = None if deadline is None else deadline - time.monotonic()
                        if left is not None and left <= 0:
                            raise ReplyTimeout("no reply from device %d in time" % device)
                        self._cond.wait(left)
                # This thread reads for everybody until its own reply is in.
                try:
                    frame = self._read_frame(deadline)
                except ReplyTimeout:
                    raise ReplyTimeout("no reply from device %d in time" % device) from None
                except RouterError as e:
                    self._fail(e)
                    raise
                finally:
                    with self._cond:
                        self._reading = False
                        self._cond.notify_all()
                if frame.type != wire.REPLY:
                    error = ProtocolError("unexpected frame type %d from the router" % frame.type)
                    self._fail(error)
                    raise error
                with self._cond:
                    # A reply nobody waits for any more (timed out) is dropped.
                    if frame.id in self._waiting:
                        self._waiting[frame.id] = frame
                        self._cond.notify_all()
        except BaseException:
            with self._cond:
                self._waiting.pop(seq, None)
            raise

    def _read_frame(self, deadline):
        while True:
            try:
                frame = wire.decode(self._buffer)
            except wire.MalformedFrame as e:
                raise ProtocolError("malformed frame from the router: %s" % e) from None
            if frame is not None:
                return frame
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise ReplyTimeout()
            try:
                ready = self._poll.poll(None if left is None else max(1, int(left * 1000 + 0.999)))
            except (OSError, ValueError) as e:
                raise RouterError(route.CONNECTION_LOST, str(e)) from None
            if not ready:
                continue
            try:
                chunk = self._sock.recv(65536)
            except OSError as e:
                raise RouterError(route.CONNECTION_LOST, str(e)) from None
            if not chunk:
                raise RouterError(route.CONNECTION_LOST, "the router closed the connection")
            self._buffer += chunk

    def _fail(self, error):
        with self._cond:
            if self._failure is None:
                self._failure = error
            self._cond.notify_all()


def connect(path=None, timeout=5.0):
    """Connects to the router: path of its socket (None: QVL_ROUTER, else the per-user
    default, as the C library does); timeout in seconds for each reply (None: wait
    without end). The connection is a context manager."""
    return Connection(path, timeout)


def _encode_line(line):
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


class Device:
    """One QVL device behind the router. Get it with Connection.device(n)."""

    def __init__(self, connection, number):
        self.connection = connection
        self.number = number
        self._lock = threading.Lock()
        self._separators = None  # (command-part separators, reply-part separator, refused characters)

    def __repr__(self):
        return "Device(%d)" % self.number

    def command(self, line, timeout=None):
        """Sends one command line and returns its Reply (text and outcome). Never raises
        for an outcome that is not 0; RouterError when the router fails the command."""
        reply = self.connection.exchange(self.number, line, timeout)
        if str(line).lstrip()[:3].upper() == "CCO":
            self.forget_separators()
        return reply

    def send(self, line):
        """Sends one command line without wanting a reply (nothing comes back)."""
        self.connection.send(self.number, line, reply_wanted=False)
        if str(line).lstrip()[:3].upper() == "CCO":
            self.forget_separators()

    def check(self, line, timeout=None):
        """As command(), but raises CommandError when the outcome is not 0."""
        reply = self.command(line, timeout)
        if reply.outcome is None:
            failed, code = replies.failure_without_outcome(reply.text)
            if failed:
                raise CommandError(code, reply.text, reply.command, self.number)
        elif reply.outcome != 0:
            raise CommandError(reply.outcome, reply.text, reply.command, self.number)
        return reply

    # -- separators --
    def separators(self):
        """(command-part separators, reply-part separator) of the device, learnt once
        with DCONFIG. A CCONFIG sent through this object makes it learn them again."""
        return self._learnt()[:2]

    def _learnt(self):
        with self._lock:
            if self._separators is None:
                parts, reply = replies.separators(self.check("DCONFIG").text)
                self._separators = (parts, reply, replies.refused_characters(parts))
            return self._separators

    def forget_separators(self):
        with self._lock:
            self._separators = None

    def _line(self, *words):
        parts, _, refused = self._learnt()
        for w in words:
            replies.check_word(w, refused)
        return parts[0].join(words)

    # -- channels --
    def read(self, spec):
        """Reads a channel (name or number) or a range ("first-last", or a pair):
        a float for a numeric value, else the text; a list for a range."""
        text, is_range = replies.specifier(spec)
        _, reply_sep = self.separators()
        reply = self.check(self._line("READ", text))
        values = replies.read_values(reply.text, reply_sep, "REA", is_range)
        return values if is_range else values[0]

    def write(self, spec, value):
        """Writes one value to one channel."""
        text, is_range = replies.specifier(spec)
        self.check(self._line("WRITE", text, replies.value_text(value)))

    def define(self, spec, **attributes):
        """Sets attributes of one channel, in the order given: define("101", N="T1", E=1).
        None puts an attribute back to its default."""
        text, _ = replies.specifier(spec)
        words = [replies.attribute_word(k, v) for k, v in attributes.items()]
        self.check(self._line("DEFINE", text, *words))

    def show(self, spec, *letters):
        """The attributes of one channel as a dict (letter -> value; F, O and S as floats),
        with the full channel number under "channel"."""
        text, _ = replies.specifier(spec)
        for letter in letters:
            replies.attribute_word(letter, None)
        _, reply_sep = self.separators()
        return replies.show_attributes(self.check(self._line("SHOW", text, *letters)).text, reply_sep)

    def channels(self):
        """Every named ordinary channel: name -> its attributes (as show())."""
        _, reply_sep = self.separators()
        names = replies.list_names(self.check(self._line("LIST", "C")).text, reply_sep, "LIS")
        return {name: self.show(name) for name in names}

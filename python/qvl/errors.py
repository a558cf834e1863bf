"""Exceptions of the QVL client. Every failure is raised; none comes back as a value."""

from . import codes


class QVLError(Exception):
    """Base of every QVL failure."""


class CommandError(QVLError):
    """A command whose outcome is not 0.

    code: the outcome (None when the device did not report one);
    text: the registry's text for the code; reply: the device's reply;
    command: the command line sent."""

    def __init__(self, code, reply, command, device=None):
        self.code = code
        self.text = codes.text_or_unknown(code) if code is not None else "the device reported no outcome"
        self.reply = reply
        self.command = command
        self.device = device
        where = "device %s: " % device if device is not None else ""
        super().__init__("%s%r failed: %s %s (reply %r)" % (where, command, code, self.text, reply))


class RouterError(QVLError):
    """The router's codes: no router, device cannot start, device lost, time-out ...

    code: the router's result code; text: its text."""

    def __init__(self, code, detail=None):
        self.code = code
        self.text = codes.text_or_unknown(code, "route")
        message = "%d %s" % (code, self.text)
        super().__init__(message + (": " + detail if detail else ""))


class ReplyTimeout(RouterError, TimeoutError):
    """No reply within the time-out (router code 17, no reply yet)."""

    def __init__(self, detail=None):
        super().__init__(codes.route.NOT_READY, detail)


class ProtocolError(RouterError):
    """The peer on the socket broke the router's wire format; the connection is closed."""

    def __init__(self, detail):
        super().__init__(codes.route.CONNECTION_LOST, detail)

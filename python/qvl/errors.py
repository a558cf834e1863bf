"""Exceptions of the QVL client. Every failure is raised; none comes back as a value."""

from typing import Optional, Union

from . import codes

__all__ = ["QVLError", "CommandError", "RouterError", "ReplyTimeout", "ProtocolError", "AlarmError", "UnknownAlarmError",
           "NotApplicableError", "BadDurationError", "AlarmStoreError"]


class QVLError(Exception):
    """Base of every QVL failure."""


class CommandError(QVLError):
    """A command whose outcome is not 0.

    code: the outcome (None when the device did not report one);
    text: the registry's text for the code; reply: the device's reply;
    command: the command line sent."""

    def __init__(self, code: Optional[int], reply: str, command: Union[str, bytes, None],
                 device: Optional[int] = None) -> None:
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

    def __init__(self, code: int, detail: Optional[str] = None) -> None:
        self.code = code
        self.text = codes.text_or_unknown(code, "route")
        message = "%d %s" % (code, self.text)
        super().__init__(message + (": " + detail if detail else ""))


class ReplyTimeout(RouterError, TimeoutError):
    """No reply within the time-out (router code 17, no reply yet)."""

    def __init__(self, detail: Optional[str] = None) -> None:
        super().__init__(codes.route.NOT_READY, detail)


class ProtocolError(RouterError):
    """The peer on the socket broke the router's wire format; the connection is closed."""

    def __init__(self, detail: str) -> None:
        super().__init__(codes.route.CONNECTION_LOST, detail)


class AlarmError(QVLError):
    """An operator's action on an alarm that the alarm book refused.

    device: the device number; alarm: the monitor's full number or name as given."""

    def __init__(self, device: int, alarm: str, reason: str) -> None:
        self.device = device
        self.alarm = alarm
        self.reason = reason
        super().__init__(f"device {device}: alarm {alarm!r}: {reason}")


class UnknownAlarmError(AlarmError, LookupError):
    """No alarm of that monitor (full number or name) of the device has been seen."""


class NotApplicableError(AlarmError):
    """The alarm's state does not take the action (acknowledging a normal alarm)."""


class BadDurationError(AlarmError, ValueError):
    """A shelving time that is not above 0 or is beyond the longest allowed."""


class AlarmStoreError(QVLError):
    """The recorder's database, where alarms and the audit trail are kept, is missing or
    cannot be read or written. path: the database file."""

    def __init__(self, path: str, reason: str) -> None:
        self.path = path
        self.reason = reason
        super().__init__(f"{path}: {reason}")

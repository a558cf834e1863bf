"""QVL client for Python: send command lines to QVL devices through the router.

    import qvl
    with qvl.connect() as conn:
        dev = conn.device(1)
        print(dev.read("T1"))

Pure Python 3 with the standard library; it speaks the router's wire format itself.
"""

from typing import Optional

from . import codes
from .client import Connection, Device, Reply, connect
from .alarms import Alarm, AlarmBook, JournalEntry, Tripped
from .audit import AuditEntry, AuditLog
from .errors import (AlarmError, AlarmStoreError, BadDurationError, CommandError, NotApplicableError, ProtocolError,
                     QVLError, ReplyTimeout, RouterError, UnknownAlarmError)
from .records import Record, records
from .replies import ReplyFormatError
from .values import Number, Reading, Text

# The suite's version (qvl --version).
__version__ = "1.0.0"


def explain(code: int, family: str = "outcome") -> Optional[str]:
    """The registry's text for a code of a family (outcome, route, setup, comm, parse,
    gpib, engine, client), or None when the family has no such code."""
    return codes.text(code, family)


__all__ = ["connect", "Connection", "Device", "Reply", "explain", "codes", "records", "Record", "Reading", "Number", "Text", "QVLError", "CommandError",
           "RouterError", "ReplyTimeout", "ProtocolError", "ReplyFormatError", "Alarm", "AlarmBook", "JournalEntry",
           "Tripped", "AuditEntry", "AuditLog", "AlarmError", "AlarmStoreError", "BadDurationError",
           "NotApplicableError", "UnknownAlarmError"]

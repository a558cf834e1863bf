"""The audit trail: every write and every action on an alarm made through the package,
with who asked, through what, and what came of it. Each entry goes to the recorder's
database (table audit, beside the alarms) and, as one line, to standard error, in the
form the services write.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import os
import sqlite3
import sys
import threading
from typing import List, Optional, TextIO

from . import alarms, recorder_db, values
from .errors import AlarmStoreError

__all__ = ["AuditEntry", "AuditLog", "audit_line"]


@dataclasses.dataclass(frozen=True)
class AuditEntry:
    """One entry: time (UTC), user (a login, a token's name), role ("" where roles do not
    apply), via (python, web, mqtt, cli), device, action (write, command, acknowledge,
    shelve, unshelve), line (the command line, or the alarm and its comment), outcome
    (the device's outcome; None when no reply came) and text (the outcome's text or what
    failed). id is the row's number in the table (0 before it is written)."""

    time: _dt.datetime
    user: str
    role: str
    via: str
    device: int
    action: str
    line: str
    outcome: Optional[int]
    text: str
    id: int = 0


def _quoted(text: str) -> str:
    """text in double quotes, with the quote, the backslash and every control character
    escaped, so that no text can end the line or forge a field."""
    out = ['"']
    for c in text:
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif ord(c) < 0x20 or ord(c) == 0x7F or 0x80 <= ord(c) < 0xA0:
            out.append("\\x%02x" % ord(c))
        elif 0xDC80 <= ord(c) <= 0xDCFF:
            out.append("\\x%02x" % (ord(c) - 0xDC00))  # a byte that was not UTF-8
        elif c in "\u2028\u2029" or 0xD800 <= ord(c) <= 0xDFFF:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def _iso(when: _dt.datetime) -> str:
    return when.astimezone(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (when.microsecond // 1000)


def audit_line(e: AuditEntry) -> str:
    """The entry as one line of text, as it is written to standard error."""
    outcome = "-" if e.outcome is None else str(e.outcome)
    return (f"audit {_iso(e.time)} user={_quoted(e.user)} role={_quoted(e.role)} via={_quoted(e.via)}"
            f" device={e.device} action={_quoted(e.action)} line={_quoted(e.line)} outcome={outcome}"
            f" text={_quoted(e.text)}")


_COLUMNS = "id, t_ms, user, role, via, device, action, line, outcome, text"


class AuditLog:
    """The audit table of the recorder's database at path. Raises AlarmStoreError when
    the file does not exist (the recorder makes it) or cannot be opened."""

    def __init__(self, path: str, clock: alarms.Clock = values.now_ms, stream: Optional[TextIO] = None) -> None:
        self.path = os.path.expanduser(os.fspath(path))
        self.clock = clock
        self.stream = stream
        self._db = recorder_db.open_for_alarms(self.path, alarms.SCHEMA)
        self._lock = threading.Lock()

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def __enter__(self) -> "AuditLog":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def record(self, user: str, via: str, device: int, action: str, line: str, outcome: Optional[int], text: str,
               role: str = "") -> AuditEntry:
        """Writes an entry to the table and its line to standard error: the entry as
        written. When the table cannot take it, the line still goes out, saying so, and
        AlarmStoreError is raised."""
        now = int(self.clock())
        entry = AuditEntry(alarms.utc(now), user, role, via, int(device), action, line, outcome, text)
        user, role, via, action, line, text = (alarms.storable(t) for t in (user, role, via, action, line, text))
        try:
            with self._lock:
                cursor = self._db.execute("INSERT INTO audit (t_ms, user, role, via, device, action, line, outcome, text)"
                                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                          (now, user, role, via, int(device), action, line, outcome, text))
                entry = dataclasses.replace(entry, id=int(cursor.lastrowid or 0))
        except sqlite3.Error as e:
            write_line(entry, self.stream, f"not in the audit table of {self.path}: {e}")
            raise AlarmStoreError(self.path, str(e)) from None
        write_line(entry, self.stream)
        return entry

    def entries(self, start: alarms.When = None, end: alarms.When = None, device: Optional[int] = None,
                user: Optional[str] = None, limit: int = 500) -> List[AuditEntry]:
        """The entries, the newest first: between start and end (both included), of one
        device, of one user, at most limit."""
        where, args = ["1"], []  # type: List[str], List[object]
        for bound, op, name in ((start, ">=", "start"), (end, "<=", "end")):
            ms = values.millis(bound, name)
            if ms is not None:
                where.append(f"t_ms {op} ?")
                args.append(ms)
        if device is not None:
            where.append("device = ?")
            args.append(int(device))
        if user is not None:
            where.append("user = ?")
            args.append(user)
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 0:
            raise ValueError("limit: a count of entries, 0 or more")
        args.append(limit)
        try:
            with self._lock:
                rows = self._db.execute(f"SELECT {_COLUMNS} FROM audit WHERE {' AND '.join(where)}"
                                        " ORDER BY t_ms DESC, id DESC LIMIT ?", tuple(args)).fetchall()
        except sqlite3.Error as e:
            raise AlarmStoreError(self.path, str(e)) from None
        return [AuditEntry(alarms.utc(r[1]), r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[0]) for r in rows]


def write_line(entry: AuditEntry, stream: Optional[TextIO] = None, failure: str = "") -> None:
    """The entry's line on stream (standard error by default); failure, when given, says
    why the table did not take it."""
    out = stream if stream is not None else sys.stderr
    line = audit_line(entry)
    if failure:
        line += " stored=" + _quoted(failure)
    try:
        out.write(line + "\n")
        out.flush()
    except (OSError, ValueError):
        pass  # a closed standard error does not fail the write it reports

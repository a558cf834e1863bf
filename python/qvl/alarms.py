"""The alarm book: each monitor of a device is an alarm with an operator state.

States: normal, unacknowledged, acknowledged, returned (returned unacknowledged) and
shelved. What the device says (a monitor trips or clears), what people do (acknowledge,
shelve, unshelve) and a shelving whose time is up (expire) move an alarm by one table,
alarm_states.tsv beside this file, which the C++ services read too.

The states and every change of them live in the recorder's database (tables alarm and
alarm_journal), shared with the services: every change runs in one BEGIN IMMEDIATE
transaction that reads the alarm's row and writes the change with its journal row, so
several processes that watch the same device write each transition once. Every call
first sends back the shelvings whose time is up.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import math
import os
import re
import sqlite3
import threading
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import recorder_db, values
from .errors import AlarmError, AlarmStoreError, BadDurationError, NotApplicableError, UnknownAlarmError

__all__ = ["STATES", "EVENTS", "next_state", "Tripped", "Alarm", "JournalEntry", "AlarmBook", "SCHEMA",
           "MAX_SHELVE_MINUTES"]

# The operator states of an alarm, and what moves them.
STATES = ("normal", "unacknowledged", "acknowledged", "returned", "shelved")
EVENTS = ("trip", "clear", "acknowledge", "shelve", "unshelve", "expire")
MAX_SHELVE_MINUTES = 8 * 60  # the longest a shelving may last, as for the services

Clock = Callable[[], int]  # wall-clock ms since 1970
When = values.When

_ROW = re.compile(r"^([a-z]+)\t([a-z]+)\t(active|clear|\*)\t([a-z]+)$")

def _tables_sql() -> str:
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "alarm_tables.sql"), encoding="ascii") as f:
        return f.read()


# The tables beside the recordings, as the services make them (alarm_tables.sql beside
# this file, which the C++ build takes in too).
SCHEMA = _tables_sql()


# (state, event) -> [(condition, next)]: condition True (tripped after the event), False
# (clear) or None (either).
Transitions = Dict[Tuple[str, str], List[Tuple[Optional[bool], str]]]


def load_transitions(path: Optional[str] = None) -> Transitions:
    """The table of alarm_states.tsv (or of path). Raises ValueError for a row that is
    malformed, names an unknown state or event, or overlaps another row."""
    path = path or os.path.join(os.path.dirname(os.path.abspath(__file__)), "alarm_states.tsv")
    table: Transitions = {}
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            m = _ROW.match(line)
            if not m or m.group(1) not in STATES or m.group(2) not in EVENTS or m.group(4) not in STATES:
                raise ValueError(f"{path}:{number}: malformed row")
            condition = {"active": True, "clear": False, "*": None}[m.group(3)]
            rows = table.setdefault((m.group(1), m.group(2)), [])
            if any(c is None or condition is None or c == condition for c, _ in rows):
                raise ValueError(f"{path}:{number}: {m.group(1)} {m.group(2)} given twice")
            rows.append((condition, m.group(4)))
    return table


_TRANSITIONS = load_transitions()


def next_state(state: str, event: str, active: bool, table: Optional[Transitions] = None) -> Optional[str]:
    """The state after event, given whether the monitor is tripped once it happened; None
    when the table has no row for it (the event changes nothing)."""
    for condition, after in (table if table is not None else _TRANSITIONS).get((state, event), []):
        if condition is None or condition == active:
            return after
    return None


@dataclasses.dataclass(frozen=True)
class Tripped:
    """A monitor as the device lists it when tripped (ALARMS), with what is known of it:
    monitor, its full number; name ("" without one); input, the watched channel's full
    number ("" when unknown); kind "high", "low" or ""; limit, the trip level; value, the
    input's value when it was seen."""

    monitor: str
    name: str = ""
    input: str = ""
    kind: str = ""
    limit: Optional[float] = None
    value: Optional[float] = None


@dataclasses.dataclass(frozen=True)
class Alarm:
    """An alarm and its state. active: the monitor is tripped now; since: when the alarm
    entered its state; changed: its newest journal row; shelved_until while shelved;
    user and comment of the newest acknowledgement or shelving. Times are UTC."""

    device: int
    monitor: str
    name: str
    input: str
    kind: str
    limit: Optional[float]
    value: Optional[float]
    state: str
    active: bool
    since: _dt.datetime
    changed: _dt.datetime
    shelved_until: Optional[_dt.datetime]
    user: str
    comment: str


@dataclasses.dataclass(frozen=True)
class JournalEntry:
    """One change of an alarm: event moved it from from_state to to_state (the same
    state when only its condition changed); active, value and limit as they were then."""

    id: int
    time: _dt.datetime
    device: int
    monitor: str
    name: str
    event: str
    from_state: str
    to_state: str
    active: bool
    value: Optional[float]
    limit: Optional[float]
    user: str
    comment: str


def utc(ms: int) -> _dt.datetime:
    return _dt.datetime.fromtimestamp(ms / 1000, _dt.timezone.utc)


_ALARM_COLUMNS = ("device, monitor, name, input, kind, lim, value, state, active, since_ms, changed_ms,"
                  " shelved_until_ms, user, comment")
_JOURNAL_COLUMNS = "id, t_ms, device, monitor, name, event, from_state, to_state, active, value, lim, user, comment"
_Row = Tuple[int, str, str, str, str, Optional[float], Optional[float], str, int, int, int, Optional[int], str, str]


def _alarm(row: _Row) -> Alarm:
    return Alarm(row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], bool(row[8]), utc(row[9]),
                 utc(row[10]), None if row[11] is None else utc(row[11]), row[12], row[13])


class AlarmBook:
    """The alarms of every device in the recorder's database at path.

    clock: wall-clock ms since 1970 (tests give their own); max_shelve_minutes: the
    longest a shelving may last. Raises AlarmStoreError when the file does not exist
    (qvlrec or qvlweb makes it; this package never makes a recording database) or cannot
    be opened. One book may be used by several threads."""

    def __init__(self, path: str, clock: Clock = values.now_ms,
                 max_shelve_minutes: float = MAX_SHELVE_MINUTES) -> None:
        self.path = os.path.expanduser(os.fspath(path))
        self.clock = clock
        self.max_shelve_ms = int(max_shelve_minutes * 60_000)
        self._db = recorder_db.open_for_alarms(self.path, SCHEMA)
        self._lock = threading.Lock()

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def __enter__(self) -> "AlarmBook":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- one transaction per change --
    def _transaction(self) -> "_Transaction":
        return _Transaction(self)

    def _rows(self, where: str, args: Sequence[object]) -> List[_Row]:
        return list(self._db.execute(f"SELECT {_ALARM_COLUMNS} FROM alarm WHERE {where}", tuple(args)).fetchall())

    def _move(self, row: _Row, event: str, active: bool, now: int, user: str = "", comment: str = "",
              shelved_until: Optional[int] = None) -> Optional[_Row]:
        """Applies event to the alarm's row: the row after it, or None when neither its
        state nor its condition changes. Writes the change and its journal row."""
        before = row[7]
        after = next_state(before, event, active)
        if after is None and bool(row[8]) == active:
            return None
        state = after or before
        since = now if state != before else row[9]
        until = shelved_until if state == "shelved" else None
        if state == "shelved" and event != "shelve":
            until = row[11]  # a trip or clear of a shelved alarm keeps its shelving
        by_person = event in ("acknowledge", "shelve")
        who, note = (user, comment) if by_person else (row[12], row[13])
        self._db.execute("UPDATE alarm SET state = ?, active = ?, since_ms = ?, changed_ms = ?, shelved_until_ms = ?,"
                         " user = ?, comment = ? WHERE device = ? AND monitor = ?",
                         (state, int(active), since, now, until, who, note, row[0], row[1]))
        self._db.execute("INSERT INTO alarm_journal (t_ms, device, monitor, name, event, from_state, to_state, active,"
                         " value, lim, user, comment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         (now, row[0], row[1], row[2], event, before, state, int(active), row[6], row[5], user, comment))
        return (row[0], row[1], row[2], row[3], row[4], row[5], row[6], state, int(active), since, now, until, who, note)

    def _expire(self, now: int) -> List[Alarm]:
        expired = []
        for row in self._rows("state = 'shelved' AND shelved_until_ms IS NOT NULL AND shelved_until_ms <= ?", (now,)):
            moved = self._move(row, "expire", bool(row[8]), now)
            if moved is not None:
                expired.append(_alarm(moved))
        return expired

    def _find(self, device: int, alarm: str) -> _Row:
        rows = self._rows("device = ? AND monitor = ?", (device, alarm))
        if not rows:
            rows = self._rows("device = ? AND name <> '' AND lower(name) = lower(?)", (device, alarm))
        if not rows:
            raise UnknownAlarmError(device, alarm, "no such alarm of the device has been seen")
        return rows[0]

    # -- what the device says --
    def observe(self, device: int, tripped: Sequence[Tripped]) -> List[Alarm]:
        """What the device just said: these monitors are tripped, every other alarm of the
        device is clear. Returns the alarms whose state or condition changed (those whose
        shelving ran out first among them)."""
        with self._transaction() as now:
            changed = self._expire(now)
            seen = set()
            for t in tripped:
                if t.monitor in seen:
                    continue
                seen.add(t.monitor)
                self._db.execute(
                    "INSERT INTO alarm (device, monitor, state, active, since_ms, changed_ms) VALUES (?, ?, 'normal', 0, ?, ?)"
                    " ON CONFLICT (device, monitor) DO NOTHING", (device, t.monitor, now, now))
                self._db.execute(
                    "UPDATE alarm SET name = ?, input = ?, kind = ?, lim = coalesce(?, lim), value = coalesce(?, value)"
                    " WHERE device = ? AND monitor = ?", (t.name, t.input, t.kind, t.limit, t.value, device, t.monitor))
                row = self._rows("device = ? AND monitor = ?", (device, t.monitor))[0]
                moved = self._move(row, "trip", True, now)
                if moved is not None:
                    changed.append(_alarm(moved))
            for row in self._rows("device = ? AND active = 1", (device,)):
                if row[1] not in seen:
                    moved = self._move(row, "clear", False, now)
                    if moved is not None:
                        changed.append(_alarm(moved))
            return changed

    # -- what people do --
    def _act(self, device: int, alarm: str, event: str, user: str, comment: str,
             minutes: Optional[float] = None) -> Alarm:
        alarm, user, comment = storable(alarm), storable(user), storable(comment)
        # A refused action raises inside the transaction, which keeps the expiries.
        with self._transaction() as now:
            self._expire(now)
            shelved_until = None if minutes is None else now + _shelve_ms(device, alarm, minutes, self.max_shelve_ms)
            row = self._find(device, alarm)
            if next_state(row[7], event, bool(row[8])) is None:
                raise NotApplicableError(device, alarm, f"a {row[7]} alarm cannot be {_DONE[event]}")
            moved = self._move(row, event, bool(row[8]), now, user, comment, shelved_until)
            assert moved is not None  # the table moved it
            return _alarm(moved)

    def acknowledge(self, device: int, alarm: str, user: str, comment: str = "") -> Alarm:
        """Acknowledges an alarm (the monitor's full number or its name): the alarm after.
        Raises UnknownAlarmError, NotApplicableError (a normal, acknowledged or shelved
        alarm), AlarmStoreError."""
        return self._act(device, alarm, "acknowledge", user, comment)

    def shelve(self, device: int, alarm: str, minutes: float, user: str, comment: str = "") -> Alarm:
        """Shelves an alarm for minutes (above 0, at most the book's longest); a shelved
        one is shelved again from now. Raises BadDurationError as well."""
        return self._act(device, alarm, "shelve", user, comment, minutes=minutes)

    def unshelve(self, device: int, alarm: str, user: str, comment: str = "") -> Alarm:
        """Takes an alarm off the shelf: unacknowledged when its monitor is tripped, else
        normal. NotApplicableError when it is not shelved."""
        return self._act(device, alarm, "unshelve", user, comment)

    def expire(self) -> List[Alarm]:
        """Sends back the shelvings whose time is up (journalled as expire): the alarms
        that went back."""
        with self._transaction() as now:
            return self._expire(now)

    # -- reading --
    def alarms(self, device: Optional[int] = None, all: bool = False) -> List[Alarm]:
        """The alarms of one device (None: of all), in order of device and monitor; normal
        ones only when all is set."""
        with self._transaction() as now:
            self._expire(now)
            where = "1" if device is None else "device = ?"
            args: List[object] = [] if device is None else [device]
            if not all:
                where += " AND state <> 'normal'"
            rows = self._rows(where + " ORDER BY device, monitor", args)
            return [_alarm(r) for r in rows]

    def journal(self, device: Optional[int] = None, monitor: Optional[str] = None, start: When = None,
                end: When = None, limit: int = 500) -> List[JournalEntry]:
        """The changes of alarms, the newest first: of one device, of one monitor (full
        number or name), between start and end (both included), at most limit rows."""
        where, args = ["1"], []  # type: List[str], List[object]
        if device is not None:
            where.append("device = ?")
            args.append(int(device))
        if monitor is not None:
            where.append("(monitor = ? OR (name <> '' AND lower(name) = lower(?)))")
            args += [monitor, monitor]
        for bound, op, name in ((start, ">=", "start"), (end, "<=", "end")):
            ms = values.millis(bound, name)
            if ms is not None:
                where.append(f"t_ms {op} ?")
                args.append(ms)
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 0:
            raise ValueError("limit: a count of rows, 0 or more")
        args.append(limit)
        with self._transaction() as now:
            self._expire(now)
            rows = self._db.execute(f"SELECT {_JOURNAL_COLUMNS} FROM alarm_journal WHERE {' AND '.join(where)}"
                                    " ORDER BY t_ms DESC, id DESC LIMIT ?", tuple(args)).fetchall()
        return [JournalEntry(r[0], utc(r[1]), r[2], r[3], r[4], r[5], r[6], r[7], bool(r[8]), r[9], r[10], r[11], r[12])
                for r in rows]


_DONE = {"acknowledge": "acknowledged", "shelve": "shelved", "unshelve": "unshelved"}

# What an action came to, in the words every client writes to the audit trail.
OUTCOME_TEXTS = {
    None: "done",
    UnknownAlarmError: "no such alarm of the device has been seen",
    NotApplicableError: "the alarm's state does not take this action",
    BadDurationError: "a shelving lasts above 0 and at most the longest allowed",
    AlarmStoreError: "the database could not be written",
}


def outcome_text(error: Optional[Exception] = None) -> str:
    """The audit text of an action that raised error (None: it was done)."""
    for kind, text in OUTCOME_TEXTS.items():
        if kind is not None and isinstance(error, kind):
            return text
    return OUTCOME_TEXTS[None] if error is None else str(error)


def storable(text: str) -> str:
    """text as SQLite keeps it (UTF-8): an undecodable byte that reached a str as a lone
    surrogate becomes U+FFFD, so no text makes a write fail."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _shelve_ms(device: int, alarm: str, minutes: float, longest_ms: int) -> int:
    try:
        number = float(minutes) if not isinstance(minutes, bool) and isinstance(minutes, (int, float)) else math.nan
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise BadDurationError(device, alarm, f"a shelving lasts a number of minutes, not {minutes!r}")
    ms = int(round(number * 60_000))
    if ms <= 0 or ms > longest_ms:
        raise BadDurationError(device, alarm, f"a shelving lasts above 0 and at most {longest_ms / 60_000:g} minutes,"
                                              f" not {minutes!r}")
    return ms


class _Transaction:
    """BEGIN IMMEDIATE ... COMMIT around one call of the book, holding its lock: the
    clock's time as the value. An SQLite failure becomes AlarmStoreError; any failure
    rolls the change back."""

    def __init__(self, book: AlarmBook) -> None:
        self.book = book

    def __enter__(self) -> int:
        self.book._lock.acquire()
        try:
            self.book._db.execute("BEGIN IMMEDIATE")
        except sqlite3.Error as e:
            self.book._lock.release()
            raise AlarmStoreError(self.book.path, str(e)) from None
        except BaseException:
            self.book._lock.release()
            raise
        return int(self.book.clock())

    def __exit__(self, kind: Optional[type], error: Optional[BaseException], trace: object) -> None:
        try:
            if kind is None:
                try:
                    self.book._db.execute("COMMIT")
                except sqlite3.Error as e:
                    self.book._db.execute("ROLLBACK")
                    raise AlarmStoreError(self.book.path, str(e)) from None
                return
            if isinstance(error, AlarmError):
                # Refused before the action wrote anything: what came before it stands.
                try:
                    self.book._db.execute("COMMIT")
                    return
                except sqlite3.Error as e:
                    self.book._db.execute("ROLLBACK")
                    raise AlarmStoreError(self.book.path, str(e)) from None
            try:
                self.book._db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            if isinstance(error, sqlite3.Error):
                raise AlarmStoreError(self.book.path, str(error)) from None
        finally:
            self.book._lock.release()

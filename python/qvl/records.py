"""Reading what qvlrec recorded.

``records(db, channels=None, start=None, end=None)`` returns the samples of a qvlrec
database in time order: a pandas DataFrame when pandas is installed, else a list of
``Record`` tuples. The database is opened read-only, so reading never disturbs a
recording in progress (the recorder writes in WAL mode; a reader sees whole batches).
"""

import datetime as _dt
import os
import sqlite3
from typing import TYPE_CHECKING, Any, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

if TYPE_CHECKING:
    from pandas import DataFrame

__all__ = ["Record", "records", "SCHEMA_VERSION"]

# The version of the recorder's schema this reader knows.
SCHEMA_VERSION = 1
_APPLICATION_ID = 0x51564C52  # "QVLR"

# A bound of the time range: a datetime (naive means UTC), an ISO 8601 text or seconds
# since 1970.
When = Union[_dt.date, str, float, None]


class Record(NamedTuple):
    time: _dt.datetime
    device: int
    channel: int
    number: str
    name: str
    unit: str
    value: Optional[float]
    text: Optional[str]
    alarm: Optional[str]
    outcome: int
    source: str
    good: Optional[_dt.datetime]
    stale: Optional[bool]


_FIELDS = Record._fields
Record.__doc__ = """One sample: ``time`` (UTC datetime), the channel (``device``,
``channel`` number 0-2999, full ``number`` as the device writes it, ``name``, ``unit``),
``value`` (float) or ``text`` when the value is not a number, ``alarm`` marks ("/High"),
and ``outcome``: 0 with ``source`` "device" for a good read; otherwise the device's code,
the router's (``source`` "router") or the recorder's own ("recorder"), and no value.
``good`` is when the channel was last read good (UTC datetime; None when it never was)
and ``stale`` whether the value was stale at ``time`` (its last good read longer ago than
the channel's bound); both None for rows written before the recorder kept them."""


def _millis(when: When, name: str) -> Optional[int]:
    """A bound as milliseconds since 1970: datetime (naive means UTC), ISO 8601 text, or
    seconds since 1970 as int or float."""
    if when is None:
        return None
    if isinstance(when, bool):
        raise TypeError(f"{name}: a datetime, an ISO 8601 text or seconds since 1970")
    if isinstance(when, (int, float)):
        return int(round(when * 1000))
    if isinstance(when, str):
        text = when.strip()
        if text.endswith(("Z", "z")):
            text = text[:-1] + "+00:00"
        try:
            when = _dt.datetime.fromisoformat(text)
        except ValueError:
            raise ValueError(f"{name}: {when!r} is not an ISO 8601 time") from None
    if isinstance(when, _dt.date) and not isinstance(when, _dt.datetime):
        when = _dt.datetime(when.year, when.month, when.day)
    if isinstance(when, _dt.datetime):
        if when.tzinfo is None:
            when = when.replace(tzinfo=_dt.timezone.utc)
        return int(round(when.timestamp() * 1000))
    raise TypeError(f"{name}: a datetime, an ISO 8601 text or seconds since 1970")


def _wanted(channels: Union[str, Iterable[Union[str, int]], None]) -> Optional[List[str]]:
    if channels is None:
        return None
    if isinstance(channels, str):
        channels = channels.split(",")
    items = [str(c).strip() for c in channels]
    return [c for c in items if c]


def _matches(series: Sequence[Any], wanted: str) -> bool:
    """A series row (id, device, channel, number, name, unit) against "Temp1", "30100",
    "3:Temp1" or "3:30100"; names without regard to case."""
    _, device, _, number, name, _ = series
    ref = wanted
    if ":" in wanted:
        dev, ref = wanted.split(":", 1)
        if dev.strip() != str(device):
            return False
    return bool((name and name.lower() == ref.lower()) or (number and number == ref))


def _connect(db: Union[str, "os.PathLike[str]", sqlite3.Connection]) -> Tuple[sqlite3.Connection, bool]:
    if isinstance(db, sqlite3.Connection):
        return db, False
    path = os.path.expanduser(os.fspath(db))
    uri = "file:" + path.replace("?", "%3f").replace("#", "%23") + "?mode=ro"
    try:
        return sqlite3.connect(uri, uri=True, timeout=5.0), True
    except sqlite3.OperationalError as e:
        raise FileNotFoundError(f"{path}: {e}") from None


def records(db: Union[str, "os.PathLike[str]", sqlite3.Connection],
            channels: Union[str, Iterable[Union[str, int]], None] = None, start: When = None,
            end: When = None) -> Union[List[Record], "DataFrame"]:
    """Samples of a qvlrec database, oldest first (ties in channel order).

    db: a path ("~" is expanded) or an open sqlite3.Connection (left open).
    channels: None for all, or names and full numbers ("Temp1", "30100", "3:Temp1"), as a
        list or one comma-separated text. A channel that is not in the database raises
        ValueError.
    start, end: bounds (both included) as datetime (naive means UTC), ISO 8601 text or
        seconds since 1970.
    Returns a pandas DataFrame (``time`` as UTC timestamps) when pandas is installed,
    else a list of Record.
    """
    conn, owned = _connect(db)
    try:
        app = conn.execute("PRAGMA application_id").fetchone()[0]
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if app != _APPLICATION_ID:
            raise ValueError(f"{db}: not a qvlrec recording")
        if version != SCHEMA_VERSION:
            raise ValueError(f"{db}: recording of schema version {version}; this reader knows "
                             f"{SCHEMA_VERSION}")
        series = conn.execute(
            "SELECT id, device, channel, number, name, unit FROM series ORDER BY id").fetchall()
        wanted = _wanted(channels)
        if wanted is not None:
            chosen = []
            for w in wanted:
                hits = [s for s in series if _matches(s, w)]
                if not hits:
                    raise ValueError(f"no channel {w} in the database")
                chosen += [s for s in hits if s not in chosen]
            series = chosen
        lo, hi = _millis(start, "start"), _millis(end, "end")
        rows = []
        if series:
            marks = ",".join("?" * len(series))
            # A file the recorder has not opened since it began keeping the marks has no
            # such columns.
            view = {c[1] for c in conn.execute("PRAGMA table_info(samples)")}
            kept = "good_ms, stale" if {"good_ms", "stale"} <= view else "NULL, NULL"
            sql = ("SELECT t_ms, device, channel, number, name, unit, value, text, alarm, outcome,"
                   " source, " + kept + " FROM samples WHERE series IN (" + marks + ")")
            args = [s[0] for s in series]
            if lo is not None:
                sql += " AND t_ms >= ?"
                args.append(lo)
            if hi is not None:
                sql += " AND t_ms <= ?"
                args.append(hi)
            sql += " ORDER BY t_ms, series"
            rows = conn.execute(sql, args).fetchall()
    finally:
        if owned:
            conn.close()
    try:
        import pandas
    except ImportError:
        pandas = None
    utc = _dt.timezone.utc

    def when(ms: Optional[int]) -> Optional[_dt.datetime]:
        return None if ms is None else _dt.datetime.fromtimestamp(ms / 1000, utc)

    rows = [(when(r[0]), *r[1:11], when(r[11]), None if r[12] is None else bool(r[12])) for r in rows]
    if pandas is None:
        return [Record(*r) for r in rows]
    frame = pandas.DataFrame(rows, columns=_FIELDS)
    for column in ("time", "good"):
        frame[column] = pandas.to_datetime(frame[column], utc=True)
    frame["stale"] = frame["stale"].astype(object)
    return frame

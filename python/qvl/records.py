"""Reading what qvlrec recorded.

``records(db, channels=None, start=None, end=None, site=None)`` returns the samples of a
qvlrec database in time order: a pandas DataFrame when pandas is installed, else a list
of ``Record`` tuples. ``db`` is an SQLite file, opened read-only so that reading never
disturbs a recording in progress (the recorder writes in WAL mode; a reader sees whole
batches), or the central history in PostgreSQL as a ``postgresql://`` URI, read through
psycopg2 or psycopg (imported only then; Debian's python3-psycopg2). The result has the
same shape either way.
"""

import datetime as _dt
import importlib
import os
import re
import sqlite3
from typing import Any, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import values
from .values import When

# A pandas DataFrame: pandas carries no type information in Debian.
DataFrame = Any

__all__ = ["Record", "records", "SCHEMA_VERSION"]

# The version of the recorder's schema this reader knows.
SCHEMA_VERSION = 1
_APPLICATION_ID = 0x51564C52  # "QVLR"

# A bound of the time range: a datetime (naive means UTC), an ISO 8601 text or seconds
# since 1970.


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


def _is_central(db: object) -> bool:
    return isinstance(db, str) and db.startswith(("postgresql://", "postgres://"))


def _masked(uri: str) -> str:
    """The URI with its password (user:PASSWORD@, password=...) replaced by ***."""
    uri = re.sub(r"^([a-z]+://[^:/?#@]*:)[^/?#]*@", r"\1***@", uri)
    return re.sub(r"([?&]password=)[^&#]*", r"\1***", uri)


def _choose(series: List[Any], channels: Union[str, Iterable[Union[str, int]], None]) -> List[Any]:
    """The series the caller asked for (all for None), in the order asked."""
    wanted = _wanted(channels)
    if wanted is None:
        return series
    chosen: List[Any] = []
    for w in wanted:
        hits = [s for s in series if _matches(s, w)]
        if not hits:
            raise ValueError(f"no channel {w} in the database")
        chosen += [s for s in hits if s not in chosen]
    return chosen


def _central_rows(uri: str, site: Optional[str], channels: Union[str, Iterable[Union[str, int]], None],
                  lo: Optional[int], hi: Optional[int]) -> List[Tuple[Any, ...]]:
    """Rows of the central history (t_ms, device, channel, number, name, unit, value,
    text, alarm, outcome, source, good_ms, stale), of one site or of every site."""
    driver: Any = None
    for name in ("psycopg2", "psycopg"):
        try:
            driver = importlib.import_module(name)
            break
        except ImportError:
            continue
    if driver is None:
        raise ImportError("reading the central history needs psycopg2 or psycopg (Debian: python3-psycopg2)")
    try:
        conn = driver.connect(uri)
    except driver.Error as e:
        raise ConnectionError(f"{_masked(uri)}: {str(e).strip()}") from None
    try:
        cur = conn.cursor()
        cur.execute("SELECT to_regclass('recorder_schema') IS NOT NULL")
        if not cur.fetchone()[0]:
            raise ValueError(f"{_masked(uri)}: not a qvlrec recording")
        cur.execute("SELECT max(version) FROM recorder_schema")
        version = cur.fetchone()[0]
        if version != SCHEMA_VERSION:
            raise ValueError(f"{_masked(uri)}: recording of schema version {version}; this reader knows "
                             f"{SCHEMA_VERSION}")
        cur.execute("SELECT id, device, channel, number, name, unit FROM series"
                    " WHERE %s::text IS NULL OR site = %s ORDER BY id", (site, site))
        series = _choose([tuple(r) for r in cur.fetchall()], channels)
        if not series:
            return []
        sql = ("SELECT t_ms, device, channel, number, name, unit, value, text, alarm, outcome,"
               " source, good_ms, stale FROM samples WHERE series = ANY(%s)")
        args: List[Any] = [[s[0] for s in series]]
        if lo is not None:
            sql += " AND t_ms >= %s"
            args.append(lo)
        if hi is not None:
            sql += " AND t_ms <= %s"
            args.append(hi)
        cur.execute(sql + " ORDER BY t_ms, series", args)
        return [tuple(r) for r in cur.fetchall()]
    finally:
        conn.close()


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
            end: When = None, site: Optional[str] = None) -> Union[List[Record], DataFrame]:
    """Samples of a qvlrec database, oldest first (ties in channel order).

    db: a path ("~" is expanded), an open sqlite3.Connection (left open), or the central
        history in PostgreSQL as a URI ("postgresql://rec@db.plant/history"; keep the
        password in ~/.pgpass, not in the URI). A server that cannot be reached raises
        ConnectionError; without psycopg2 or psycopg, a URI raises ImportError.
    site: with a URI, the channels of that site only (default: of every site).
    channels: None for all, or names and full numbers ("Temp1", "30100", "3:Temp1"), as a
        list or one comma-separated text. A channel that is not in the database raises
        ValueError.
    start, end: bounds (both included) as datetime (naive means UTC), ISO 8601 text or
        seconds since 1970.
    Returns a pandas DataFrame (``time`` as UTC timestamps) when pandas is installed,
    else a list of Record.
    """
    lo, hi = values.millis(start, "start"), values.millis(end, "end")
    if isinstance(db, str) and _is_central(db):
        return _shaped(_central_rows(db, site, channels, lo, hi))
    if site is not None:
        raise ValueError("site: for the central history (a postgresql:// URI) only")
    conn, owned = _connect(db)
    try:
        app = conn.execute("PRAGMA application_id").fetchone()[0]
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if app != _APPLICATION_ID:
            raise ValueError(f"{db}: not a qvlrec recording")
        if version != SCHEMA_VERSION:
            raise ValueError(f"{db}: recording of schema version {version}; this reader knows "
                             f"{SCHEMA_VERSION}")
        series = _choose(conn.execute(
            "SELECT id, device, channel, number, name, unit FROM series ORDER BY id").fetchall(), channels)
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
    return _shaped(rows)


def _shaped(rows: List[Any]) -> Union[List[Record], DataFrame]:
    """Rows as Records, or as a DataFrame when pandas is installed."""
    pandas: Any
    try:
        pandas = importlib.import_module("pandas")  # not needed for type checks, which know no pandas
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

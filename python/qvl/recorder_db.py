"""Where the recorder's database is, and opening it for the alarm and audit tables.

The database belongs to the recorder (qvlrec, or qvlweb, which records too): its file
and schema are theirs, so nothing here makes one. The alarm book and the audit trail
keep their tables beside the recordings, and every client that opens the same file
sees one state per alarm.

Found as the services find it: [Recorder] Database= of QVL.INI (relative to the
directory of QVL.INI), else $XDG_STATE_HOME/qvl/records.db, else
~/.local/state/qvl/records.db. QVL.INI is $QVL_INI, else the file the router names
when asked, else $XDG_CONFIG_HOME/qvl/QVL.INI (~/.config/qvl/QVL.INI).
"""

from __future__ import annotations

import os
import socket
import sqlite3
import struct
from typing import Optional

from . import wire
from .errors import AlarmStoreError

__all__ = ["qvl_ini_path", "recorder_database", "open_for_alarms"]

_APPLICATION_ID = 0x51564C52  # "QVLR", the recorder's files
_UCRED = struct.Struct("iII")
_ASK_SECONDS = 1.0
# What the message of a missing database says makes one.
MAKERS = "qvlrec or qvlweb makes it when it starts recording"


def _default_ini() -> str:
    config = os.environ.get("XDG_CONFIG_HOME")
    if config:
        return os.path.join(config, "qvl", "QVL.INI")
    return os.path.join(os.environ.get("HOME") or "/", ".config", "qvl", "QVL.INI")


def _ask_router(path: str) -> Optional[str]:
    """The QVL.INI the router at path reads, or None when none answers in a second (or
    the process listening runs as another user than ours and root)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        sock.settimeout(_ASK_SECONDS)
        sock.connect(path)
        _, uid, _ = _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))
        if uid not in (os.geteuid(), 0):
            return None
        sock.sendall(wire.encode(wire.Frame(wire.INI_PATH_REQUEST)))
        buffer = bytearray()
        while True:
            frame = wire.decode(buffer)
            if frame is not None:
                break
            chunk = sock.recv(65536)
            if not chunk:
                return None
            buffer += chunk
        if frame.type != wire.INI_PATH or not frame.text:
            return None
        return os.fsdecode(bytes(frame.text))
    except (OSError, wire.MalformedFrame):
        return None
    finally:
        sock.close()


def qvl_ini_path(router: Optional[str] = None) -> str:
    """QVL.INI as the C library finds it: $QVL_INI, else what the router at router (None:
    the default socket) names, else the per-user default."""
    env = os.environ.get("QVL_INI")
    if env:
        return env
    asked = _ask_router(router or wire.default_socket_path())
    return asked or _default_ini()


def _ini_value(path: str, section: str, key: str) -> Optional[str]:
    """A key of an INI file as the suite reads one: names without regard to case, the
    first match wins, blanks around the value and a pair of double quotes removed, lines
    starting with ";" ignored. None when the file, section or key is absent."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    current = None
    for raw in data.splitlines():
        line = os.fsdecode(raw).strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("["):
            current = line[1:line.index("]")].strip().lower() if "]" in line else None
            continue
        if current != section.lower() or "=" not in line:
            continue
        name, value = line.split("=", 1)
        if name.strip().lower() != key.lower():
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        return value
    return None


def recorder_database(ini: Optional[str] = None, router: Optional[str] = None) -> str:
    """The path of the recorder's database: [Recorder] Database= of QVL.INI (ini, else
    found as qvl_ini_path(router) finds it), else the default under $XDG_STATE_HOME."""
    ini = ini or qvl_ini_path(router)
    named = _ini_value(ini, "Recorder", "Database")
    if named:
        if not os.path.isabs(named) and os.sep in ini:
            named = os.path.join(os.path.dirname(ini), named)
        return named
    state = os.environ.get("XDG_STATE_HOME")
    if state and state.startswith("/"):
        return os.path.join(state, "qvl", "records.db")
    return os.path.join(os.environ.get("HOME") or ".", ".local", "state", "qvl", "records.db")


# The longest shelving a site may set, as qvlweb takes it: a week.
MOST_SHELVE_MINUTES = 366 * 24 * 60


def max_shelve_minutes(ini: str, default: float) -> float:
    """[Alarms] MaxShelveMinutes of QVL.INI at ini, the longest shelving the services
    allow: default when absent or not a number above 0 and at most a year."""
    text = _ini_value(ini, "Alarms", "MaxShelveMinutes")
    try:
        minutes = float(text) if text else default
    except ValueError:
        return default
    return minutes if 0 < minutes <= MOST_SHELVE_MINUTES else default


def open_for_alarms(path: str, schema: str) -> sqlite3.Connection:
    """The recorder's database at path, opened for reading and writing with the tables of
    schema made when absent. Raises AlarmStoreError naming the path when the file does
    not exist (the recorder makes it), is another application's, or cannot be opened."""
    path = os.path.expanduser(path)
    if not os.path.isfile(path):
        raise AlarmStoreError(path, f"no recorder database; {MAKERS}")
    uri = "file:" + path.replace("?", "%3f").replace("#", "%23") + "?mode=rw"
    try:
        db = sqlite3.connect(uri, uri=True, timeout=5.0, isolation_level=None, check_same_thread=False)
    except sqlite3.Error as e:
        raise AlarmStoreError(path, str(e)) from None
    try:
        application = db.execute("PRAGMA application_id").fetchone()[0]
        if application not in (0, _APPLICATION_ID):
            raise AlarmStoreError(path, "not a recorder database (another application's file)")
        db.execute("BEGIN IMMEDIATE")
        try:
            for statement in schema.split(";"):
                if statement.strip():
                    db.execute(statement)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
    except sqlite3.Error as e:
        db.close()
        raise AlarmStoreError(path, str(e)) from None
    except BaseException:
        db.close()
        raise
    return db

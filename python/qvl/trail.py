"""The alarm book and the audit log of one connection, opened at their first use, and
who acts through it."""

from __future__ import annotations

import getpass
import os
import threading
from typing import Optional

from . import recorder_db
from .alarms import MAX_SHELVE_MINUTES, AlarmBook
from .audit import AuditLog

__all__ = ["Trail", "login_name"]


def login_name() -> str:
    """The login name, as getpass finds it; the user id when it has none."""
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return str(os.getuid())


class Trail:
    """What a connection keeps of the recorder's database: its path (found once, at first
    need), and the book and the log, each opened once the file exists."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._path: Optional[str] = None
        self._max_shelve = float(MAX_SHELVE_MINUTES)
        self._book: Optional[AlarmBook] = None
        self._log: Optional[AuditLog] = None

    def path(self, database: Optional[str], router: Optional[str]) -> str:
        """The database: database when given, else the recorder's as QVL.INI names it.
        QVL.INI also gives the longest shelving ([Alarms] MaxShelveMinutes)."""
        with self._lock:
            if self._path is None:
                ini = recorder_db.qvl_ini_path(router)
                self._max_shelve = recorder_db.max_shelve_minutes(ini, MAX_SHELVE_MINUTES)
                self._path = os.path.expanduser(database) if database else recorder_db.recorder_database(ini)
            return self._path

    def book(self, database: Optional[str], router: Optional[str]) -> AlarmBook:
        """The alarm book; AlarmStoreError while the database does not exist."""
        path = self.path(database, router)
        with self._lock:
            if self._book is None:
                self._book = AlarmBook(path, max_shelve_minutes=self._max_shelve)
            return self._book

    def log(self, database: Optional[str], router: Optional[str]) -> AuditLog:
        """The audit log; AlarmStoreError while the database does not exist."""
        path = self.path(database, router)
        with self._lock:
            if self._log is None:
                self._log = AuditLog(path)
            return self._log

    def close(self) -> None:
        with self._lock:
            for kept in (self._book, self._log):
                if kept is not None:
                    kept.close()
            self._book = self._log = None

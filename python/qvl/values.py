"""Channel values as the client hands them out. Each one carries the wall-clock time it
was last read good (the reply that brought it had outcome 0) and whether it is stale:
older than the bound the connection gives its values. A Number is a float and a Text a
str, so a value is used as before; the attributes say how old it is.

A read that fails hands out no value: it raises CommandError with the device's code
(114 when the channel has no current value, for instance while its instrument does not
answer), and nothing kept from before is refreshed by it.
"""

import datetime as _dt
import time
from typing import Any, Optional, Tuple, Union

__all__ = ["Reading", "Number", "Text", "Value", "DEFAULT_STALE_SECONDS", "now_ms", "stamped", "When", "millis"]

# The bound of a value when the connection names none: the floor the services use.
DEFAULT_STALE_SECONDS = 10.0


# A bound of a time window as callers give it: a datetime or a date (naive means UTC), an
# ISO 8601 text, seconds since 1970, or None for no bound.
When = Union[_dt.date, str, int, float, None]


def millis(when: When, name: str) -> Optional[int]:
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


def now_ms() -> int:
    """Wall-clock milliseconds since the epoch, as the services stamp their values."""
    return time.time_ns() // 1_000_000


class Reading:
    """What every value carries: good_time, the ms since the epoch when it was read good;
    stale_after, its bound in seconds; stale, whether it is older than that now."""

    good_time: int
    stale_after: float

    @property
    def stale(self) -> bool:
        """Whether the value is older than its bound now, on the clock."""
        return now_ms() - self.good_time > self.stale_after * 1000.0

    def _stamp(self, good_time: int, stale_after: float) -> None:
        self.good_time = int(good_time)
        self.stale_after = float(stale_after)


class Number(Reading, float):
    """A numeric value read good."""

    def __new__(cls, value: float, good_time: int, stale_after: float = DEFAULT_STALE_SECONDS) -> "Number":
        number = float.__new__(cls, value)
        number._stamp(good_time, stale_after)
        return number

    def __repr__(self) -> str:
        return float.__repr__(self)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Number, (float(self), self.good_time, self.stale_after))


class Text(Reading, str):
    """A value read good that is not a number ("idle")."""

    def __new__(cls, value: str, good_time: int, stale_after: float = DEFAULT_STALE_SECONDS) -> "Text":
        text = str.__new__(cls, value)
        text._stamp(good_time, stale_after)
        return text

    def __repr__(self) -> str:
        return str.__repr__(self)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Text, (str(self), self.good_time, self.stale_after))


# What a read hands out.
Value = Union[Number, Text]


def stamped(value: Union[float, str], good_time: int, stale_after: float) -> Value:
    """A value as replies.value() took it from a reply, stamped as read good at good_time."""
    if isinstance(value, float):
        return Number(value, good_time, stale_after)
    return Text(value, good_time, stale_after)

"""The registry of codes: every code a QVL user can meet, with a short text.

The rows live in codes.tsv beside this file (the C++ build reads the same file).
Families: outcome (what a command on a device records), route (the router),
setup (the setup library), comm (serial ports), parse (the reply parser),
gpib (GPIB status), engine (the serial engine inside a device), client (what a
client of the router meets on its own side).
"""

import os
import re
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

__all__ = ["FAMILIES", "text", "text_or_unknown", "name", "families_of", "entries", "outcome", "route", "setup",
           "comm", "parse", "gpib", "engine", "client"]

# The families of codes, in the registry's order.
FAMILIES = ("outcome", "route", "setup", "comm", "parse", "gpib", "engine", "client")

_ROW = re.compile(r"^([a-z]+)\t(-?[0-9]+)\t([A-Za-z][A-Za-z0-9]*)\t([^\t\"\\;]+)$")


def _load(path: Optional[str] = None) -> Dict[str, Dict[int, Tuple[str, str]]]:
    table: Dict[str, Dict[int, Tuple[str, str]]] = {f: {} for f in FAMILIES}
    names: Dict[str, Dict[str, int]] = {f: {} for f in FAMILIES}
    path = path or os.path.join(os.path.dirname(os.path.abspath(__file__)), "codes.tsv")
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            m = _ROW.match(line)
            if not m or m.group(1) not in table:
                raise ValueError("%s:%d: malformed row" % (path, number))
            family, code, name, text = m.group(1), int(m.group(2)), m.group(3), m.group(4)
            if code in table[family] or name in names[family]:
                raise ValueError("%s:%d: %s %s given twice" % (path, number, family, code))
            table[family][code] = (name, text)
            names[family][name] = code
    return table


_TABLE = _load()


def _upper_snake(name: str) -> str:
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name).upper()


class _Family:
    """The named codes of one family as attributes: codes.outcome.BUSY == 114."""

    def __init__(self, family: str) -> None:
        self.family = family
        for code, (name, _) in _TABLE[family].items():
            setattr(self, _upper_snake(name), code)

    if TYPE_CHECKING:
        # The attributes come from the table: each is a code.
        def __getattr__(self, name: str) -> int: ...


# The named codes of each family: outcome.BUSY, route.UNREACHABLE ...
outcome = _Family("outcome")
route = _Family("route")
setup = _Family("setup")
comm = _Family("comm")
parse = _Family("parse")
gpib = _Family("gpib")
engine = _Family("engine")
client = _Family("client")


def text(code: int, family: str = "outcome") -> Optional[str]:
    """The text of code in family, or None when the family has no such code."""
    if family not in _TABLE:
        raise ValueError("unknown family %r (one of %s)" % (family, ", ".join(FAMILIES)))
    entry = _TABLE[family].get(int(code))
    return entry[1] if entry else None


def text_or_unknown(code: int, family: str = "outcome") -> str:
    """The text of code in family, or "unknown code"."""
    t = text(code, family)
    return t if t is not None else "unknown code"


def name(code: int, family: str = "outcome") -> Optional[str]:
    """The name of code in family (Busy for outcome 114), or None when it has none."""
    entry = _TABLE[family].get(int(code))
    return entry[0] if entry else None


def families_of(code: int) -> List[str]:
    """The families that know code, in registry order."""
    return [f for f in FAMILIES if int(code) in _TABLE[f]]


def entries(family: str) -> List[Tuple[int, str, str]]:
    """(code, name, text) for every code of family, in ascending order of code."""
    return [(c, n, t) for c, (n, t) in sorted(_TABLE[family].items())]

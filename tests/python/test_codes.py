"""The registry: one table read by the Python package and by every library's text call."""

import ctypes
import os

import pytest

import lab
import qvl
from qvl import codes


def library(name):
    lib = ctypes.CDLL(os.path.join(lab.BUILD, "lib", name))
    return lib


# Each library's call and the families it answers for, first match first.
CALLS = [
    ("libqvlroute.so", "QVLRouteText", ctypes.c_int16, ["route"]),
    ("libqvlroute.so", "QVLOutcomeText", ctypes.c_int16, ["outcome"]),
    ("libqvslib.so", "QVSErrorText", ctypes.c_int16, ["setup", "route", "outcome"]),
    ("libqvlcomm.so", "CommErrorText", ctypes.c_int32, ["comm", "parse"]),
    ("libieeelink.so", "GPIBStatusText", ctypes.c_int16, ["gpib"]),
]


@pytest.mark.parametrize("lib_name,call,argtype,families", CALLS, ids=[c[1] for c in CALLS])
def test_every_library_gives_the_registry_text_for_every_code(lib_name, call, argtype, families):
    fn = getattr(library(lib_name), call)
    fn.restype = ctypes.c_char_p
    fn.argtypes = [argtype]
    seen = set()
    for family in families:
        for code, _, text in codes.entries(family):
            if code in seen:
                continue  # an earlier family of the call has this code
            seen.add(code)
            assert fn(code).decode() == text, (call, family, code)
    # Codes no family of the call has.
    for unknown in (12345, -7, 32767):
        if unknown not in seen:
            assert fn(unknown) == b"unknown code", (call, unknown)


def test_families_keep_their_own_texts_for_shared_numbers():
    # 4 is a router code, a GPIB status and a client code; 0 reads "success" for ports, "a value" for the parser.
    assert qvl.explain(4, "route") == "the device program could not be started or did not register"
    assert qvl.explain(4, "gpib") == "a byte could not be sent: no listener"
    assert qvl.explain(4) is None
    assert qvl.explain(4, "client") == "a word holds a separator, a blank or a control byte"
    assert codes.families_of(4) == ["route", "gpib", "client"]
    comm = library("libqvlcomm.so").CommErrorText
    comm.restype = ctypes.c_char_p
    assert comm(0) == b"success" and comm(32002) == codes.text(32002, "parse").encode()


@pytest.mark.parametrize("family,name,code", [
    ("outcome", "BUSY", 114), ("outcome", "NOT_A_NUMBER", 9910), ("outcome", "DEFINE_NO_D", 205),
    ("route", "DEVICE_LOST", 5), ("route", "NOT_READY", 17), ("setup", "NO_MONITOR_ROOM", 76),
    ("comm", "CANNOT_OPEN", -1), ("parse", "BAD_TEMPLATE", 32001), ("gpib", "CARD_ABSENT", 255),
    ("engine", "NOT_NOW", 1105), ("client", "REPLY_SHAPE", 3), ("client", "RUN_TOGETHER", 5),
])
def test_named_constants(family, name, code):
    assert getattr(getattr(codes, family), name) == code


def test_every_interpreter_outcome_a_command_records_has_a_text():
    # The documented outcomes of the commands, the internal codes aside.
    documented = ([0, 100, 103, 104, 105, 106, 111, 113, 114, 117] + list(range(200, 211)) + [212, 213, 214, 215]
                  + list(range(216, 224)) + list(range(225, 230)) + list(range(300, 307)) + list(range(310, 316))
                  + list(range(320, 325)) + list(range(330, 334)) + list(range(340, 347))
                  + [350, 351, 352, 353, 354, 355, 357, 358, 371, 380, 381, 382] + list(range(400, 406))
                  + list(range(410, 415)) + [420, 421, 422, 423, 425, 430, 431, 440, 441, 442])
    missing = [c for c in documented if qvl.explain(c) is None]
    assert missing == []


@pytest.mark.parametrize("bad", [
    "outcome\t7\tSeven\ta \"quoted\" text\n", "outcome\t8\tEight\ta text; and more\n",
    "outcome\t100\tAgain\tduplicate code\n", "outcome\t9\tBusy\tduplicate name\n",
    "nosuch\t1\tOne\tunknown family\n", "outcome\tx\tBad\tnot a number\n", "outcome\t5\tFive\n",
])
def test_a_malformed_registry_row_is_refused(tmp_path, bad):
    good = open(os.path.join(os.path.dirname(codes.__file__), "codes.tsv")).read()
    path = tmp_path / "codes.tsv"
    path.write_text(good + bad)
    with pytest.raises(ValueError):
        codes._load(str(path))

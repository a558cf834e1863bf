"""The table of reply shapes (tests/client/reply_shapes.json), which the C++ client layer
is held to as well: every reply a device gives, under echo on and off and under any
separator, reads in the Python client as the table says."""

import json
import os

import pytest

from qvl import replies

_TABLE = os.path.join(os.environ.get("QVL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", ".."),
                      "tests", "client", "reply_shapes.json")
_READS = ("READ", "AREAD")


def _cases():
    with open(_TABLE, encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    assert cases, "the table of reply shapes holds no case"
    return cases


def _from_hex(hex_):
    """The bytes a hex field of the table names, zero bytes dropped ("00" is empty)."""
    return bytes(b for b in bytes.fromhex(hex_) if b).decode("latin-1")


def _mark(m):
    return ("/" if m.high else "\\") + m.monitor


def _check_values(expected, got):
    assert len(got) == len(expected)
    for i, (e, v) in enumerate(zip(expected, got)):
        assert v.text == e["text"], i
        assert v.number == e.get("number"), i
        assert [_mark(m) for m in v.alarms] == e.get("alarms", []), i
        assert v.channel == e.get("channel", ""), i


# Each keyword's reader, and what its value reads as in the table's terms.
def _show(v):
    return {"channel": v.channel, "attributes": v.attributes}


def _describe(v):
    return {"channel": v.channel, "readable": v.readable, "writable": v.writable, "words": v.words}


def _list(v):
    return {"names": v.names, "leadingLis": v.leading_lis}


def _alarms(v):
    return {"entries": v.entries, "echoDropped": v.echo_dropped}


def _modules(v):
    return {"modules": [{"slot": m.slot, "type": m.type, "channels": m.channels} for m in v]}


def _dconfig(v):
    return {"separator": v.separator, "commandSeparators": v.command_separators, "prefix": v.prefix}


def _reader(keyword, argument):
    """(reader(reply, form), what its value reads as, the expected fields given in hex)."""
    if keyword == "SHOW":
        return replies.show_reply, _show, ()
    if keyword == "DESCRIBE":
        return replies.describe_reply, _describe, ()
    if keyword == "LIST":
        return replies.list_reply, _list, ()
    if keyword == "ALARMS":
        return (lambda reply, form: replies.alarms_reply(reply, argument[0], form)), _alarms, ()
    if keyword == "DHW":
        return replies.modules_reply, _modules, ()
    if keyword.upper() in ("REP", "REPORT"):
        return replies.report_reply, (lambda v: {"outcome": v}), ()
    if keyword == "DCONFIG" and not argument:
        return (lambda reply, form: replies.dconfig_reply(reply)), _dconfig, ("separator", "commandSeparators")
    if keyword == "DCONFIG":
        return (lambda reply, form: replies.config_reply(reply, argument)), (lambda v: {"bytes": v}), ("bytes",)
    pytest.fail("no reader for %s" % keyword)


@pytest.mark.parametrize("case", _cases(), ids=lambda c: c["name"])
def test_every_reply_of_the_table_reads_as_it_says(case):
    keyword, _, argument = case["command"].partition(" ")
    form = replies.Form(_from_hex(case["learnt"]["separator"]), " ,", case["learnt"]["prefix"])
    reply, expect = case["reply"], case["expect"]
    outcome = case["outcome"]

    judged = replies.judge_outcome(reply, None if outcome < 0 else outcome, keyword)
    assert judged == expect.get("judged", 0)
    fit = expect.get("fit", replies.FITS)
    if keyword in _READS:
        got = replies.read_reply(reply, judged, form, keyword == "AREAD", "-" not in argument)
        assert got.fit == fit
        if got.fit != replies.NOT_SHAPE and "values" in expect:
            _check_values(expect["values"], got.value.values)
            assert got.value.failure == expect.get("failure", 0)
        return
    if "failure" in expect:
        assert judged == expect["failure"]
        return
    reader, reads_as, hex_fields = _reader(keyword, argument)
    got = reader(reply, form)
    assert got.fit == fit
    if fit != replies.NOT_SHAPE:
        wanted = {k: (_from_hex(v) if k in hex_fields else v) for k, v in expect.items() if k != "fit"}
        assert reads_as(got.value) == wanted

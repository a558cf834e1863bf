"""A device through the router: reads, writes, ranges, separators, attributes and the
exceptions that carry the device's codes. Device 4 of the test lab: Mute (never
answers, 114), the meter M0..M6 (1.5 -2.25 3e-3 4 {count} 0.5 idle) and Set, and
monitor channels 40200 on."""

import time

import pytest

import qvl
import qvl.values
from lab import local_module

ANY = object()  # the meter's count changes with every read
METER = [1.5, -2.25, 0.003, 4.0, ANY, 0.5, "idle"]


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "waited %d s in vain" % seconds
        time.sleep(0.02)


def same(values, expected):
    return len(values) == len(expected) and all(e is ANY and isinstance(v, float) or v == e
                                                for v, e in zip(values, expected))


@pytest.fixture
def conn(lab):
    with qvl.connect(lab.socket) as c:
        yield c
        # What a test changed on the device goes back to the defaults.
        c.device(lab.TEST_DEVICE).command("CCONFIG RP=20")
        c.device(lab.TEST_DEVICE).command("COPTIONS E=0 A=0")


@pytest.fixture
def dev(conn, lab):
    return conn.device(lab.TEST_DEVICE)


def test_reads_give_floats_for_numbers_and_texts_otherwise(dev):
    assert dev.read("M0") == 1.5
    assert dev.read(40102) == 0.003
    assert dev.read("m6") == "idle"  # names ignore case
    assert same(dev.read("40100-40106"), METER)
    assert same(dev.read((40100, 40106)), METER)
    assert dev.read("40105-40106") == [0.5, "idle"]


@pytest.mark.parametrize("rp,echo", [("2C", 0), ("3B3B", 0), ("2C", 1), ("20", 1), ("09", 0)])
def test_ranges_after_the_separators_change(dev, rp, echo):
    dev.command("COPTIONS E=%d" % echo)
    assert dev.command("CCONFIG RP=%s" % rp).outcome == 0
    sep = bytes.fromhex(rp).decode()
    raw = dev.command("READ 40100-40106").text
    assert (sep in raw) and (raw.startswith("REA") == bool(echo))  # the reply really is in that form
    assert same(dev.read("40100-40106"), METER)
    assert dev.read("M0") == 1.5
    assert dev.show("M6")["N"] == "M6"
    assert set(dev.channels()) == {"M0", "M1", "M2", "M3", "M4", "M5", "M6", "Mute", "Set"}


def test_a_separator_changed_elsewhere_is_learnt_again_on_request(lab, dev):
    assert dev.read("M0") == 1.5  # the separators are learnt now
    with qvl.connect(lab.socket) as other:
        other.device(lab.TEST_DEVICE).command("CCONFIG RP=2C")
    dev.forget_separators()
    assert same(dev.read("40100-40106"), METER)


@pytest.mark.parametrize("options,rp", [("E=1", "2C"), ("E=0", "2C"), ("E=1", "3B3B"), ("E=1", "20")])
def test_a_form_changed_elsewhere_is_learnt_again_from_the_reply(lab, dev, options, rp):
    # Another client turns echo on and changes the reply-part separator: a reply that is
    # not of its command's form under what this device object learnt (or would fit another
    # separator too) makes it learn the form again, and nothing is misread meanwhile.
    assert dev.read("M0") == 1.5 and dev.show("M6")["N"] == "M6"  # the form is learnt now
    with qvl.connect(lab.socket) as other:
        other.device(lab.TEST_DEVICE).check("COPTIONS " + options)
        other.device(lab.TEST_DEVICE).check("CCONFIG RP=" + rp)
    assert dev.read("M0") == 1.5
    assert dev.show("M6") == {"channel": "40106", "N": "M6", "E": "1", "M": "A", "O": 0.0, "S": 1.0, "U": ""}
    assert same(dev.read("40100-40106"), METER)
    assert set(dev.channels()) == {"M0", "M1", "M2", "M3", "M4", "M5", "M6", "Mute", "Set"}
    assert dev.separators()[1] == bytes.fromhex(rp).decode()


def test_write_then_read(dev):
    dev.write("Set", 12.5)
    assert dev.read("Set") == 12.5


def test_define_and_show(dev):
    dev.define("M0", U="V")
    assert dev.show("M0") == {"channel": "40100", "N": "M0", "E": "1", "M": "A", "O": 0.0, "S": 1.0, "U": "V"}
    assert dev.show("M0", "U", "n") == {"channel": "40100", "N": "M0", "U": "V"}
    dev.define("M0", U=None)
    assert dev.show("M0")["U"] == ""
    dev.define(40101, N="Amps")
    try:
        assert dev.show("Amps")["channel"] == "40101"
        assert "Amps" in dev.channels() and "M1" not in dev.channels()
    finally:
        dev.define(40101, N="M1")


def test_channels_lists_every_named_ordinary_channel(dev):
    found = dev.channels()
    assert sorted(found) == ["M0", "M1", "M2", "M3", "M4", "M5", "M6", "Mute", "Set"]
    assert found["Mute"]["channel"] == "40000" and found["Set"]["channel"] == "40107"


@pytest.mark.parametrize("echo", [0, 1])
def test_a_channel_named_like_the_echo_word_is_listed_once(dev, echo):
    # "LIS" first in the list is the echo word or, with echo off, this channel.
    dev.define(40100, N="LIS")
    try:
        dev.check("COPTIONS E=%d" % echo)
        assert dev.command("LIST C").text.startswith("LIS ")
        found = dev.channels()
        assert list(found).count("LIS") == 1 and found["LIS"]["channel"] == "40100"
        assert sorted(found) == ["LIS", "M1", "M2", "M3", "M4", "M5", "M6", "Mute", "Set"]
    finally:
        dev.define(40100, N="M0")


# Device 5: 100 named channels in slot 0 (more than a LIST reply carries), a module with
# a named and an unnamed channel in slot 1, monitor modules in slots 2, 15 and 29.
CROWDED = 5
CROWDED_NAMES = ["Ch%03d" % i for i in range(100)] + ["few_b", "Few_A"]


@pytest.fixture(scope="module")
def crowded_lab(lab):
    lab.add_device(CROWDED, [("Many", local_module(CROWDED_NAMES[:100])), ("Few", local_module(["few_b", None, "Few_A"]))])
    with qvl.connect(lab.socket) as c:
        dev = c.device(CROWDED)
        for slot in (2, 15, 29):
            dev.check("CHW %d Monitor" % slot)
        dev.define("51500", N="Watch")  # a named monitor channel: not an ordinary one
    return lab


@pytest.mark.parametrize("options,rp", [("E=0 A=0", "20"), ("E=1 A=0", "2C"), ("E=0 A=1", "3B")])
def test_channels_reads_a_list_longer_than_a_reply(crowded_lab, options, rp):
    with qvl.connect(crowded_lab.socket) as c:
        dev = c.device(CROWDED)
        dev.check("COPTIONS " + options)
        dev.command("CCONFIG RP=" + rp)
        try:
            assert dev.command("LIST C").outcome == qvl.codes.outcome.REPLY_TOO_LONG  # too long for one reply
            found = dev.channels()
            assert list(found) == sorted(CROWDED_NAMES, key=str.lower)  # in the device's order of names
            assert found["Ch042"] == dev.show("Ch042") and found["Ch042"]["channel"] == "50042"
            assert found["Few_A"]["channel"] == "50102" and found["few_b"]["channel"] == "50100"
        finally:
            dev.command("CCONFIG RP=20")
            dev.command("COPTIONS E=0 A=0")


def test_values_carry_the_time_they_were_read_good(lab):
    with qvl.connect(lab.socket, stale=3600) as conn:
        dev = conn.device(lab.TEST_DEVICE)
        before = qvl.values.now_ms()
        one, pair = dev.read("M0"), dev.read("40105-40106")
        after = qvl.values.now_ms()
        assert (one, pair) == (1.5, [0.5, "idle"])
        assert isinstance(one, qvl.Number) and isinstance(pair[1], qvl.Text)
        for value in [one] + pair:
            assert isinstance(value, qvl.Reading) and before <= value.good_time <= after
            assert value.stale_after == 3600 and not value.stale
        with pytest.raises(qvl.CommandError):
            dev.read("Mute")  # no current value: no value is handed out
    with qvl.connect(lab.socket, stale=0.05) as conn:
        value = conn.device(lab.TEST_DEVICE).read("M6")
        good = value.good_time
        wait_for(lambda: value.stale)  # it turns stale on the clock, without another read
        assert (value, value.good_time) == ("idle", good)


@pytest.mark.parametrize("call,code,reply", [
    (lambda d: d.read("NOSUCH"), 311, "READ failed"),
    (lambda d: d.read(40199), 310, "READ failed"),
    (lambda d: d.read("Mute"), 114, "READ failed"),              # busy: no current value
    (lambda d: d.read("40000-40106"), 114, "READ failed"),       # the range stops at Mute
    (lambda d: d.write("Set", ""), 324, " "),
    (lambda d: d.define("M0", R=5), 218, " "),
    (lambda d: d.show("40100-40105"), 301, "SHOW failed"),
    (lambda d: d.check("FOO"), 100, "Unrecognised command FOO"),
    (lambda d: d.check("LIST Q"), 304, "LIST failed"),
])
def test_failures_raise_command_errors_with_the_device_codes(dev, call, code, reply):
    with pytest.raises(qvl.CommandError) as e:
        call(dev)
    assert (e.value.code, e.value.reply) == (code, reply)
    assert e.value.text == qvl.explain(code)
    assert e.value.command.split()[0] in ("READ", "WRITE", "DEFINE", "SHOW", "FOO", "LIST")


def test_command_never_raises_for_an_outcome(dev):
    reply = dev.command("READ Mute")
    assert (reply.text, reply.outcome, reply.ok) == ("READ failed", 114, False)
    assert dev.command("REPORT").outcome == 0


def test_error_replies_of_option_a_keep_their_codes_and_options_stay(dev):
    dev.command("COPTIONS E=1 A=1")
    with pytest.raises(qvl.CommandError) as e:
        dev.read("NOSUCH")
    assert (e.value.code, e.value.reply) == (311, "ERROR 311")
    assert same(dev.read("40100-40106"), METER)
    dev.define("M0", U="V")
    dev.define("M0", U=None)
    dev.channels()
    assert dev.command("DOPTIONS").text == "DOP E=1 A=1 D=0"


@pytest.mark.parametrize("call", [
    lambda d: d.read("M0 M1"), lambda d: d.read("M0,E=0"), lambda d: d.write("Set", "1 2"),
    lambda d: d.define("M0", U="a,b"), lambda d: d.define("M0", Units="V"), lambda d: d.show("M0", "U=1 E"),
])
def test_words_that_would_change_the_command_are_refused_before_sending(dev, call):
    before = dev.command("ERRORS").text
    with pytest.raises(ValueError):
        call(dev)
    assert dev.command("ERRORS").text == before  # nothing reached the device


def test_router_codes_raise_router_errors(conn):
    with pytest.raises(qvl.RouterError) as e:
        conn.device(9).read("M0")  # its program does not exist
    assert e.value.code == qvl.codes.route.DEVICE_START
    assert not isinstance(e.value, qvl.CommandError)

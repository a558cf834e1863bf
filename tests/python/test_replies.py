"""Taking replies apart as the device assembles them, and building command words."""

import pytest

from qvl import replies


def read(reply, sep, is_range, prefix, marks=False):
    """(fit, value texts or numbers) of a READ reply that carried outcome 0."""
    fit, got = replies.read_reply(reply, 0, replies.Form(sep, " ,", prefix), marks, not is_range)
    return fit, [replies.value(v.text) for v in got.values]


@pytest.mark.parametrize("reply,sep,is_range,expected", [
    # One value, echo off and on, default and changed separators.
    ("+0123.41", " ", False, [123.41]),
    ("REA 30000 +0123.41", " ", False, [123.41]),
    ("REA,30000,1.", ",", False, [1.0]),
    ("idle", " ", False, ["idle"]),
    # An output never written reads as an empty text; a text with a blank is one value.
    ("", " ", False, [""]),
    ("1 2", " ", False, ["1 2"]),
    # Five values to an item, items separated by blanks, values by the separator.
    ("1.5 -2.25 3e-3 4 5 0.5 idle", " ", True, [1.5, -2.25, 0.003, 4.0, 5.0, 0.5, "idle"]),
    ("1.5,-2.25,3e-3,4,5 0.5,idle", ",", True, [1.5, -2.25, 0.003, 4.0, 5.0, 0.5, "idle"]),
    ("1;;2;;3;;4;;5 6", ";;", True, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    # Echo: every value is an item of its own.
    ("REA 30100 1.5 REA 30101 x", " ", True, [1.5, "x"]),
    ("REA,30100,1.5 REA,30101,-0.004000", ",", True, [1.5, -0.004]),
    # Values that look like the echo keyword but are not in its pattern.
    ("REA REA REA", " ", True, ["REA", "REA", "REA"]),
    # Numbers as the device writes them, and texts that are not numbers.
    ("1e+012 -0 .5 1.#INF 12,5", " ", True, [1e12, 0.0, 0.5, "1.#INF", "12,5"]),
    ("1e 1e+ + . - 1.5.5 0x10", " ", True, ["1e", "1e+", "+", ".", "-", "1.5.5", "0x10"]),
    ("INF -inf nan", " ", True, [float("inf"), float("-inf"), "nan"]),
])
def test_read_values(reply, sep, is_range, expected):
    fit, got = read(reply, sep, is_range, "3")
    assert fit != replies.NOT_SHAPE
    if expected[-1:] == ["nan"]:  # nan equals nothing: its text is kept beside the number
        assert got[-1] != got[-1] and got[:-1] == expected[:-1]
    else:
        assert got == expected


@pytest.mark.parametrize("reply,sep,is_range", [
    # Echo items whose word between the echo's parts is neither the separator learnt nor
    # a blank: the separator changed under the reader.
    ("REA;30100;1.5", " ", False),
    ("REA;30100;1 REA;30101;2", ",", True),
    # Echo under blanks that does not come in threes, or in items that hold no value.
    ("REA 30100 1 REA 30101", " ", True),
    ("REA,30100, REA,30101,2", ",", True),
])
def test_read_values_refuses_replies_it_cannot_take_apart(reply, sep, is_range):
    assert read(reply, sep, is_range, "3")[0] == replies.NOT_SHAPE


@pytest.mark.parametrize("sep,splits", [(" ", True), (",", True), (";;", True), ("", False), ("A", False),
                                        ("5", False), (".", False), ("-", False), ("/", False), ("_", False)])
def test_separators_that_cannot_split_the_values_of_a_range(sep, splits):
    # An empty separator runs the values of an item together ("1.52.5"), and one that
    # value texts hold cannot be told from them: a range is not read then.
    assert replies.splits_values(sep) == splits


@pytest.mark.parametrize("reply,sep,expected", [
    ("30102 N=M2 E=1 M=A O=0 S=1 U=", " ", ("30102", {"N": "M2", "E": "1", "M": "A", "O": "0", "S": "1",
                                                      "U": ""})),
    ("SHO,30100,N=,E=1,M=Z,T=H,C=30000,F=1e+013", ",",
     ("30100", {"N": "", "E": "1", "M": "Z", "T": "H", "C": "30000", "F": "1e+013"})),
])
def test_show_attributes(reply, sep, expected):
    assert replies.show_reply(reply, replies.Form(sep, " ,", "3")) == (replies.FITS, expected)


@pytest.mark.parametrize("reply", ["SHOW failed", "", "30100 X", "30100 N", "301000 N=x", "3010 N=x",
                                   "SHO 30100 SHO 30100"])
def test_show_refuses_other_replies(reply):
    assert replies.show_reply(reply, replies.Form(" ", " ,", "3")).fit == replies.NOT_SHAPE


@pytest.mark.parametrize("reply,sep,expected", [
    ("-", " ", ([], False)), ("LIS -", " ", ([], False)),
    ("M0 M1 M2 M3 M4 M5", " ", (["M0", "M1", "M2", "M3", "M4", "M5"], False)),
    ("LIS,A,B,C,D,E F", ",", (["A", "B", "C", "D", "E", "F"], True)),
])
def test_list_names(reply, sep, expected):
    assert replies.list_reply(reply, replies.Form(sep, " ,", "3")) == (replies.FITS, expected)


@pytest.mark.parametrize("reply,expected", [
    ("PB=9600 PP=N PX=0 PE=0 QB=9600 QP=N QX=0 QE=0 CS=00 CP=202C CT=0D0A RS=00 RP=20 RE=260D0A RC=00 "
     "RT=0D0A FI=33 GA=N HT=SerQVL", (" ,", " ", "3")),
    ("DCO,,PB=9600,,CS=00,,CP=2C CT=0D0A,,RS=00,,RP=2C2C,,RE=260D0A,,RC=00 RT=0D0A,,FI=34,,GA=N", (",", ",,", "4")),
    ("CS=00CP=3B CT=0D0ARS=00RP=00RE=260D0ARC=00 RT=0D0AFI=00GA=N", (";", "", "")),
])
def test_separators(reply, expected):
    fit, form = replies.dconfig_reply(reply)
    assert fit == replies.FITS and (form.command_separators, form.separator, form.prefix) == expected


@pytest.mark.parametrize("reply", [
    "", "CP=202C RP=20", "CS=00 CP=00 CT=0D0A RS=00 RP=20 RE=0D RC=00 RT=0D0A FI=33 GA=N",
    "CS=00 CP=20 CT=0D0A RS=00 RP=20 RE=0D RC=00 RT=0D0A FI=3", "CS=00 CP=20 CT=0D0A RS=00 RP=2G RE=0D FI=33 GA=N",
])
def test_dconfig_replies_without_a_form(reply):
    assert replies.dconfig_reply(reply).fit == replies.NOT_SHAPE


@pytest.mark.parametrize("spec,expected", [
    ("Weight", ("Weight", False)), (30000, ("30000", False)), ("30000-30199", ("30000-30199", True)),
    ((40100, 40106), ("40100-40106", True)), (("40100", "40106"), ("40100-40106", True)),
])
def test_specifier(spec, expected):
    assert replies.specifier(spec) == expected


@pytest.mark.parametrize("spec", [
    "T1 E=0", "T1,E=0", "", "a-b", "1-2-3", "T1\r", (1, 2, 3), ("a", 2), 1.5, True, None,
    "T-1", "30100-", "-30100", "T" * 33, "\u00b2",
])
def test_specifier_refuses_what_could_change_the_command(spec):
    with pytest.raises((ValueError, TypeError)):
        replies.specifier(spec)


@pytest.mark.parametrize("word,separators", [("1 2", " ,"), ("1,2", " ,"), ("1;2", ";"), ("a\nREAD", " ,"),
                                             ("x\0", " ,"), ("x\x7f", " ,"), ("x\ty", ";")])
def test_words_with_separators_are_refused(word, separators):
    with pytest.raises(ValueError):
        replies.check_word(word, replies.refused_characters(separators))
    replies.check_word("12.5", replies.refused_characters(separators))  # a plain word passes


@pytest.mark.parametrize("letter,value,word", [
    ("n", "T1", "N=T1"), ("E", 1, "E=1"), ("S", 0.5, "S=0.5"), ("U", None, "U="), ("E", True, "E=1"),
])
def test_attribute_word(letter, value, word):
    assert replies.attribute_word(letter, value) == word


@pytest.mark.parametrize("letter", ["Name", "X", "", "NE"])
def test_attribute_word_refuses_other_letters(letter):
    with pytest.raises(ValueError):
        replies.attribute_word(letter, 1)


@pytest.mark.parametrize("reply,expected", [
    ("ERROR 311", 311), ("ERROR,311", 311), ("READ failed", replies.FAILED_WITHOUT_CODE), ("1.5", 0), (" ", 0),
    ("unfailed", 0), ("ERROR 1234567", 0),
])
def test_failure_without_outcome(reply, expected):
    assert replies.judge_outcome(reply, None) == expected
    assert replies.judge_outcome(reply, 0) == 0  # a carried outcome decides

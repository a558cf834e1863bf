"""Taking replies apart as the device assembles them, and building command words."""

import pytest

from qvl import replies
from qvl.replies import ReplyFormatError


@pytest.mark.parametrize("reply,sep,is_range,expected", [
    # One value, echo off and on, default and changed separators.
    ("+0123.41", " ", False, [123.41]),
    ("REA 30000 +0123.41", " ", False, [123.41]),
    ("REA,30000,1.", ",", False, [1.0]),
    ("idle", " ", False, ["idle"]),
    # Five values to an item, items separated by blanks, values by the separator.
    ("1.5 -2.25 3e-3 4 5 0.5 idle", " ", True, [1.5, -2.25, 0.003, 4.0, 5.0, 0.5, "idle"]),
    ("1.5,-2.25,3e-3,4,5 0.5,idle", ",", True, [1.5, -2.25, 0.003, 4.0, 5.0, 0.5, "idle"]),
    ("1;;2;;3;;4;;5 6", ";;", True, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    # Echo: every value is an item of its own.
    ("REA 40100 1.5 REA 40101 x", " ", True, [1.5, "x"]),
    ("REA,40100,1.5 REA,40101,-0.004000", ",", True, [1.5, -0.004]),
    # Values that look like the echo keyword but are not in its pattern.
    ("REA REA REA", " ", True, ["REA", "REA", "REA"]),
    # Numbers as the device writes them, and texts that are not numbers.
    ("1e+012 -0 .5 1.#INF 12,5", " ", True, [1e12, 0.0, 0.5, "1.#INF", "12,5"]),
])
def test_read_values(reply, sep, is_range, expected):
    assert replies.read_values(reply, sep, "REA", is_range) == expected


@pytest.mark.parametrize("reply,sep,is_range", [
    ("", " ", False),          # no value at all
    ("1 2", " ", False),       # two values for one channel
    ("1.52.5", "", True),      # an empty separator runs the values of a range together
    ("1.5 2.5", "", True),
])
def test_read_values_refuses_replies_it_cannot_take_apart(reply, sep, is_range):
    with pytest.raises(ReplyFormatError):
        replies.read_values(reply, sep, "REA", is_range)


@pytest.mark.parametrize("reply,sep,expected", [
    ("40102 N=M2 E=1 M=A O=0 S=1 U=", " ", {"channel": "40102", "N": "M2", "E": "1", "M": "A", "O": 0.0,
                                             "S": 1.0, "U": ""}),
    ("SHO,40100,N=,E=1,M=Z,T=H,C=40000,F=1e+013", ",",
     {"channel": "40100", "N": "", "E": "1", "M": "Z", "T": "H", "C": "40000", "F": 1e13}),
])
def test_show_attributes(reply, sep, expected):
    assert replies.show_attributes(reply, sep) == expected


@pytest.mark.parametrize("reply", ["SHOW failed", "", "40100 X", "40100 N"])
def test_show_refuses_other_replies(reply):
    with pytest.raises(ReplyFormatError):
        replies.show_attributes(reply, " ")


@pytest.mark.parametrize("reply,sep,expected", [
    ("-", " ", []), ("LIS -", " ", []), ("M0 M1 M2 M3 M4 M5", " ", ["M0", "M1", "M2", "M3", "M4", "M5"]),
    ("LIS,A,B,C,D,E F", ",", ["A", "B", "C", "D", "E", "F"]),
])
def test_list_names(reply, sep, expected):
    assert replies.list_names(reply, sep, "LIS") == expected


@pytest.mark.parametrize("reply,expected", [
    ("PB=9600 CP=202C CT=0D0A RS=00 RP=20 RE=260D0A", (" ,", " ")),
    ("DCO,PB=9600,CP=2C,RP=2C2C,FI=34", (",", ",,")),
    ("CP=3B RP=00", (";", "")),
])
def test_separators(reply, expected):
    assert replies.separators(reply) == expected


@pytest.mark.parametrize("spec,expected", [
    ("Weight", ("Weight", False)), (30000, ("30000", False)), ("30000-30199", ("30000-30199", True)),
    ((40100, 40106), ("40100-40106", True)), (("40100", "40106"), ("40100-40106", True)),
])
def test_specifier(spec, expected):
    assert replies.specifier(spec) == expected


@pytest.mark.parametrize("spec", [
    "T1 E=0", "T1,E=0", "", "a-b", "1-2-3", "T1\r", (1, 2, 3), ("a", 2), 1.5, True, None,
])
def test_specifier_refuses_what_could_change_the_command(spec):
    with pytest.raises((ValueError, TypeError)):
        replies.specifier(spec)


@pytest.mark.parametrize("word,separators", [("1 2", " ,"), ("1,2", " ,"), ("1;2", ";"), ("a\nREAD", " ,"),
                                             ("x\0", " ,")])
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
    ("ERROR 311", (True, 311)), ("READ failed", (True, None)), ("1.5", (False, None)), (" ", (False, None)),
])
def test_failure_without_outcome(reply, expected):
    assert replies.failure_without_outcome(reply) == expected

"""Taking device replies apart, and making the words of command lines.

A reply is made of items separated by one blank; inside an item the words are joined
by the reply-part separator (CCONFIG RP, one blank by default). READ puts five values
in an item; with option E (echo) on, each value is an item "REA <full channel> <value>".
"""

import re

from .errors import QVLError

_NUMBER = re.compile(r"^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$|^[+-]?(?:inf|nan)$", re.IGNORECASE)
_HEX_SETTING = r"(?:^|[^A-Z]){}=([0-9A-F]*)"
_ERROR_REPLY = re.compile(r"^ERROR (-?\d+)$")
ATTRIBUTES = "CDEFIMNORSTUW"
_NUMERIC_ATTRIBUTES = "FOS"


class ReplyFormatError(QVLError):
    """A reply that cannot be taken apart as the command's reply."""


def value(text):
    """A float for a numeric value text, else the text itself."""
    return float(text) if _NUMBER.match(text) else text


def separators(dconfig_reply):
    """(command-part separators, reply-part separator) from a DCONFIG reply."""
    found = []
    for key in ("CP", "RP"):
        m = re.search(_HEX_SETTING.format(key), dconfig_reply)
        if not m:
            raise ReplyFormatError("no %s setting in the DCONFIG reply %r" % (key, dconfig_reply))
        hex_ = m.group(1)
        found.append("" if hex_ == "00" else bytes.fromhex(hex_).decode("latin-1"))
    parts, reply = found
    if not parts:
        raise ReplyFormatError("the device reports no command-part separator")
    return parts, reply


def device_prefix(dconfig_reply):
    """The text that begins the device's full channel numbers (DCONFIG FI, in hex; "00"
    is empty: the device then takes no specifier as a number); None when not reported."""
    m = re.search(_HEX_SETTING.format("FI"), dconfig_reply)
    if not m:
        return None
    hex_ = m.group(1)
    try:
        return "" if hex_ == "00" else bytes.fromhex(hex_).decode("latin-1")
    except ValueError:
        raise ReplyFormatError("the DCONFIG reply %r holds no prefix" % dconfig_reply) from None


def words(reply, reply_sep):
    """The words of a reply: items split at blanks, then each item at the separator."""
    items = [i for i in reply.split(" ") if i]
    if reply_sep in ("", " "):
        return items
    return [w for item in items for w in item.split(reply_sep) if w]


def read_values(reply, reply_sep, keyword, is_range):
    """The values of a READ reply (a list), with or without echo."""
    if reply_sep == "" and is_range:
        raise ReplyFormatError("the reply-part separator is empty: the values of a range run together")
    w = words(reply, reply_sep)
    if not w:
        raise ReplyFormatError("READ replied no value: %r" % reply)
    if len(w) % 3 == 0 and all(w[i] == keyword and w[i + 1].isdigit() for i in range(0, len(w), 3)):
        texts = w[2::3]
    else:
        texts = w
    if not is_range and len(texts) != 1:
        raise ReplyFormatError("READ of one channel replied %r" % reply)
    return [value(t) for t in texts]


def show_attributes(reply, reply_sep):
    """The attributes of a SHOW reply: letter -> value, "channel" -> full number."""
    w = words(reply, reply_sep)
    if w and w[0] == "SHO":
        w = w[1:]
    if not w or not w[0].isdigit():
        raise ReplyFormatError("SHOW replied %r" % reply)
    result = {"channel": w[0]}
    for word in w[1:]:
        if len(word) < 2 or word[1] != "=" or word[0] not in ATTRIBUTES:
            raise ReplyFormatError("SHOW replied %r" % reply)
        letter, text = word[0], word[2:]
        result[letter] = value(text) if letter in _NUMERIC_ATTRIBUTES and _NUMBER.match(text) else text
    return result


def list_names(reply, reply_sep, keyword):
    """The names of a LIST reply ("-" lists none); a leading echo word is dropped."""
    w = words(reply, reply_sep)
    if w and w[0] == keyword:
        w = w[1:]
    return [] if w == ["-"] else w


def module_slots(reply, reply_sep):
    """The occupied slots of a DHW reply, as (slot, channel count): four words to a slot
    (slot, type, version, channel count), each slot led by "DHW" with echo on."""
    w = [x for x in words(reply, reply_sep) if x != "DHW"]
    if len(w) % 4 or not all(w[i].isdigit() and w[i + 3].isdigit() for i in range(0, len(w), 4)):
        raise ReplyFormatError("DHW replied %r" % reply)
    return [(int(w[i]), int(w[i + 3])) for i in range(0, len(w), 4)]


def failure_without_outcome(reply):
    """For a reply that carried no outcome: (failed, code or None)."""
    m = _ERROR_REPLY.match(reply.strip())
    if m:
        return True, int(m.group(1))
    return reply.rstrip().endswith(" failed"), None


def specifier(spec):
    """(the specifier's text, whether it names a range) for a name, a number, a text
    "first-last" or a pair (first, last)."""
    if isinstance(spec, (tuple, list)):
        if len(spec) != 2:
            raise ValueError("a range is a pair (first, last)")
        text = "%s-%s" % (_channel_number(spec[0]), _channel_number(spec[1]))
    elif isinstance(spec, int) and not isinstance(spec, bool):
        text = _channel_number(spec)
    elif isinstance(spec, str):
        text = spec
    else:
        raise TypeError("a channel is a name, a number or a range")
    if not re.fullmatch(r"[A-Za-z0-9_]+(?:-[0-9]+)?", text):
        raise ValueError("not a channel name, number or range: %r" % (text,))
    return text, "-" in text


def _channel_number(n):
    if isinstance(n, bool) or not isinstance(n, (int, str)) or not str(n).isdigit():
        raise ValueError("not a channel number: %r" % (n,))
    return str(n)


def value_text(v):
    """The text that WRITE sends for a value."""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, float):
        return repr(v)
    return str(v)


def attribute_word(letter, v):
    """The DEFINE word for one attribute: "N=T1"; None gives "N=" (the default)."""
    if not isinstance(letter, str) or len(letter) != 1 or letter.upper() not in ATTRIBUTES:
        raise ValueError("attributes are single letters of %s, not %r" % (ATTRIBUTES, letter))
    return letter.upper() + "=" + ("" if v is None else value_text(v))


def refused_characters(command_separators):
    """The characters no word of a command may hold on a device with these separators."""
    return frozenset(command_separators) | frozenset(" ,\t\r\n\0")


def check_word(word, refused):
    """Refuses a word that the device would split or cut: a command is built from words,
    and a value must never change what the command says. refused: refused_characters()."""
    if not refused.isdisjoint(word):
        raise ValueError("%r holds a separator or control character" % (word,))

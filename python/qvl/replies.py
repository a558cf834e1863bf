"""Taking device replies apart, and making the words of command lines.

A reply is made of items joined by one blank; inside an item the words are joined by
the reply-part separator (CCONFIG RP: any 0 to 6 bytes, one blank by default). With
option E (echo) on, replies carry the command's first three letters ("SHO 30100 N=T1",
one "REA 30100 5" item per value); with option A, a failed command answers only
"ERROR <code>". A reply longer than the router carries becomes "ERROR 30".

Each reader takes the reply and the Form the device object has learnt, and says how the
reply fits: NOT_SHAPE when it cannot be this command's reply under that form (the form
is learnt again and the reply read once more), DOUBTFUL when it fits but would also fit
another separator (a range of values without echo). These readers read every shape as
the C++ client layer does: tests/client/reply_shapes.json holds the replies both are
held to.
"""

import re
from typing import AbstractSet, Any, Dict, FrozenSet, List, NamedTuple, Optional, Sequence, Tuple, Union

from .errors import QVLError

__all__ = ["ReplyFormatError", "Form", "Parsed", "AlarmMark", "ReadValue", "ReadReply", "Shown", "Described", "Listed",
           "AlarmList", "Module", "FITS", "DOUBTFUL", "NOT_SHAPE", "ATTRIBUTES", "FAILED_WITHOUT_CODE", "reply_words",
           "error_reply", "judge_outcome", "number_of", "value", "is_full_number", "is_name_word", "value_of",
           "read_reply", "show_reply", "describe_reply", "list_reply", "alarms_reply", "modules_reply",
           "report_reply", "dconfig_reply", "config_reply", "splits_values", "specifier", "value_text",
           "attribute_word", "refused_characters", "check_word"]

# How a reply fits the command's form (Parsed.fit).
FITS, DOUBTFUL, NOT_SHAPE = "fits", "doubtful", "not shape"
# The attribute letters of a channel.
ATTRIBUTES = "CDEFIMNORSTUW"
# The outcome of a failure the device reported without a code ("SHOW failed").
FAILED_WITHOUT_CODE = -1

_DIGITS = frozenset("0123456789")
_ALNUM = frozenset("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
_HEX = frozenset("0123456789ABCDEFabcdef")
_SPECIFIER_MAX = 32  # the longest channel specifier a command takes
# What no word of a command may hold on any device: blanks, commas, control bytes, DEL.
_ALWAYS_REFUSED = frozenset(" ,\x7f") | frozenset(chr(c) for c in range(32))


class ReplyFormatError(QVLError):
    """A reply that cannot be taken apart as the command's reply."""


class Form(NamedTuple):
    """What a device object knows of the device's settings (DCONFIG RP, CP and FI):
    separator joins the words inside reply items, command_separators split command
    lines, prefix leads every full channel number."""

    separator: str = " "
    command_separators: str = " ,"
    prefix: str = ""


class Parsed(NamedTuple):
    """What a reader makes of a reply: fit (FITS, DOUBTFUL or NOT_SHAPE) and the value
    read (None when the reply is not of the command's shape)."""

    fit: str
    value: Any


class AlarmMark(NamedTuple):
    """An AREAD mark: "/" (high, high true) or "\\" and a monitor."""

    monitor: str
    high: bool


class ReadValue(NamedTuple):
    """text: without alarm marks; number: a float when the text reads as one, else None;
    alarms: AREAD's marks; channel: the full channel number when echo gave it, else ""."""

    text: str
    number: Optional[float]
    alarms: List[AlarmMark]
    channel: str


class ReadReply(NamedTuple):
    """The values of a READ or AREAD, and failure: the outcome after the values, 0 for
    none."""

    values: List[ReadValue]
    failure: int


class Shown(NamedTuple):
    """SHOW: the full channel number and attributes, letter -> value text."""

    channel: str
    attributes: Dict[str, str]


class Described(NamedTuple):
    """DESCRIBE: the channel, whether it is readable and writable, the words after the
    access word."""

    channel: str
    readable: bool
    writable: bool
    words: List[str]


class Listed(NamedTuple):
    """LIST: the names; leading_lis: the reply began with "LIS", the echo word or the
    first name (not in names)."""

    names: List[str]
    leading_lis: bool


class AlarmList(NamedTuple):
    """ALARMS: entries, full numbers (M, C), names or numbers (N), the count (T);
    echo_dropped: "ALA <letter>" came off."""

    entries: List[str]
    echo_dropped: bool


class Module(NamedTuple):
    """An occupied slot as DHW lists it."""

    slot: int
    type: str
    channels: int


def _is_alnum(c: str) -> bool:
    return c in _ALNUM


def _is_name_char(c: str) -> bool:
    return c in _ALNUM or c == "_"


def _all_digits(word: str) -> bool:
    return bool(word) and all(c in _DIGITS for c in word)


def _trim_blanks(s: str) -> str:
    return s.strip(" ")


def reply_words(reply: str, separator: str) -> List[str]:
    """The words of a reply: split at blanks and at the separator; empty words dropped."""
    words: List[str] = []
    word: List[str] = []
    i = 0
    split = bool(separator) and separator != " "
    while i < len(reply):
        if reply[i] == " ":
            step = 1
        elif split and reply.startswith(separator, i):
            step = len(separator)
        else:
            word.append(reply[i])
            i += 1
            continue
        if word:
            words.append("".join(word))
            word = []
        i += step
    if word:
        words.append("".join(word))
    return words


def error_reply(reply: str) -> Optional[int]:
    """The code of "ERROR <code>" (option A, or a reply too long) under any separator;
    None for any other reply."""
    s = _trim_blanks(reply)
    if not s.startswith("ERROR"):
        return None
    s = s[5:]
    skipped = 0
    while s and not _is_alnum(s[0]) and s[0] != "-" and skipped < 6:
        s = s[1:]
        skipped += 1
    if not s or len(s) > 6:
        return None
    if not _all_digits(s[1:] if s[0] == "-" else s):
        return None
    return int(s)


def _failure_at(reply: str, command_word: str, separator: str) -> Optional[int]:
    """Where "<command_word><separator>failed" ends the blank-trimmed reply (the separator
    the learnt one, or up to six bytes that are no letters or digits); None when not."""
    failed = "failed"
    reply = _trim_blanks(reply)
    if len(reply) < len(command_word) + len(failed) or not reply.endswith(failed):
        return None

    def separator_before(k: int) -> int:
        if separator and k >= len(separator) and reply[k - len(separator):k] == separator:
            return len(separator)
        n = 0
        while n < 6 and n < k and not _is_alnum(reply[k - n - 1]):
            n += 1
        return n

    k = len(reply) - len(failed)
    k -= separator_before(k)
    if k < len(command_word) or reply[k - len(command_word):k] != command_word:
        return None
    at = k - len(command_word)
    # The command word stands at the start or after a separator, not inside a value.
    if at > 0 and separator_before(at) == 0:
        return None
    return at


def judge_outcome(reply: str, carried: Optional[int], command_word: str = "") -> int:
    """The command's outcome: the one carried with the reply (carried >= 0; None or -1:
    none carried); else read from the text: an error reply's code, FAILED_WITHOUT_CODE for
    a reply that ends in "<command_word> failed" under any separator (any word when
    command_word is empty), 0 otherwise."""
    if carried is not None and carried >= 0:
        return carried
    code = error_reply(reply)
    if code is not None:
        return code
    if command_word:
        return FAILED_WITHOUT_CODE if _failure_at(reply, command_word, "") is not None else 0
    s = _trim_blanks(reply)
    if len(s) > 6 and s.endswith("failed") and not _is_alnum(s[-7]):
        return FAILED_WITHOUT_CODE
    return 0


def number_of(text: str) -> Optional[float]:
    """A value text as a float when it reads as a number (decimal, with sign and exponent,
    or inf/nan), else None."""
    s = text[1:] if text[:1] in ("+", "-") else text
    if s.lower() not in ("inf", "nan"):
        i = digits = 0
        while i < len(s) and s[i] in _DIGITS:
            i += 1
            digits += 1
        if i < len(s) and s[i] == ".":
            i += 1
            while i < len(s) and s[i] in _DIGITS:
                i += 1
                digits += 1
        if digits == 0:
            return None
        if i < len(s) and s[i] in "eE":
            i += 1
            if i < len(s) and s[i] in "+-":
                i += 1
            exponent = 0
            while i < len(s) and s[i] in _DIGITS:
                i += 1
                exponent += 1
            if exponent == 0:
                return None
        if i != len(s):
            return None
    return float(text)


def value(text: str) -> Union[float, str]:
    """A float for a numeric value text, else the text itself."""
    number = number_of(text)
    return text if number is None else number


def _glued_number_at(s: str, prefix: str) -> int:
    """A full number glued to what follows (an empty separator): the prefix and four
    digits, whatever comes after them; its length, or 0."""
    n = len(prefix) + 4
    if len(s) < n or not s.startswith(prefix) or not all(c in _DIGITS for c in s[len(prefix):n]):
        return 0
    return n


def _full_number_at(s: str, prefix: str) -> int:
    """The length of "<prefix><four digits>" at the front of s, 0 when s does not begin
    with one that ends at a word end."""
    n = _glued_number_at(s, prefix)
    return 0 if n and n < len(s) and s[n] in _DIGITS else n


def is_full_number(word: str, prefix: str) -> bool:
    """A full channel number under the device prefix: the prefix and four digits."""
    return bool(word) and _full_number_at(word, prefix) == len(word)


def is_name_word(word: str) -> bool:
    """A channel name as a device takes it: letters, digits and "_"."""
    return bool(word) and all(_is_name_char(c) for c in word)


def value_of(text: str, marks: bool) -> ReadValue:
    """A ReadValue of a value text as AREAD (marks true) or READ gives it."""
    cut = len(text)
    alarms: List[AlarmMark] = []
    if marks:
        # Marks run to the end: each is "/" or "\" and a name or full number.
        found: List[AlarmMark] = []
        end = len(text)
        while end > 0:
            i = end
            while i > 0 and _is_name_char(text[i - 1]):
                i -= 1
            if i == end or i == 0 or text[i - 1] not in "/\\":
                break
            found.insert(0, AlarmMark(text[i:end], text[i - 1] == "/"))
            end = i - 1
        if end > 0:  # nothing but marks is a text value
            cut, alarms = end, found
    return ReadValue(text[:cut], number_of(text[:cut]), alarms, "")


def _echo_under_other_separator(body: str, head: str, form: Form) -> bool:
    """An echoed reply "<head><X><full number><X>..." whose X is neither the learnt
    separator nor blanks: the reply shows that the separator changed."""
    body = _trim_blanks(body)
    if not body.startswith(head):
        return False
    rest = body[len(head):]
    for j in range(1, min(6, len(rest) - 1) + 1):
        x = rest[:j]
        if x == form.separator or not x.strip(" "):
            continue
        n = _full_number_at(rest[j:], form.prefix)
        if n == 0:
            continue
        after = rest[j + n:]
        if not after or after.startswith(x):
            return True
    return False


def _echo_lead(item: str, head: str, form: Form) -> Tuple[int, str]:
    """(length, full number) of "<head><sep><full number><sep>" at the front of item, sep
    the learnt separator or one blank; (0, "") when the item is no echo item."""
    if not item.startswith(head):
        return 0, ""
    if not form.separator:
        # Under an empty separator the echo is glued to the value: head, full number, value.
        n = _glued_number_at(item[len(head):], form.prefix)
        if n > 0:
            return len(head) + n, item[len(head):len(head) + n]
    for sep in (form.separator, " "):
        if not sep:
            continue
        at = len(head)
        if item[at:at + len(sep)] != sep:
            continue
        at += len(sep)
        n = _full_number_at(item[at:], form.prefix)
        if n == 0:
            continue
        number = item[at:at + n]
        at += n
        if at == len(item):
            return at, number
        if item[at:at + len(sep)] == sep:
            return at + len(sep), number
    return 0, ""


def read_reply(reply: str, outcome: int, form: Form, marks: bool, one_channel: bool) -> Parsed:
    """READ (marks false) or AREAD (marks true) of one channel or of a range, with the
    outcome judge_outcome() gives: Parsed of a ReadReply. A failed read still gives the
    values read before the channel that failed."""
    head, word = ("ARE", "AREAD") if marks else ("REA", "READ")
    body = reply
    if outcome != 0:
        failed = Parsed(FITS, ReadReply([], outcome))
        if error_reply(reply) is not None:
            return failed
        at = _failure_at(reply, word, form.separator)
        if at is None:
            return failed  # a failure in an unknown form: no value is taken from it
        body = _trim_blanks(reply)[:at]
    nothing = Parsed(NOT_SHAPE, ReadReply([], outcome))
    if _echo_under_other_separator(body, head, form):
        return nothing
    body = _trim_blanks(body)
    sep = form.separator
    found: List[ReadValue] = []
    if one_channel:
        if outcome == 0:
            lead, number = _echo_lead(body, head, form)
            found.append(value_of(body[lead:], marks)._replace(channel=number))
        return Parsed(FITS, ReadReply(found, outcome))
    chunks = reply_words(body, " ")
    echo = bool(chunks) and _echo_lead(body, head, form)[0] > 0
    if echo and sep in (" ", ""):
        # Every word stands alone: head, number, value, in threes.
        if len(chunks) % 3:
            return nothing
        for i in range(0, len(chunks), 3):
            if chunks[i] != head or not is_full_number(chunks[i + 1], form.prefix):
                return nothing
            found.append(value_of(chunks[i + 2], marks)._replace(channel=chunks[i + 1]))
        return Parsed(FITS, ReadReply(found, outcome))
    if echo:
        for item in chunks:
            lead, number = _echo_lead(item, head, form)
            if lead == 0 or lead == len(item):
                return nothing
            found.append(value_of(item[lead:], marks)._replace(channel=number))
        return Parsed(FITS, ReadReply(found, outcome))
    # Without echo nothing in the reply shows the separator: values under another
    # separator (or none) read as fewer values just as well; the form is confirmed first.
    for chunk in chunks:
        found.extend(value_of(w, marks) for w in reply_words(chunk, sep))
    return Parsed(DOUBTFUL, ReadReply(found, outcome))


def show_reply(reply: str, form: Form) -> Parsed:
    """SHOW: Parsed of Shown (full channel number, letter -> value text)."""
    w = reply_words(reply, form.separator)
    if not form.separator and len(w) == 1:
        # Glued: [SHO]<full number><letter>=<value>. Only one attribute reads so: a value
        # that holds another "<letter>=" may be several attributes run together.
        word = w[0]
        if word.startswith("SHO") and _glued_number_at(word[3:], form.prefix) > 0:
            word = word[3:]
        n = _glued_number_at(word, form.prefix)
        rest = word[n:] if n > 0 else ""
        if len(rest) < 2 or rest[1] != "=" or rest[0] not in ATTRIBUTES:
            return Parsed(NOT_SHAPE, None)
        value = rest[2:]
        if any(value[i + 1] == "=" and value[i] in ATTRIBUTES for i in range(len(value) - 1)):
            return Parsed(NOT_SHAPE, None)
        return Parsed(FITS, Shown(word[:n], {rest[0]: value}))
    first = 1 if len(w) >= 2 and w[0] == "SHO" and is_full_number(w[1], form.prefix) else 0
    if len(w) <= first or not is_full_number(w[first], form.prefix):
        return Parsed(NOT_SHAPE, None)
    attributes: Dict[str, str] = {}
    for a in w[first + 1:]:
        if len(a) < 2 or a[1] != "=" or a[0] not in ATTRIBUTES:
            return Parsed(NOT_SHAPE, None)
        attributes[a[0]] = a[2:]
    return Parsed(FITS, Shown(w[first], attributes))


def describe_reply(reply: str, form: Form) -> Parsed:
    """DESCRIBE: Parsed of Described (channel, readable, writable, the words after the
    access word)."""
    w = reply_words(reply, form.separator)
    first = 1 if len(w) >= 2 and w[0] == "DES" and is_full_number(w[1], form.prefix) else 0
    if len(w) < first + 2 or not is_full_number(w[first], form.prefix) or w[first + 1][0] != "X":
        return Parsed(NOT_SHAPE, None)
    access = w[first + 1][1:]
    if any(c not in "RW" for c in access):
        return Parsed(NOT_SHAPE, None)
    return Parsed(FITS, Described(w[first], "R" in access, "W" in access, w[first + 2:]))


def list_reply(reply: str, form: Form) -> Parsed:
    """LIST: Parsed of Listed. A leading "LIS" is the echo word, or the first name when
    echo is off (a channel may carry that name): it is not in names, and the caller
    decides which."""
    w = reply_words(reply, form.separator)
    leading = bool(w) and w[0] == "LIS"
    if leading:
        w = w[1:]
    if w == ["-"]:
        return Parsed(FITS, Listed([], False))  # "LIS -": echo of an empty list
    if not all(is_name_word(name) for name in w):
        return Parsed(NOT_SHAPE, None)
    return Parsed(FITS, Listed(w, leading))


def alarms_reply(reply: str, letter: str, form: Form) -> Parsed:
    """ALARMS M, N, C or T: Parsed of AlarmList."""
    w = reply_words(reply, form.separator)
    dropped = len(w) >= 2 and w[0] == "ALA" and w[1] == letter
    if dropped:
        w = w[2:]
    if letter == "T":
        if len(w) != 1 or not _all_digits(w[0]):
            return Parsed(NOT_SHAPE, None)
    elif w == ["-"]:
        w = []
    else:
        if not w:
            return Parsed(NOT_SHAPE, None)
        for e in w:
            if not (is_name_word(e) if letter == "N" else is_full_number(e, form.prefix)):
                return Parsed(NOT_SHAPE, None)
    return Parsed(FITS, AlarmList(w, dropped))


def modules_reply(reply: str, form: Form) -> Parsed:
    """DHW: Parsed of the occupied slots as Modules, four words to a slot (slot, type,
    version 0, channel count), each led by "DHW" with echo on."""
    w = reply_words(reply, form.separator)
    modules: List[Module] = []
    at = 0
    while at < len(w):
        if w[at] == "DHW":
            at += 1
        if (at + 4 > len(w) or not _all_digits(w[at]) or len(w[at]) > 2 or w[at + 2] != "0"
                or not _all_digits(w[at + 3]) or len(w[at + 3]) > 3):
            return Parsed(NOT_SHAPE, None)
        modules.append(Module(int(w[at]), w[at + 1], int(w[at + 3])))
        at += 4
    return Parsed(FITS, modules)


def report_reply(reply: str, form: Form) -> Parsed:
    """REPORT: Parsed of the outcome it gives (with or without its echo "REP 0")."""
    w = reply_words(reply, form.separator)
    first = 2 if len(w) == 3 and w[0] == "REP" and w[1] == "0" else 0
    if len(w) != first + 1:
        return Parsed(NOT_SHAPE, None)
    n = w[first]
    digits = n[1:] if n.startswith("-") else n
    if not _all_digits(digits) or len(digits) > 5 or not -32768 <= int(n) <= 32767:
        return Parsed(NOT_SHAPE, None)
    return Parsed(FITS, int(n))


def _hex_bytes(hex_: str) -> Optional[str]:
    """The bytes of a hex setting as text ("00" is empty); None when it is no such setting."""
    if hex_ == "00":
        return ""
    if not hex_ or len(hex_) % 2 or len(hex_) > 12 or any(c not in _HEX for c in hex_):
        return None
    data = bytes.fromhex(hex_)
    if 0 in data:
        return None
    return data.decode("latin-1")


def dconfig_reply(reply: str) -> Parsed:
    """DCONFIG of every category, which a device takes under any command-part separators
    (one word): Parsed of the Form it reports. The separator is found where it shows
    itself, between RP's value and RE, so the reply reads under any separator."""
    # The entries come in a fixed order, five to an item: ... CS CP | CT RS RP RE RC | RT
    # FI GA ... ("|" an item boundary, one blank; elsewhere the separator joins them).
    separator: Optional[str] = None
    rp = reply.find("RP=")
    while rp != -1 and separator is None:
        re_ = reply.find("RE=", rp + 3)
        while re_ != -1:
            between = reply[rp + 3:re_]
            if between == "00":
                separator = ""
                break
            if between and len(between) % 3 == 0:
                n = len(between) // 3
                data = _hex_bytes(between[:2 * n])
                if data is not None and data == between[2 * n:]:
                    separator = data
                    break
            re_ = reply.find("RE=", re_ + 1)
        rp = reply.find("RP=", rp + 1)
    ct = reply.find(" CT=")
    cp = reply.rfind("CP=", 0, ct) if ct != -1 else -1
    if separator is None or cp == -1:
        return Parsed(NOT_SHAPE, None)
    command_separators = _hex_bytes(reply[cp + 3:ct])
    if not command_separators:
        return Parsed(NOT_SHAPE, None)
    # The prefix is one or more bytes in hex ("FI=3331" for "31"), then the separator and GA.
    fi = reply.find("FI=")
    while fi != -1:
        ga = reply.find("GA=", fi + 3)
        while ga != -1:
            end = ga - len(separator)
            if end >= fi + 3 and reply[end:ga] == separator:
                data = _hex_bytes(reply[fi + 3:end])
                if data is not None:
                    return Parsed(FITS, Form(separator, command_separators, data))
            ga = reply.find("GA=", ga + 1)
        fi = reply.find("FI=", fi + 1)
    return Parsed(NOT_SHAPE, None)


def config_reply(reply: str, category: str) -> Parsed:
    """DCONFIG of one byte-string category ("RP", "CP" or "FI"): Parsed of its bytes as
    text ("RP=2C" gives ","; "00" the empty text)."""
    key = category + "="
    reply = _trim_blanks(reply)
    at = reply.rfind(key)
    if at == -1:
        return Parsed(NOT_SHAPE, None)
    lead = reply[:at]
    data = _hex_bytes(reply[at + len(key):])
    if (lead and not lead.startswith("DCO")) or data is None:
        return Parsed(NOT_SHAPE, None)
    return Parsed(FITS, data)


def splits_values(separator: str) -> bool:
    """Whether a reply-part separator can be told from value texts, so that the values
    of a range can be split: not empty, and without letters, digits or what value texts
    and alarm marks hold ("." "+" "-" "/" "\\" "_")."""
    return bool(separator) and all(c not in _ALNUM and c not in "+-./\\_" for c in separator)


def specifier(spec: object) -> Tuple[str, bool]:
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
    if len(text) > _SPECIFIER_MAX or not re.fullmatch(r"[A-Za-z0-9_]+|[0-9]+-[0-9]+", text):
        raise ValueError("not a channel name, number or range: %r" % (text,))
    return text, "-" in text


def _channel_number(n: object) -> str:
    if isinstance(n, bool) or not isinstance(n, (int, str)) or not _all_digits(str(n)):
        raise ValueError("not a channel number: %r" % (n,))
    return str(n)


def value_text(v: object) -> str:
    """The text that WRITE sends for a value."""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, float):
        return repr(v)
    return str(v)


def attribute_word(letter: object, v: object) -> str:
    """The DEFINE word for one attribute: "N=T1"; None gives "N=" (the default)."""
    if not isinstance(letter, str) or len(letter) != 1 or letter.upper() not in ATTRIBUTES:
        raise ValueError("attributes are single letters of %s, not %r" % (ATTRIBUTES, letter))
    return letter.upper() + "=" + ("" if v is None else value_text(v))


def refused_characters(command_separators: str) -> FrozenSet[str]:
    """The characters no word of a command may hold on a device with these separators."""
    return frozenset(command_separators) | _ALWAYS_REFUSED


def check_word(word: str, refused: AbstractSet[str]) -> None:
    """Refuses a word that the device would split or cut: a command is built from words,
    and a value must never change what the command says. refused: refused_characters()."""
    if not refused.isdisjoint(word):
        raise ValueError("%r holds a separator or control character" % (word,))

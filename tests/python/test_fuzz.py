"""The package's parsers against the router's frame corpus and seeded mutations of it:
each input gives a frame, asks for more bytes, or is refused with the parser's own
error; nothing else escapes and nothing loops."""

import json
import os
import random


from qvl import replies, wire

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "router", "corpus", "frames")


def corpus():
    inputs = []
    for name in sorted(os.listdir(CORPUS)):
        with open(os.path.join(CORPUS, name), "rb") as f:
            inputs.append(f.read())
    return inputs


def mutations(inputs, count=2000, seed=12):
    rng = random.Random(seed)
    for _ in range(count):
        data = bytearray(rng.choice(inputs))
        for _ in range(rng.randint(1, 4)):
            kind = rng.randrange(3)
            at = rng.randrange(len(data) + 1)
            if kind == 0 and data:
                data[at % len(data)] = rng.randrange(256)
            elif kind == 1:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            else:
                del data[at:at + rng.randint(1, 8)]
        yield bytes(data)


def test_frames():
    inputs = corpus()
    assert inputs
    for data in inputs + list(mutations(inputs)):
        for accepted in (None, wire.FROM_ROUTER, wire.FROM_LINK):
            buffer = bytearray(data)
            while True:
                before = len(buffer)
                try:
                    frame = wire.decode(buffer, accepted)
                except wire.MalformedFrame:
                    break
                if frame is None:
                    break
                assert len(buffer) < before  # a frame always consumes bytes
                assert len(frame.text) <= wire.MAX_TEXT
                assert accepted is None or frame.type in accepted


def table_replies():
    """The replies of the table of reply shapes (tests/client/reply_shapes.json)."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client", "reply_shapes.json")) as f:
        return [c["reply"].encode("latin-1") for c in json.load(f)["cases"]]


def test_replies():
    inputs = corpus() + table_replies()
    for data in inputs + list(mutations(inputs, 1000, 5)):
        text = data.decode("latin-1")
        for sep in (" ", ",", "", ";;"):
            form = replies.Form(sep, " ,", "3")
            for call in (lambda: replies.read_reply(text, 0, form, False, False),
                         lambda: replies.read_reply(text, 105, form, True, False),
                         lambda: replies.read_reply(text, 0, form, True, True),
                         lambda: replies.show_reply(text, form),
                         lambda: replies.describe_reply(text, form),
                         lambda: replies.list_reply(text, form),
                         lambda: replies.alarms_reply(text, "M", form),
                         lambda: replies.alarms_reply(text, "T", form),
                         lambda: replies.modules_reply(text, form),
                         lambda: replies.dconfig_reply(text),
                         lambda: replies.config_reply(text, "RP"),
                         lambda: replies.judge_outcome(text, None, "READ"),
                         lambda: replies.judge_outcome(text, None)):
                # Every reader answers for any text: a fit, never an exception.
                result = call()
                assert isinstance(result, int) or result.fit in (replies.FITS, replies.DOUBTFUL, replies.NOT_SHAPE)

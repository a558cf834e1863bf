#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_parse_buffer: each file is a template, a NUL byte and
a reply. Run from this folder; files found by the fuzzer are added beside these."""
import os

SEEDS = {
    "two_bytes": (rb"\O(3)\O(4)", b"\x05\xff"),
    "signed_words": (rb"\J(1)\K(2)\L(3)\M(4)\N(5)", b"\xfe\xff\xff\xfe\x01\x02\x01\x02\x80"),
    "extract_to_cr": (rb'\E(0)"\C(013)"', b"12.5\r"),
    "extract_waiting": (rb'\E(0)"\C(013)"', b"12.5"),
    "extract_count": (rb"\E(0)3", b"abcd"),
    "extract_long": (rb"\E(5)15", b"ABCDEFGHIJKLMNOPQ"),
    "search": (rb'\S"OK"\O(5)', b"xxOK\x07"),
    "search_code": (rb'\S"\C(002)"\E(1)"\C(003)"', b"noise\x0242\x03"),
    "flag_first": (rb"\T(9)\O(1)", b"*"),
    "flag_last": (rb"\O(1)\T(9)", b"*"),
    "hex": (rb"\H(0)2", b"\x1a\x2b\x00"),
    "hex_six": (rb"\H(0)8", bytes(range(1, 10))),
    "hex_quoted": (rb'\H(0)"x"', b"abcx"),
    "bad_letter": (rb"\X(1)", b"abc"),
    "no_bracket": (rb"\O1", b"abc"),
    "bit_range": (rb"\P(0)9", b"abc"),
    "bits": (rb"\P(1)3\P(2)2\P(3)0\O(4)", b"\x09"),
    "floats": (rb"\Q(1)\R(2)", b"\x00\x00\x80\x3f\xc0\x00\x00\x00"),
    "float_nan_inf": (rb"\Q(1)\Q(2)\R(3)", b"\x00\x00\xc0\x7f\x00\x00\x80\xff\x00\x00\x00\x01"),
    "z24": (rb"\Z(4)", b"\xaa\x12\xbb\x34\xcc\x56\xdd"),
    "ignore_count": (rb"\I2\O(1)", b"\x01\x02\x03"),
    "ignore_set": (rb'\I":="\I2\E(1)"\C(013)\C(010)"', b"VOLT:=12.0\n"),
    "comments": (rb"first \o(3), then \m(4) -- done", b"\x01\x00\x02"),
    "pairs": (rb"\\\C(065)\O(1)\\", b"\x09"),
    "channels": (rb"\O()\O(999)\O( 12)\O(1000)", b"\x01\x02\x03\x04"),
    "unclosed": (rb"\O(12", b"a"),
    "trailing_backslash": (rb"\O(1)\\"[:-1], b"ab"),
    "missing_quote": (rb'\E(1)"abc', b"xxabc"),
    "empty_args": (rb'\I""\S""\O(1)', b"abc"),
    "negative_counts": (rb"\E(1)-3\H(2) -2\I-3", b"abcdef"),
    "unquoted_search": (rb"\SOK\O(1)", b"OKx"),
    "negative_channel": (rb"\O(-1)", b"a"),
    "rewrite": (rb'\S"a\qb"\E(1)"\"\C(013)"\O(2)', b"xxa\\b12\\\x07"),
    "code_cut_short": (rb'\S"\C(01', b"\x01"),
    "code_eats_quote": (rb'\S"\C(1")\O(1)"\O(2)', b"\x01\x02\x03"),
    "reply_three_values": (rb'\E(1)","\I1\E(2)","\I1\E(3)"\C(013)"', b"+12.345,-0.678,9.01\r"),
    "binary_reply": (rb'\I"\C(002)"\I1\J(1)\K(2)\Q(3)\T(4)\R(5)\I1',
                     b"\x07\x02\x00\x10\x27\xd8\xf0\x00\x00\x20\x41\x41\x20\x00\x00\x03"),
    "many_steps": (b"".join(rb"\O(%d)" % i for i in range(120)), bytes(range(120))),
    "resume_after_value": (rb'\O(1)\S"OK"\O(5)', b"AxxOK\x07"),
    "steps_without_values": (rb'\O(1)\I2\I":"\T(2)\O(3)', b"Aab:\x09"),
    "no_template": (b"", b"abc"),
    "no_data": (rb"\O(1)", b""),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "parse_buffer")
    os.makedirs(out, exist_ok=True)
    for name, (templ, reply) in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(templ + b"\0" + reply)


if __name__ == "__main__":
    main()

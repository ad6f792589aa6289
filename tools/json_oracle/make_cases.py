#!/usr/bin/env python3
"""Builds the reference case table of the JSON record readers.

Takes hand-picked texts per record type, adds every prefix of each and a set
of single-byte changes, runs them through the reference reader (this folder's
Rust program, built offline from Debian's serde packages) and writes
"<type>\t<bytes>\tok" or "<type>\t<bytes>\terr\t<text>" lines, the bytes
written as printable ASCII with a doubled backslash and \\xHH for any other byte.

    tools/json_oracle/make_cases.py                  # the committed table
    tools/json_oracle/make_cases.py --all --out F    # every generated case

Two adjustments are made to the reference texts, where the system's rules
word things differently from the reference reader:
  * a floating-point value in a message always shows a decimal point
    ("floating point `1.0`", not "`1`");
  * in the object form of an externally tagged enumeration, a first key that
    is not a string is "key must be a string"; the reference reader words it
    as an invalid type, so such cases are left out here and tested by hand.
Cases whose acceptance depends on the reference reader's own number
rounding, or on its acceptance of a decimal point with no digit after a
very long integer, are left out too.
"""
import argparse
import os
import random
import re
import subprocess
import sys

from cases_data import BASE_CASES

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TARGET = os.environ.get("CARGO_TARGET_DIR", "/tmp/json_oracle_target")

MUTATION_BYTES = [b'"', b",", b"]", b"}", b":", b"x", b"0", b"\\", b"\n", b"-", b".", b"e",
                  b" ", b"\x01", b"\xff", b"[", b"{", b"n", b"t", b"1"]

TAGGED_TYPES = {"SyncOp", "ReasoningStep", "BatchProbe"}
# Types holding an externally tagged enumeration read from an object.
ENUM_TYPES = {"DecisionBox", "ReplyBox", "ResponseHeader", "ErrorEnvelope", "JournalLine", "RecentForget",
              "RecentForgetList", "ClientIdentitySettings"}
BAD_FIRST_KEY = re.compile(rb"\{[ \t\r\n]*[^\"} \t\r\n]")
POSITION = re.compile(r" at line (\d+) column (\d+)$")


def error_offset(data, result):
    m = POSITION.search(result)
    if not m:
        return len(data)
    line, column = int(m.group(1)), int(m.group(2))
    start = 0
    for _ in range(line - 1):
        start = data.index(b"\n", start) + 1
    return start + column


def build_oracle():
    subprocess.run(["cargo", "build", "--release", "-q"], cwd=HERE, check=True,
                   env=dict(os.environ, CARGO_TARGET_DIR=TARGET))
    return os.path.join(TARGET, "release", "json_oracle")


def variants(text, everything):
    out = [text]
    for i in range(len(text)):
        out.append(text[:i])
    for i in range(len(text)):
        for b in MUTATION_BYTES:
            if text[i:i + 1] != b:
                out.append(text[:i] + b + text[i + 1:])
        out.append(text[:i] + text[i + 1:])
    if not everything:
        # A sample for the committed table: the text, a spread of its
        # prefixes and a fixed random choice of its changes.
        rng = random.Random(len(text) * 7919 + text.count(b'"'))
        prefixes = out[1: len(text) + 1]
        changes = out[len(text) + 1:]
        step = max(1, len(prefixes) // 12)
        out = [text] + prefixes[::step] + rng.sample(changes, min(len(changes), 16))
    return out


LONG_INTEGER_POINT = re.compile(rb"\d{20,}\.(?!\d)")
FLOAT_NO_POINT = re.compile(r"floating point `(-?\d+)`")


def keep(kind, data, result):
    if LONG_INTEGER_POINT.search(data):
        return False
    # Numbers at the edge of the double range round differently.
    if re.search(rb"\d[eE][+]?3\d\d", data):
        return False
    if kind not in TAGGED_TYPES and "expected variant identifier" in result:
        return False
    if kind in ENUM_TYPES:
        bad = BAD_FIRST_KEY.search(data)
        if bad and bad.start() < error_offset(data, result):
            return False
    # The reference reader's decimal conversion is not always the nearest
    # double; long mantissas and large exponents show that in the text.
    if "floating point" in result:
        if re.search(rb"\d[\d.]{15,}", data):
            return False
        for m in re.finditer(rb"[eE][+-]?(\d+)", data):
            if int(m.group(1)) >= 23:
                return False
    return True


def escape_bytes(data):
    """Printable ASCII as itself, backslash doubled, every other byte as \\xHH."""
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def adjust(result):
    return FLOAT_NO_POINT.sub(lambda m: "floating point `%s.0`" % m.group(1), result)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--all", action="store_true", help="every generated case, not a sample")
    parser.add_argument("--out", default=os.path.join(ROOT, "tests/records/data/oracle_cases.tsv"))
    args = parser.parse_args()

    oracle = build_oracle()
    seen = set()
    lines = []
    for kind, texts in BASE_CASES:
        for text in texts:
            for data in variants(text, args.all):
                if (kind, data) in seen:
                    continue
                seen.add((kind, data))
                lines.append("%s\t%s" % (kind, data.hex()))
    proc = subprocess.run([oracle], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    out = []
    for line in proc.stdout.split("\n"):
        if not line:
            continue
        parts = line.split("\t")
        kind, hexdata, status = parts[0], parts[1], parts[2]
        result = parts[3] if len(parts) > 3 else ""
        if not keep(kind, bytes.fromhex(hexdata), result):
            continue
        text = escape_bytes(bytes.fromhex(hexdata))
        if status == "ok":
            out.append("%s\t%s\tok" % (kind, text))
        else:
            out.append("%s\t%s\terr\t%s" % (kind, text, adjust(result)))
    with open(args.out, "w") as f:
        f.write("# Generated by tools/json_oracle/make_cases.py; do not edit by hand.\n")
        f.write("\n".join(out) + "\n")
    print("%d cases written to %s" % (len(out), args.out), file=sys.stderr)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reads a configuration file back the way its clients' own parsers would
(Python's json or tomllib) and shows what a write changed, line by line.

usage: config_oracle.py json|toml <before> <after>

Prints one JSON object: "parsed" (the whole document after the write),
"removed" and "added" (the lines a line diff from before to after takes
out and puts in, line ends kept so CRLF and a missing final newline show),
and "net": each line whose count changed, with the change (a line diff may
pair lines in more than one way; the net change is the same for all), or
"error" when the file does not parse.
"""
import difflib
import json
import sys
import tomllib


def lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return data.decode("utf-8").splitlines(keepends=True)


def main():
    kind, before, after = sys.argv[1:4]
    out = {}
    with open(after, "rb") as f:
        data = f.read()
    try:
        out["parsed"] = json.loads(data) if kind == "json" else tomllib.loads(data.decode("utf-8"))
    except Exception as error:  # the client would refuse the file
        out["error"] = str(error)
    removed, added = [], []
    for line in difflib.ndiff(lines(before), lines(after)):
        if line.startswith("- "):
            removed.append(line[2:])
        elif line.startswith("+ "):
            added.append(line[2:])
    out["removed"] = removed
    out["added"] = added
    net = {}
    for line in added:
        net[line] = net.get(line, 0) + 1
    for line in removed:
        net[line] = net.get(line, 0) - 1
    out["net"] = {line: count for line, count in net.items() if count != 0}
    json.dump(out, sys.stdout)


main()

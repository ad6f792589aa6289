#!/usr/bin/env python3
"""A program run with keys: writes what it was given, exactly as the kernel
holds it (every environment entry, duplicates included, and its command
line), as JSON to the file named by its first argument, then ends with the
exit code given as its second."""
import json
import sys


def entries(path):
    with open(path, "rb") as f:
        return [e.decode("utf-8", "replace") for e in f.read().split(b"\0") if e]


with open(sys.argv[1], "w") as out:
    json.dump({"environ": entries("/proc/self/environ"), "cmdline": entries("/proc/self/cmdline")}, out)
sys.exit(int(sys.argv[2]))

#!/usr/bin/env python3
"""Checks that the built programs link only the layers they use.

The modules are static libraries, so a program holds whatever the objects it
reaches hold: one include of the wrong header can pull the store engine,
llama.cpp or Poppler into a program that never opens a store, runs a model or
reads a PDF. The module map holds the include arrows; this check holds what
actually landed in each program, read from its symbol table (`nm -C`) and
its dynamic section (`readelf -d`).

Usage: check_program_links.py [--nm NM] [--readelf READELF] <programs folder>
Prints every program that holds what it must not, with the first symbols
found, and exits 1 when there is one.
"""

import argparse
import pathlib
import re
import subprocess
import sys

# What a program must not hold: a name and the pattern of its symbols, whose
# plain text every match contains (a cheap test first: a program's demangled
# names run to tens of megabytes).
LLAMA = ("llama.cpp", re.compile(r"\bllama_"), "llama_")
ENGINE = ("the store engine", re.compile(r"\btq::engine::"), "tq::engine::")
POPPLER = ("Poppler", re.compile(r"\bpoppler::"), "poppler::")

# The programs that never open a store nor run a model, and the daemon, which
# leaves PDFs to its helper process.
RULES = {
    "tavelquorn_secret": [LLAMA, ENGINE],
    "tavelquorn_usage": [LLAMA, ENGINE],
    "tavelquorn_tray": [LLAMA, ENGINE],
    "tavelquorn_studio": [LLAMA, ENGINE],
    "tavelquorn_account": [LLAMA, ENGINE],
    "tavelquorn_relay_client": [LLAMA, ENGINE],
    "tavelquorn_daemon": [POPPLER],
}
# Shared libraries a program must not need, by the same names.
NEEDED = {
    "Poppler": re.compile(r"^libpoppler"),
}
SHOWN = 3

NM_LINE = re.compile(r"^(?:[0-9a-fA-F]+)?\s+[A-Za-z?-]\s+(.*)$")
NEEDED_LINE = re.compile(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]")


def symbols(nm, program):
    """The lines of the program's demangled symbol table, defined or not."""
    run = subprocess.run([nm, "-C", program], capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        return None, run.stderr.strip() or f"{nm} failed"
    lines = run.stdout.splitlines()
    if not any(NM_LINE.match(line) for line in lines[:1]):
        return None, "no symbol table (a stripped program cannot be checked)"
    return lines, None


def matching(lines, pattern, text):
    """The names on those lines that match, each line tested for the plain
    text first."""
    found = []
    for line in lines:
        if text in line:
            match = NM_LINE.match(line)
            if match and pattern.search(match.group(1)):
                found.append(match.group(1))
    return found


def needed(readelf, program):
    run = subprocess.run([readelf, "-d", program], capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        return None, run.stderr.strip() or f"{readelf} failed"
    return NEEDED_LINE.findall(run.stdout), None


def plural(count, word):
    return f"{count} {word}" + ("" if count == 1 else "s")


def check(folder, nm, readelf):
    problems = []
    for name, forbidden in RULES.items():
        program = folder / name
        if not program.is_file():
            problems.append(f"{name}: not found in {folder} (build it before this check)")
            continue
        lines, error = symbols(nm, program)
        if error:
            problems.append(f"{name}: {error}")
            continue
        for layer, pattern, text in forbidden:
            found = matching(lines, pattern, text)
            if found:
                # The layer's own functions first: they say more than a
                # template of someone else's that merely names its types.
                found.sort(key=lambda symbol: pattern.match(symbol) is None)
                shown = "; ".join(found[:SHOWN])
                problems.append(f"{name}: holds {plural(len(found), 'symbol')} of {layer}, such as {shown}")
        libraries, error = needed(readelf, program)
        if error:
            problems.append(f"{name}: {error}")
            continue
        for layer, _, _ in forbidden:
            pattern = NEEDED.get(layer)
            for library in libraries if pattern else []:
                if pattern.search(library):
                    problems.append(f"{name}: needs the shared library {library} of {layer}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("folder", type=pathlib.Path)
    args = parser.parse_args()
    problems = check(args.folder, args.nm or "nm", args.readelf or "readelf")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} program(s) link a layer they must not")
        return 1
    print(f"{len(RULES)} programs link only the layers they use")
    return 0


if __name__ == "__main__":
    sys.exit(main())

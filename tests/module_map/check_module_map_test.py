#!/usr/bin/env python3
"""The module map check over a small tree with one fault of each kind: it
must name every one, and only those."""

import pathlib
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_module_map  # noqa: E402

EXPECTED = [
    "docs/ARCHITECTURE.md: src/orphan has no row in the Modules table",
    "docs/ARCHITECTURE.md: the row src/gone names no module folder",
    "docs/ARCHITECTURE.md:8 (src/low): draws low -> mid, but src/mid stands below it in the table",
    "docs/ARCHITECTURE.md:8 (src/low): src/low/low.cc includes top/, but the map draws no arrow low -> top",
    "docs/ARCHITECTURE.md:9 (src/mid): \"tools\" in the may-touch modules is not a module under src/"
    " (free text goes after the \";\")",
    "docs/ARCHITECTURE.md:11 (src/top): draws top -> low, but nothing under src/top includes low/",
    "docs/ARCHITECTURE.md:11 (src/top): lists base, which every module may include unlisted",
    "src/low/CMakeLists.txt: src/low/low.cc includes mid/, but DEPS does not name mid",
    "src/low/CMakeLists.txt: src/low/low.cc includes top/, but DEPS does not name top",
    "src/mid/CMakeLists.txt: DEPS names top, but nothing under src/mid includes top/",
]


def main():
    fixture = pathlib.Path(__file__).resolve().parent / "fixture"
    problems = check_module_map.check(fixture)
    if problems == EXPECTED:
        print("the check names each fault of the fixture")
        return 0
    for line in sorted(set(EXPECTED) - set(problems)):
        print("not reported:", line)
    for line in sorted(set(problems) - set(EXPECTED)):
        print("reported without a fault:", line)
    if set(problems) == set(EXPECTED):
        print("reported in another order:", *problems, sep="\n  ")
    return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The link check over a folder of fixture programs: a clean one, one that
holds a symbol of each layer (and needs Poppler's library), and a missing
one. It must name every fault, per program by that program's own rules, and
nothing else.

Usage: check_program_links_test.py [--nm NM] [--readelf READELF] <clean> <dirty>
"""

import argparse
import pathlib
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_program_links  # noqa: E402

CLEAN = {"tavelquorn_tray"}
MISSING = {"tavelquorn_usage"}
# What each report line says, without the symbols it shows.
EXPECTED = {
    "tavelquorn_secret: holds 1 symbol of llama.cpp",
    "tavelquorn_secret: holds 1 symbol of the store engine",
    "tavelquorn_studio: holds 1 symbol of llama.cpp",
    "tavelquorn_studio: holds 1 symbol of the store engine",
    "tavelquorn_account: holds 1 symbol of llama.cpp",
    "tavelquorn_account: holds 1 symbol of the store engine",
    "tavelquorn_relay_client: holds 1 symbol of llama.cpp",
    "tavelquorn_relay_client: holds 1 symbol of the store engine",
    "tavelquorn_daemon: holds 1 symbol of Poppler",
    "tavelquorn_daemon: needs the shared library of Poppler",
    "tavelquorn_usage: not found",
}
SHOWN = {
    "llama.cpp": "llama_fixture_load",
    "the store engine": "tq::engine::fixture_open()",
    "Poppler": "poppler::",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("clean", type=pathlib.Path)
    parser.add_argument("dirty", type=pathlib.Path)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="tq-link-check-") as folder:
        folder = pathlib.Path(folder)
        for name in check_program_links.RULES:
            if name not in MISSING:
                shutil.copy(args.clean if name in CLEAN else args.dirty, folder / name)
        problems = check_program_links.check(folder, args.nm or "nm", args.readelf or "readelf")
    said = set()
    for problem in problems:
        holds = re.match(r"^(\S+: holds \d+ symbols? of (.+)), such as (.*)$", problem)
        needs = re.match(r"^(\S+: needs the shared library) \S+ (of .+)$", problem)
        missing = re.match(r"^(\S+: not found) in ", problem)
        if holds:
            said.add(holds.group(1))
            if SHOWN[holds.group(2)] not in holds.group(3):
                failures.append(f"shows the wrong symbols: {problem}")
        elif needs:
            said.add(f"{needs.group(1)} {needs.group(2)}")
        elif missing:
            said.add(missing.group(1))
        else:
            failures.append(f"reported in no known form: {problem}")
    failures += [f"not reported: {line}" for line in sorted(EXPECTED - said)]
    failures += [f"reported without a fault: {line}" for line in sorted(said - EXPECTED)]
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("the link check names each fault of the fixture programs")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""scripts/build against a build folder that was configured before: a
setting its caller passes that the folder's CMake cache does not hold yet
(or holds with another value) configures the folder again, and a folder
whose cache already holds every setting goes straight to ninja. cmake and
ninja are stand-ins that write down how they were called."""

import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(sys.argv[1]).resolve()
STAND_IN = """#!/bin/sh
printf '{tool} %s\\n' "$*" >> "{log}"
"""


def env_value(name):
    return subprocess.run(["bash", "-c", f'. "{ROOT}/scripts/env.sh"; printf %s "${name}"'],
                          check=True, capture_output=True, text=True).stdout


def run_build(work, cache_lines, args, configured=True):
    build = work / "build"
    build.mkdir()
    if configured:
        (build / "build.ninja").write_text("")
        (build / "CMakeCache.txt").write_text("".join(line + "\n" for line in cache_lines))
    bin_dir = work / "bin"
    bin_dir.mkdir()
    log = work / "calls.log"
    for tool in ("cmake", "ninja"):
        stand_in = bin_dir / tool
        stand_in.write_text(STAND_IN.format(tool=tool, log=log))
        stand_in.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TQ_BUILD_DIR=str(build), TQ_JOBS="1")
    subprocess.run(["bash", str(ROOT / "scripts/build"), *args], check=True, env=env)
    return log.read_text().splitlines() if log.exists() else []


def main():
    common = [
        "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo",
        f"TQ_LLAMA_PREFIX:PATH={env_value('TQ_LLAMA_PREFIX')}",
        f"TQ_GRAMMARS_DIR:PATH={env_value('TQ_GRAMMARS_DIR')}",
        "TQ_SANITIZE:STRING=",
        "TQ_OPTIMIZE:STRING=g",
    ]
    args = ["-DTQ_SANITIZE=", "-DTQ_OPTIMIZE=g", "-DTQ_DEBUG_INFO=none"]
    cases = [
        # (what, cache lines, configured before, whether cmake must run)
        ("a setting the cache lacks", common, True, True),
        ("a setting the cache holds with another value", common + ["TQ_DEBUG_INFO:STRING=lines"], True, True),
        ("every setting as the cache holds it", common + ["TQ_DEBUG_INFO:STRING=none"], True, False),
        ("another llama.cpp folder", [line for line in common if not line.startswith("TQ_LLAMA_PREFIX")] +
         ["TQ_LLAMA_PREFIX:PATH=/stale/llama", "TQ_DEBUG_INFO:STRING=none"], True, True),
        ("a folder never configured", [], False, True),
    ]
    failures = 0
    for what, cache_lines, configured, wants_cmake in cases:
        with tempfile.TemporaryDirectory(prefix="tq-script-build-") as work:
            calls = run_build(pathlib.Path(work), cache_lines, args, configured)
        cmake_calls = [call for call in calls if call.startswith("cmake ")]
        ninja_calls = [call for call in calls if call.startswith("ninja ")]
        ok = len(ninja_calls) == 1
        if wants_cmake:
            ok = ok and len(cmake_calls) == 1 and all(arg in cmake_calls[0].split(" ") for arg in args)
        else:
            ok = ok and not cmake_calls
        if not ok:
            failures += 1
            print(f"{what}: cmake {'should' if wants_cmake else 'should not'} configure again; calls:",
                  *calls, sep="\n  ")
    if failures == 0:
        print("scripts/build configures a folder again exactly when a setting changed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The test build (scripts/test, and so CI) compiles every target that
scripts/build compiles: both are configured for real, with the settings
each script passes, into throwaway folders, and every target the default
build's `all` holds must be in the test build's `all` too. A target left
out of the test build (the benchmarks, once) could stop compiling with
nothing in CI to see it, while a README command fails."""

import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(sys.argv[1]).resolve()


def env_list(name):
    out = subprocess.run(["bash", "-c", f'. "{ROOT}/scripts/env.sh"; printf "%s\\n" "${{{name}[@]}}"'],
                         check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def targets_of_all(build, extra):
    base = [f"-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DTQ_LLAMA_PREFIX={env_list('TQ_LLAMA_PREFIX')[0]}",
            f"-DTQ_GRAMMARS_DIR={env_list('TQ_GRAMMARS_DIR')[0]}"]
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", *base, *extra],
                   check=True, stdout=subprocess.DEVNULL)
    query = subprocess.run(["ninja", "-C", str(build), "-t", "query", "all"],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    # "all:", "  input: phony", then the inputs indented by four blanks, then "  outputs:".
    inputs, reading = set(), False
    for line in query:
        if line.startswith("  input:"):
            reading = True
        elif line.startswith("  outputs:"):
            reading = False
        elif reading and line.startswith("    "):
            inputs.add(line.strip())
    return inputs


def main():
    test_flags = env_list("TQ_TEST_BUILD_FLAGS")
    with tempfile.TemporaryDirectory(prefix="tq-build-targets-") as work:
        work = pathlib.Path(work)
        default = targets_of_all(work / "build", [])
        tests = targets_of_all(work / "build-test", ["-DTQ_SANITIZE=", *test_flags])
    if not default:
        print("the default build's `all` lists no target")
        return 1
    missing = sorted(default - tests)
    if missing:
        print(f"the test build ({' '.join(test_flags)}) leaves out {len(missing)} target(s) scripts/build compiles:",
              *missing[:40], sep="\n  ")
        return 1
    print(f"the test build compiles all {len(default)} targets of scripts/build")
    return 0


if __name__ == "__main__":
    sys.exit(main())

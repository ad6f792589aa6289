#!/usr/bin/env python3
"""Runs one program on a new pseudo-terminal, as a person at a terminal
would: the terminal is the program's controlling terminal and its standard
streams, keys can be typed before the program starts (they wait in the
terminal's input queue) and in answer to what it shows.

    pty_drive.py PLAN_JSON PROGRAM [ARGS...]

PLAN_JSON members, all optional:
  typeahead     text typed before the program starts
  steps         [[shown_text, typed_text], ...]: wait until shown_text has
                appeared (after the previous step's), then type typed_text
  stdout_file   the program's standard output goes to this file instead
  stdin_other   standard input is a second pseudo-terminal (not the
                controlling one) that already holds this text
  timeout       seconds for the whole run (default 20)

Prints one JSON object: {"exit": code or null, "signal": number or null,
"transcript": what the terminal showed, "timed_out": bool}.
"""
import json
import os
import pty
import select
import signal
import sys
import time


def main():
    plan = json.loads(sys.argv[1])
    command = sys.argv[2:]
    deadline = time.monotonic() + float(plan.get("timeout", 20))
    other_master = None
    other_slave = None
    if "stdin_other" in plan:
        other_master, other_slave = pty.openpty()
        os.write(other_master, plan["stdin_other"].encode())
    gate_read, gate_write = os.pipe()
    pid, master = pty.fork()
    if pid == 0:
        os.close(gate_write)
        os.read(gate_read, 1)
        if other_slave is not None:
            os.dup2(other_slave, 0)
        if "stdout_file" in plan:
            fd = os.open(plan["stdout_file"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 1)
        os.execv(command[0], command)
    os.close(gate_read)
    if plan.get("typeahead"):
        os.write(master, plan["typeahead"].encode())
    os.write(gate_write, b"g")
    os.close(gate_write)

    transcript = b""
    steps = [(shown.encode(), typed.encode()) for shown, typed in plan.get("steps", [])]
    searched_from = 0
    timed_out = False
    while True:
        while steps:
            found = transcript.find(steps[0][0], searched_from)
            if found < 0:
                break
            searched_from = found + len(steps[0][0])
            os.write(master, steps[0][1])
            steps.pop(0)
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([master], [], [], min(left, 0.5))
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        transcript += chunk
    _, status = os.waitpid(pid, 0)
    print(json.dumps({
        "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None,
        "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
        "transcript": transcript.decode("utf-8", "replace"),
        "timed_out": timed_out,
    }))


if __name__ == "__main__":
    main()

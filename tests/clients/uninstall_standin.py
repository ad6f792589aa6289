#!/usr/bin/env python3
# A stand-in for tavelquorn_uninstall --stop-daemon-only: ends the process
# named in the store's lock note and waits until it is gone.
import os
import signal
import sys
import time

args = sys.argv[1:]
store = args[args.index("--store-dir") + 1]
with open(os.path.join(store, ".tavelquorn.lock.info")) as f:
    pid = int(f.read().split()[1].rstrip(","))
print("stopping pid %d" % pid)
os.kill(pid, signal.SIGTERM)
deadline = time.monotonic() + 50
while time.monotonic() < deadline:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        print("stopped")
        sys.exit(0)
    time.sleep(0.05)
sys.exit(1)

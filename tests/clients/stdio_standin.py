#!/usr/bin/env python3
# A stand-in for the installed tavelquorn_stdio as the admin tool's restart
# relies on it: with nothing on its input it makes sure a daemon serves the
# store named by TAVELQUORN_DIR and exits 0. It starts the daemon program
# named by TQ_STANDIN_DAEMON in a session of its own and waits until the
# daemon says it listens.
import os
import subprocess
import sys
import time

daemon = os.environ["TQ_STANDIN_DAEMON"]
log = open(os.environ["TQ_STANDIN_DAEMON_LOG"], "wb")
child = subprocess.Popen([daemon], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                         start_new_session=True)
deadline = time.monotonic() + 50
while time.monotonic() < deadline:
    with open(os.environ["TQ_STANDIN_DAEMON_LOG"], "rb") as f:
        if b"listening on " in f.read():
            sys.exit(0)
    if child.poll() is not None:
        sys.stderr.write("the daemon ended with %d\n" % child.returncode)
        sys.exit(3)
    time.sleep(0.05)
sys.stderr.write("the daemon did not come up\n")
sys.exit(3)

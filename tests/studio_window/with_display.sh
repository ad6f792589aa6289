#!/bin/sh
# Runs a window test on a virtual X server with a session bus of its own.
# Where either is missing the test is skipped (exit 77) with a message, as
# the test itself does when no display can be opened.
for tool in xvfb-run Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing; skipping the window tests" >&2
    exit 77
  fi
done
exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$@"

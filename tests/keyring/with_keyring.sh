#!/bin/sh
# Runs a test program on a session bus of its own (dbus-run-session) with an
# unlocked desktop keyring on it: gnome-keyring's Secret Service, its
# password given on standard input, its keyrings in a fresh home folder.
# The bus starts no service by itself, so the tests alone start and stop the
# keyring. Where a tool is missing the test is skipped (exit 77) with a
# message.
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing; skipping the desktop keyring tests" >&2
    exit 77
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d "${TMPDIR:-/tmp}/tq-keyring-XXXXXX") || exit 1
mkdir -m 0700 "$home/run"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
TQ_KEYRING_PASSWORD=tq-keyring-test \
  dbus-run-session --config-file="$here/session.conf" -- sh -c '
    printf %s "$TQ_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
      { echo "gnome-keyring-daemon did not start; skipping the desktop keyring tests" >&2; exit 77; }
    # The daemon returns before its Secret Service owns its name on the bus,
    # and this bus starts nothing on a call: a first test asking meanwhile
    # would find no keyring. Up to 20 s for the name.
    tries=0
    until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      tries=$((tries + 1))
      if [ "$tries" -ge 200 ]; then
        echo "the keyring never took its name on the session bus; skipping the desktop keyring tests" >&2
        exit 77
      fi
      sleep 0.1
    done
    exec "$@"' sh "$@"
code=$?
rm -rf "$home"
exit $code

#!/bin/sh
# Runs one case of a test program as the user nobody: a case whose rules
# only bind a user without privileges (a folder nobody may read) skips
# itself under root, and CI runs as root. The program is copied into a
# fresh folder that nobody may read, since the build folder of a root clone
# need not be, and the case gets a temporary folder and a home of its own
# that nobody may write. Passes only when the case ran and passed; where
# this is no root, or setpriv is missing, it is skipped (exit 77) and the
# case runs as the user in its program's own test.
#   run_unprivileged.sh PROGRAM CASE
program=$1
name=$2
if [ "$(id -u)" != 0 ]; then
  echo "not root: $name runs unprivileged in its program's own test; skipping" >&2
  exit 77
fi
if ! command -v setpriv >/dev/null 2>&1 || ! id -u nobody >/dev/null 2>&1; then
  echo "setpriv or the user nobody is missing; skipping $name as nobody" >&2
  exit 77
fi
uid=$(id -u nobody)
gid=$(id -g nobody)
as_nobody() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all "$@"
}
# A folder under the temporary folder, or under /tmp when nobody cannot
# reach that one.
for base in "${TMPDIR:-/tmp}" /tmp; do
  work=$(mktemp -d "$base/tq-unprivileged-XXXXXX") || exit 1
  chmod 0755 "$work"
  if as_nobody test -x "$work"; then break; fi
  rm -rf "$work"
  work=
done
[ -n "$work" ] || { echo "no folder the user nobody can reach" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/program" && chmod 0755 "$work/program" || exit 1
mkdir -m 0700 "$work/tmp" "$work/home" && chown "$uid:$gid" "$work/tmp" "$work/home" || exit 1
output=$(cd "$work" && as_nobody env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" LANG=C.UTF-8 \
  OMP_WAIT_POLICY=PASSIVE "$work/program" --gtest_filter="$name" 2>&1)
code=$?
printf '%s\n' "$output"
[ $code -eq 0 ] || exit $code
case $output in
  *"[  SKIPPED ]"*) echo "$name skipped itself as nobody" >&2; exit 1 ;;
  *"[  PASSED  ] 1 test."*) exit 0 ;;
  *) echo "$name did not run" >&2; exit 1 ;;
esac

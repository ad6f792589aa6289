#!/usr/bin/env bash
# Installs the MCP tests' client, the official MCP TypeScript SDK pinned by
# client/package-lock.json, into a cache folder outside the clone keyed by
# that lock file, so fresh clones on this machine reuse it. Safe to run
# again. With --print-dir it only prints the folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/env.sh"

key=$(sha256sum "$here/client/package-lock.json" | cut -c1-16)
dir="$TQ_CACHE/mcp-sdk-client-$key"
if [ "${1:-}" = "--print-dir" ]; then
  echo "$dir"
  exit 0
fi
if [ -f "$dir/.complete" ]; then exit 0; fi

mkdir -p "$TQ_CACHE"
work=$(mktemp -d "$TQ_CACHE/mcp-sdk-client-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$here/client/package.json" "$here/client/package-lock.json" "$work/"
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
rm -rf "$dir"
mv "$work" "$dir"
trap - EXIT
touch "$dir/.complete"
echo "[setup] MCP SDK test client ready in $dir" >&2

# Shared settings of the project's scripts; sourced, not run.
TQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TQ_NODE_LLAMA_VERSION=3.21.1
# Heavy builds live outside the clone so fresh clones on this machine reuse them.
TQ_CACHE=${TQ_CACHE:-/var/cache/tavelquorn}
tq_cpu_key() {
  local flags; flags=$(grep -m1 -oE '\b(avx512f|avx2|avx|sse4_2)\b' /proc/cpuinfo | sort -u | tr '\n' '-')
  echo "$(uname -m)-${flags%-}"
}
TQ_LLAMA_PREFIX="$TQ_CACHE/llama-$TQ_NODE_LLAMA_VERSION-gcc$(gcc -dumpversion 2>/dev/null || echo none)-$(tq_cpu_key)"
# The tree-sitter grammars' C sources, keyed by the pin list that names them.
TQ_GRAMMARS_DIR="$TQ_CACHE/tree-sitter-grammars-$(sha256sum "$TQ_ROOT/scripts/tree-sitter-grammars.txt" | cut -c1-16)"
export CCACHE_DIR=${CCACHE_DIR:-$TQ_CACHE/ccache}
export TQ_ROOT TQ_CACHE TQ_LLAMA_PREFIX TQ_NODE_LLAMA_VERSION TQ_GRAMMARS_DIR
# Clones in other folders share cache entries: paths below the clone are
# hashed relative to it.
export CCACHE_BASEDIR="$TQ_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}

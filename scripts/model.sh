# The embedding model as scripts/run and scripts/install speak of it: where
# a daemon finds one by itself, which demo model they lend it when the
# person configured none, and the words that say so. Sourced after env.sh,
# not run; tq_demo_model needs build_dir (the build whose tiny test model is
# the last fallback).

# The value of $1 in the "env" of this system's entry in the Claude Desktop
# configuration, printed; fails when there is none.
tq_claude_desktop_env() {
  local config="${XDG_CONFIG_HOME:-$HOME/.config}/Claude/claude_desktop_config.json"
  [ -f "$config" ] || return 1
  python3 - "$config" "$1" <<'PY' 2>/dev/null
import json, sys
value = json.load(open(sys.argv[1]))["mcpServers"]["tavelquorn"]["env"].get(sys.argv[2])
if not isinstance(value, str):
    sys.exit(1)
print(value)
PY
}
tq_claude_desktop_model() { tq_claude_desktop_env TAVELQUORN_MODEL_PATH; }

# Sets demo_model, demo_name and demo_meaning: the GloVe word-vector model
# that setup writes, or, when it is missing, the tiny generated test model.
tq_demo_model() {
  if [ -f "$TQ_DEMO_EMBEDDER" ]; then
    demo_model="$TQ_DEMO_EMBEDDER"
    demo_name="the GloVe demo embedder ($(basename "$TQ_DEMO_EMBEDDER"): GloVe 6B word vectors, 100 dimensions, a memory's vector being the weighted average of its words')"
    demo_meaning="recall by meaning works word by word: memories that use related words (ferry, harbour, boat) are found together, but word order is not seen (\"dog bites man\" and \"man bites dog\" look alike) and words outside its 200,000-word English vocabulary (names, codes, rare terms) carry no meaning; they are still found by their words through full-text search"
  else
    demo_model="$build_dir/test-models/tiny-embed.gguf"
    demo_name="the tiny generated test model (tiny-embed.gguf: 64 dimensions, seeded random weights), because the GloVe demo embedder $TQ_DEMO_EMBEDDER is missing (scripts/setup writes it)"
    demo_meaning="its vectors carry no meaning, so recall finds memories by their words (full-text search) and not by what they mean"
  fi
}

# Whether $1 is the demo model tq_demo_model picks (after it ran).
tq_is_demo_model() {
  [ -n "$1" ] && [ -e "$1" ] && [ "$(realpath -e "$1")" = "$(realpath -e "$demo_model" 2>/dev/null)" ]
}

# What a lent demo model means, through the function named by $1; $2 says
# who uses it ("using the demo model" or the like).
tq_say_demo_model() {
  "$1" "no embedding model is configured: $2, $demo_name."
  "$1" "With it, $demo_meaning."
  "$1" "For real use, set TAVELQUORN_MODEL_PATH to a production embedding model (a nomic-embed-text-v1.5 GGUF file such as nomic-embed-text-v1.5.Q8_0.gguf) and run again."
  "$1" "Memories saved with one embedding model are tied to it: a store made with the demo model does not open with another model."
}

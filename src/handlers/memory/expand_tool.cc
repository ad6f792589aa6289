/*
 * Answers a key lookup in two stages. `expand` first takes the store guard and fills a `Gathered`
 * with the memory, its history, children and pieces, applying the limits of a remote caller before
 * the guard ends. The reply is then built from those copies without holding the store. Lookup
 * errors are kept as values and reported together after the guard, while a key that yields no
 * memory becomes a `not_found` reply, not an error. The order matters: the memory is withheld
 * first, so later steps treat it as absent.
 */
#include "handlers/memory/expand_tool.h"

#include <chrono>

#include "base/time.h"
#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "handlers/memory/memory_views.h"
#include "handlers/result_helpers.h"
#include "handlers/visibility.h"
#include "ranking/memory_object.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;

// What the one store section gathers.
struct Gathered {
  // Each result starts as a success that holds nothing, so a skipped lookup (history not asked
  // for, no pieces to look for) reads as empty and not as a failure.
  EngineResult<std::optional<engine::MemoryObject>> memory = std::optional<engine::MemoryObject>();
  EngineResult<std::vector<ObjectKey>> history = std::vector<ObjectKey>();
  EngineResult<std::vector<ObjectKey>> children = std::vector<ObjectKey>();
  EngineResult<std::optional<engine::GroupPieces>> pieces = std::optional<engine::GroupPieces>();
  std::filesystem::path store_dir;
};

// Null stands both for a failed load and for a load that found nothing. The pointer leads into
// `g`, so it must be fetched again after `g.memory` is replaced.
const engine::MemoryObject* found_memory(const Gathered& g) {
  return g.memory.ok() && g.memory.value() ? &*g.memory.value() : nullptr;
}

// Keys whose memory carries a hidden tag leave the list.
void drop_hidden(const engine::Store& store, const std::vector<std::string>& hidden, std::vector<ObjectKey>& keys) {
  if (hidden.empty()) return;
  std::erase_if(keys, [&](const ObjectKey& key) { return store.has_any_tag(key, hidden); });
}

// Serves both a key with no memory and a memory withheld from a remote caller, so the two replies
// are built alike. The source is "user" whatever the key is.
catalogue::ExpandResult not_found(const ObjectKey& key) {
  catalogue::ExpandResult out;
  out.found = false;
  out.key = format_object_key(key);
  out.source = "user";
  return out;
}

std::vector<std::string> key_texts(const std::vector<ObjectKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const ObjectKey& key : keys) out.push_back(format_object_key(key));
  return out;
}

}  // namespace

mcp::RpcResult<catalogue::ExpandResult> expand(catalogue::ExpandParams params, CallContext& call) {
  const auto started = Clock::now();
  auto parsed = parse_object_key(params.key);
  if (!parsed.ok()) return make_err(std::move(parsed).error());
  const ObjectKey key = parsed.value();
  call.diag("expand: " + format_object_key(key) + " (edges=" + (params.edges ? "true" : "false") +
            " history=" + (params.history ? "true" : "false") + ")");
  if (!call.services().store) return make_err(mcp::rpc_error(mcp::kInternalError, "the store is not open"));

  Gathered g;
  {
    auto guard = call.lock_with_deadline();
    if (!guard.ok()) return make_err(std::move(guard).error());
    const engine::Store& store = *guard.value();
    // A failed load does not return here. It stays in `g.memory`, and the steps below see it as no
    // memory until the errors are sorted out after the guard.
    g.memory = store.load_object(key);
    const bool remote = call.remote();
    std::vector<std::string> hidden;
    // Without a memory the reply carries no edges, history or children, so the hidden tags are not
    // worked out and the filters further down have nothing to do.
    if (remote && found_memory(g)) {
      hidden = relay_hidden_source_tags(call, store);
      // What a remote caller may not see reads as a missing key: anything
      // but a memory, a memory of a hidden source kind, and a forgotten
      // memory's last content.
      if (g.memory.value()->deleted || hidden_from_remote(store, key, hidden)) g.memory = std::optional<engine::MemoryObject>();
    }
    // Looked up anew because the memory may just have been emptied. A withheld memory therefore
    // skips both the partition check, whose error would show that it exists, and the access
    // record.
    if (const engine::MemoryObject* memory = found_memory(g)) {
      // An empty partition list sets no limit here. With a list, a memory in another partition
      // ends the call before its access is noted.
      if (const auto& scope = call.relay_scope(); scope && !scope->partitions.empty()) {
        if (!partition_id_set(scope->partitions).contains(memory->partition_id)) {
          return make_err(read_only_action_error(*scope, "expand", "key " + format_object_key(key)));
        }
      }
      store.note_access(std::span<const ObjectKey>(&key, 1));
    }
    // History and children are read even when no memory was found. The `not_found` reply drops
    // them, but a failure in either still turns the answer into an error.
    if (params.history) g.history = store.predecessor_keys(key);
    g.children = store.sources().chunks_of_state_record(key);
    if (const engine::MemoryObject* memory = found_memory(g); memory && !memory->deleted) {
      g.pieces = store.group_pieces(key);
    }
    g.store_dir = store.dir();
    // Linked keys are judged here because `has_any_tag` needs the store, and the guard ends with
    // this block.
    if (remote) {
      if (g.memory.ok() && g.memory.value() && !hidden.empty()) {
        std::erase_if(g.memory.value()->edges,
                      [&](const engine::MemoryEdge& edge) { return store.has_any_tag(edge.key, hidden); });
      }
      if (g.history.ok()) drop_hidden(store, hidden, g.history.value());
      if (g.children.ok()) drop_hidden(store, hidden, g.children.value());
    }
  }

  // When several lookups failed, the first in this order is the one reported. Past this check all
  // four results hold a value, which the `value()` calls below rely on.
  const EngineError* failed = !g.pieces.ok()     ? &g.pieces.error()
                              : !g.memory.ok()   ? &g.memory.error()
                              : !g.history.ok()  ? &g.history.error()
                              : !g.children.ok() ? &g.children.error()
                                                 : nullptr;
  if (failed != nullptr) {
    mcp::RpcError error = engine_error_to_mcp_error(*failed);
    call.diag("expand -> error: " + error_debug_text(error) + " (" + elapsed_text(Clock::now() - started) + ")");
    return make_err(std::move(error));
  }
  const engine::MemoryObject* memory = found_memory(g);
  call.diag(std::string("expand -> ok: found=") + (memory ? "true" : "false") + " (" +
            elapsed_text(Clock::now() - started) + ")");
  if (!memory) return not_found(key);

  catalogue::ExpandResult out;
  out.found = true;
  out.key = format_object_key(memory->key);
  out.text = memory->text;
  if (const auto& pieces = g.pieces.value()) {
    if (params.piece_only) {
      // A position beyond the stored texts gives an empty text, and one beyond the `glued` flags
      // counts as not glued.
      out.text = pieces->position < pieces->texts.size() ? pieces->texts[pieces->position] : std::string();
      out.glued = pieces->position < pieces->glued.size() && pieces->glued[pieces->position];
    } else {
      ranking::MemoryGroupView view;
      for (size_t i = 0; i < pieces->texts.size(); ++i) {
        // The flags may be fewer than the texts; a piece without one is joined as not glued.
        const bool glued = i < pieces->glued.size() && pieces->glued[i];
        view.parts.push_back(ranking::MemoryTextPart{pieces->texts[i], glued ? std::optional<bool>(true) : std::nullopt});
      }
      out.text = ranking::join_text_parts(view);
    }
    // The cut is made after joining, so the cap covers the whole text and not each piece. `kept`
    // is only measured: the string is shrunk to its length.
    auto [kept, cut] = truncate_at_char_boundary(out.text, kExpandTextLimitBytes);
    out.text.resize(kept.size());
    out.truncated = cut;
    out.chunk_keys = key_texts(pieces->keys);
    out.requested_piece = pieces->position;
    // With 3 keys present for a memory split into 4 pieces, 3 < 4 marks the reply incomplete.
    out.incomplete = pieces->keys.size() < pieces->pieces;
  }
  out.tags = memory->tags;
  out.heading_path = memory->heading_path;
  MemorySource source = memory_source_of(*memory);
  out.source = std::move(source.source);
  out.connector_id = std::move(source.connector_id);
  out.source_uri = std::move(source.source_uri);
  out.created_at = base::format_rfc3339_ms(memory->created_unix_ms);
  // Takes the text as it stands after joining, picking and cutting, not the memory's own stored
  // text.
  SourceDate date = memory_source_date(*memory, out.text);
  out.source_date = std::move(date.date);
  out.source_date_kind = std::move(date.kind);
  out.object_type = memory->object_type;
  out.pending = memory->pending;
  out.authoritative = memory->authoritative;
  out.injection_flagged = memory->injection_flagged;
  if (params.edges) out.edges = edges_out_for(memory->edges);
  out.partition = memory->partition_name;
  out.partition_id = format_object_key(memory->partition_id);
  out.branch_scope = memory->branch_scope;
  if (memory->author) {
    out.author = catalogue::AuthorOut{memory->author->client, memory->author->session, memory->author->account,
                                      memory->author->device};
  }
  // `source` has been moved from by now, so the vault lookups read the connector and address from
  // `out`. The store directory was copied under the guard for this use.
  VaultGraphs* graphs = call.services().vault_graphs.get();
  out.vault_note = vault_note_for(graphs, g.store_dir, out.connector_id, out.source_uri);
  out.vault_links = vault_links_for(graphs, g.store_dir, out.connector_id, out.source_uri);
  out.deleted = memory->deleted;
  if (memory->deleted_at) out.deleted_at = base::format_rfc3339_ms(*memory->deleted_at);
  out.history = key_texts(g.history.value());
  out.children = key_texts(g.children.value());
  return out;
}

}  // namespace tq::handlers

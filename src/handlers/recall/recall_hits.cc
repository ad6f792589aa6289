/*
 * Flattens ranked candidates into the records a recall answer shows. Each candidate is converted
 * by itself and the input order is kept, so the ranking done earlier survives.
 */
#include "handlers/recall/recall_hits.h"

#include "base/time.h"
#include "engine/recall_dates.h"
#include "handlers/result_helpers.h"

namespace tq::handlers {

// Distance 0 gives 1, distance 2 gives 0 and distance 4 gives -1, so opposite vectors yield a
// negative relevance.
float hit_relevance(float distance) { return 1.0f - distance / 2.0f; }

std::vector<catalogue::RecallHitOut> build_recall_hits(const std::vector<engine::RecallCandidate>& candidates,
                                                       const std::filesystem::path& store_dir,
                                                       const std::map<ObjectKey, int64_t>& piece_days,
                                                       VaultGraphs* graphs) {
  std::vector<catalogue::RecallHitOut> hits;
  hits.reserve(candidates.size());
  for (const engine::RecallCandidate& c : candidates) {
    catalogue::RecallHitOut hit;
    hit.key = c.key.to_string();
    hit.relevance = hit_relevance(c.distance);
    hit.text = c.text;
    hit.tags = c.tags;
    hit.heading_path = c.heading_path;
    // A candidate without provenance passes an empty option, leaving the helper to derive the
    // source fields without a connector.
    MemorySource source = memory_source_fields(
        c.provenance ? std::optional(std::make_pair(c.provenance->connector_id, c.provenance->source_uri))
                     : std::nullopt);
    hit.source = std::move(source.source);
    hit.connector_id = std::move(source.connector_id);
    hit.source_uri = std::move(source.source_uri);
    hit.created_at = base::format_rfc3339_ms(c.created_unix_ms);
    const auto day = piece_days.find(c.key);
    // A day from piece_days wins outright; the tags, the bracketed date in the text and the
    // creation time are consulted only when the key has no entry there.
    SourceDate date = day != piece_days.end()
                          ? SourceDate{base::format_rfc3339_day(day->second), "stamp"}
                          : source_date_of(c.tags, engine::parse_bracketed_date(c.text), c.created_unix_ms);
    hit.source_date = std::move(date.date);
    hit.source_date_kind = std::move(date.kind);
    hit.object_type = c.object_type;
    hit.authoritative = c.authoritative;
    hit.injection_flagged = c.injection_flagged;
    hit.edges = edges_out_for(c.edges);
    hit.partition = c.partition_name;
    hit.partition_id = c.partition_id.to_string();
    hit.branch_scope = c.branch_scope;
    // Reads the connector id and uri already stored in the hit, so it must come after the source
    // fields are set.
    hit.vault_note = vault_note_for(graphs, store_dir, hit.connector_id, hit.source_uri);
    // The same files go out in two forms, joined text and separate fields; pushing both in one
    // loop keeps equal indexes on the same file.
    for (const ranking::ChunkProvenance& other : c.also_in) {
      hit.also_in.push_back(other.connector_id + ":" + other.source_uri);
      hit.also_in_sources.push_back(catalogue::AlsoInSourceOut{other.connector_id, other.source_uri});
    }
    if (c.piece) hit.piece = catalogue::PieceOut{c.piece->index, c.piece->pieces};
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tq::handlers

/*
 * Turns one stored memory into the record a listing shows, with source and date worked out by two
 * helpers that can also be called alone; it takes no lock and reads no store.
 */
#include "handlers/memory/memory_views.h"

#include "base/time.h"
#include "engine/recall_dates.h"

namespace tq::handlers {

MemorySource memory_source_of(const engine::MemoryObject& memory) {
  if (!memory.provenance) return memory_source_fields(std::nullopt);
  return memory_source_fields(std::make_pair(memory.provenance->connector_id, memory.provenance->source_uri));
}

SourceDate memory_source_date(const engine::MemoryObject& memory, std::string_view text) {
  // All three candidates are handed over at once; the choice between them is made in
  // source_date_of.
  return source_date_of(memory.tags, engine::parse_bracketed_date(text), memory.created_unix_ms);
}

catalogue::MemoryOut memory_out(const engine::MemoryObject& memory, std::optional<int64_t> piece_day) {
  catalogue::MemoryOut out;
  out.key = memory.key.to_string();
  out.text = memory.text;
  out.tags = memory.tags;
  out.heading_path = memory.heading_path;
  MemorySource source = memory_source_of(memory);
  out.source = std::move(source.source);
  out.connector_id = std::move(source.connector_id);
  out.source_uri = std::move(source.source_uri);
  out.created_at = base::format_rfc3339_ms(memory.created_unix_ms);
  // A given day overrides the memory's own tags, text and creation time. The optional is tested,
  // not its value, so day 0 counts as known.
  SourceDate date = piece_day ? SourceDate{base::format_rfc3339_day(*piece_day), "stamp"}
                              : memory_source_date(memory, memory.text);
  out.source_date = std::move(date.date);
  out.source_date_kind = std::move(date.kind);
  out.object_type = memory.object_type;
  out.pending = memory.pending;
  out.authoritative = memory.authoritative;
  out.injection_flagged = memory.injection_flagged;
  // No call context arrives here, so edges a remote caller may not see must be filtered outside
  // this function.
  out.edges = edges_out_for(memory.edges);
  out.partition = memory.partition_name;
  out.partition_id = memory.partition_id.to_string();
  out.branch_scope = memory.branch_scope;
  if (memory.piece) out.piece = catalogue::PieceOut{memory.piece->index, memory.piece->pieces};
  return out;
}

}  // namespace tq::handlers

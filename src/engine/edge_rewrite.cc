// A new relation is written on both ends: the source carries it among its
// outgoing edges, and the target gets a new record whose incoming-edge list
// names the source. This file builds the target's side.
#include "engine/edge_rewrite.h"

#include "engine/store.h"

namespace tq::engine {

std::vector<ObjectKey> supersedes_targets(const std::vector<Edge>& edges) {
  std::vector<ObjectKey> targets;
  for (const Edge& edge : edges)
    if (edge.relation_type == kSupersedes) targets.push_back(edge.to);
  return targets;
}

Sections with_incoming_edges(const Sections& sections, const std::vector<Edge>& edges) {
  Sections out;
  out.reserve(sections.size() + 1);
  for (const store::Section& section : sections)
    if (section.kind != kind_byte(SectionKind::EdgesIn)) out.push_back(section);
  out.push_back(store::Section{kind_byte(SectionKind::EdgesIn), encode_edges_section(edges)});
  return out;
}

EngineStatus Store::rewrite_edges(store::GroupBuilder& group, const ObjectKey& target,
                                  const std::vector<Edge>& edges) const {
  const std::optional<store::IndexEntry> entry = key_index_.get(target);
  if (!entry || entry->deleted) {
    return make_err(EngineError(EngineError::Kind::RelationTargetNotFound,
                                "relation target " + target.to_string() + " does not exist or has been forgotten"));
  }
  TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) {
    return make_err(EngineError(EngineError::Kind::RelationTargetNotFound,
                                "relation target " + target.to_string() + " is not an ordinary object"));
  }
  std::vector<Edge> combined = decode_edges_section(body->sections, SectionKind::EdgesIn);
  combined.insert(combined.end(), edges.begin(), edges.end());

  // The read expanded any dictionary-compressed section, so the copy is
  // written plain and its header must not claim a dictionary.
  store::DataBody rewritten;
  rewritten.header = body->header;
  rewritten.header.dict_id = 0;
  rewritten.sections = with_incoming_edges(body->sections, combined);
  group.add(store::record_type::kMemory, target, std::move(rewritten));
  return {};
}

}  // namespace tq::engine

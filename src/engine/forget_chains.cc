// Walks along "supersedes" edges: the newest version a key leads to, every
// version linked to it in either direction, and how much a forget would
// touch. All bounded, so a damaged or cyclic chain cannot loop for ever.
#include <algorithm>
#include <unordered_set>

#include "engine/store.h"

namespace tq::engine {

namespace {

// Ends newest_in_chain on a cycle; the key reached by then is returned as the result, not an
// error.
constexpr size_t kChainWalkSteps = 10'000;
// Tested before a member is read, and all edges of that member are still appended, so a chain can
// end up longer than this.
constexpr size_t kChainWidenLimit = 9'999;

std::optional<ObjectKey> first_supersedes(const std::vector<Edge>& edges) {
  for (const Edge& edge : edges)
    if (edge.relation_type == kSupersedes) return edge.to;
  return std::nullopt;
}

}  // namespace

EngineResult<ObjectKey> Store::newest_in_chain(const ObjectKey& key) const {
  ObjectKey current = key;
  for (size_t step = 0; step < kChainWalkSteps; ++step) {
    const std::optional<store::IndexEntry> entry = key_index_.get(current);
    if (!entry) break;
    TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    if (!body) break;
    // In an incoming list, `to` names the edge's source, which is the newer version. If several
    // versions supersede this one, the first in list order is followed.
    std::optional<ObjectKey> newer = first_supersedes(decode_edges_section(body->sections, SectionKind::EdgesIn));
    if (!newer) break;
    current = *newer;
  }
  return current;
}

// Starts from the newest version and its predecessors, then widens along the edges of the members
// found. The result begins with the head and holds no key twice.
EngineResult<std::vector<ObjectKey>> Store::version_chain(const ObjectKey& key) const {
  TQ_ASSIGN_OR_RETURN(ObjectKey head, newest_in_chain(key));
  std::vector<ObjectKey> chain{head};
  std::unordered_set<ObjectKey, ObjectKeyHash> seen{head};
  auto append = [&](const ObjectKey& k) {
    if (seen.insert(k).second) chain.push_back(k);
  };
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> older, predecessor_keys(head));
  for (const ObjectKey& k : older) append(k);
  // The way back from the head may miss the key asked about, for instance on another branch, so it
  // is added with its own predecessors.
  if (!seen.contains(key)) {
    append(key);
    TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> own_older, predecessor_keys(key));
    for (const ObjectKey& k : own_older) append(k);
  }
  // The chain grows while it is walked by index, so keys appended here are read in later turns;
  // `seen` keeps a cycle from adding them again.
  for (size_t i = 0; i < chain.size() && chain.size() <= kChainWidenLimit; ++i) {
    const std::optional<store::IndexEntry> entry = key_index_.get(chain[i]);
    if (!entry) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    if (!body) continue;
    for (SectionKind kind : {SectionKind::EdgesIn, SectionKind::EdgesOut})
      for (const Edge& edge : decode_edges_section(body->sections, kind))
        if (edge.relation_type == kSupersedes) append(edge.to);
  }
  return chain;
}

// Tests in the same order as forget_keys: connector source, then piece group, then chain. The
// chain flag has no effect on the first two.
EngineResult<ForgetImpact> Store::forget_impact(const ObjectKey& key, bool chain) const {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!entry || entry->deleted || entry->record_type == store::record_type::kPartition) return ForgetImpact{0, 0};
  TQ_ASSIGN_OR_RETURN(std::optional<MemoryObject> object, load_object(key));
  if (object && object->provenance) return ForgetImpact{0, 1};
  TQ_ASSIGN_OR_RETURN(auto group, group_piece_keys(key));
  if (group) {
    const uint64_t pieces = group->piece_keys.size();
    return ForgetImpact{std::max<uint64_t>(pieces, 1), 1};
  }
  if (!chain) return ForgetImpact{1, 1};
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> versions, version_chain(key));
  uint64_t live = 0;
  for (const ObjectKey& k : versions) {
    const std::optional<store::IndexEntry> e = key_index_.get(k);
    live += (e && !e->deleted) ? 1 : 0;
  }
  // Four versions with one already deleted give {3, 3}.
  live = std::max<uint64_t>(live, 1);
  return ForgetImpact{live, live};
}

}  // namespace tq::engine

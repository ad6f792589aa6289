// Reading one memory back: the key's newest record turned into a
// MemoryObject with what the store knows around it (partition name, piece
// position, whether its edges still point at live evidence), and the small
// read helpers beside it.
#include <algorithm>
#include <unordered_map>

#include "engine/store.h"
#include "engine/store_internals.h"

namespace tq::engine {

namespace {

// A record is on too many distinct targets to read them all once this is
// passed; the filter index then narrows them to those that can be superseded.
constexpr size_t kTargetsBeforeNarrowing = 31;

// Accepts any record type, since an edge may end at something other than a memory.
bool has_live_entry(const store::KeyIndex& index, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = index.get(key);
  return entry && !entry->deleted;
}

ranking::MemoryAuthor author_of(const Author& author) {
  return ranking::MemoryAuthor{author.client, author.session, author.account, author.device};
}

}  // namespace

namespace {

// Decides, once per distinct target, whether an outgoing edge to it no
// longer points at live evidence.
class StaleTargets {
 public:
  // Repeated targets are counted once. From 32 distinct targets on, one pass over the filter index
  // collects every superseded target, so that most of the checks may do without a record read.
  StaleTargets(const Store& store, const std::vector<Edge>& out_edges) : store_(store) {
    std::vector<ObjectKey> distinct;
    for (const Edge& e : out_edges)
      if (std::find(distinct.begin(), distinct.end(), e.to) == distinct.end()) distinct.push_back(e.to);
    const auto& filters = StoreInternals::derived(store_).filter_index;
    if (filters && distinct.size() > kTargetsBeforeNarrowing) {
      may_be_superseded_.emplace();
      for (const auto& [source, entry] : *filters)
        for (const ObjectKey& target : entry.supersedes_targets) may_be_superseded_->insert(target);
    }
  }

  // Several edges may lead to one target; remembering the answer keeps that to a single record
  // read.
  bool stale(const ObjectKey& target) {
    if (auto it = answers_.find(target); it != answers_.end()) return it->second;
    const bool answer = decide(target);
    answers_.emplace(target, answer);
    return answer;
  }

 private:
  // Goes from cheap to costly: key index, filter index, then the record itself. Whatever cannot be
  // confirmed as live evidence counts as stale.
  bool decide(const ObjectKey& target) const {
    const std::optional<store::IndexEntry> entry = store_.find_entry(target);
    if (!entry || entry->deleted) return true;
    const auto& filters = StoreInternals::derived(store_).filter_index;
    bool known_to_filters = false;
    if (filters) {
      if (auto it = filters->find(target); it != filters->end()) {
        if (it->second.pending) return true;
        known_to_filters = true;
      }
    }
    // Absence from the set proves something only for a target the filter index knows; others still
    // need their record. Presence is no verdict either, because the incoming edges must show that
    // the superseding memory is live.
    if (known_to_filters && may_be_superseded_ && !may_be_superseded_->contains(target)) return false;

    auto record = store_.read_record(*entry);
    // A target that cannot be read makes its edge stale instead of failing the load of the memory
    // that points at it.
    if (!record.ok()) return true;
    const store::DataBody* body = store::as_data(record->body);
    if (!body || !store::is_data_record_type(record->record_type)) return true;
    // Needed for targets without a filter entry, whose pending state has not been tested yet.
    if (body->header.pending) return true;
    // Being superseded counts only while the superseding memory is live; once that one is
    // forgotten, the target is good evidence again.
    for (const Edge& in : decode_edges_section(body->sections, SectionKind::EdgesIn))
      if (in.relation_type == kSupersedes && has_live_entry(StoreInternals::key_index(store_), in.to)) return true;
    return false;
  }

  // Held by reference, so the store must outlive this object.
  const Store& store_;
  // Unset means that no narrowing was done; a set that is present but empty means that no target
  // is superseded.
  std::optional<KeySet> may_be_superseded_;
  std::unordered_map<ObjectKey, bool, ObjectKeyHash> answers_;
};

}  // namespace

// None stands for an unknown key, a partition record or a record without data, while a failed read
// is an error. Forgotten records are loaded too, so callers have to look at the deleted flag.
EngineResult<std::optional<MemoryObject>> Store::load_object(const ObjectKey& key) const {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!entry || entry->record_type == store::record_type::kPartition) return std::optional<MemoryObject>();
  TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body || !store::is_data_record_type(record.record_type)) return std::optional<MemoryObject>();
  // A reference into the record read above, which must stay in place until the object is filled.
  const Sections& sections = body->sections;

  MemoryObject object;
  object.key = key;
  object.created_unix_ms = key_created_ms(key);
  object.text = decode_text_section(sections).value_or(std::string());
  object.tags = decode_tags_section(sections);
  ChunkOrigin origin = decode_chunk_origin_sections(sections);
  object.heading_path = std::move(origin.heading_path);
  if (origin.provenance)
    object.provenance = ranking::ChunkProvenance{origin.provenance->connector_id, origin.provenance->source_uri};
  object.object_type = decode_object_type_section(sections);

  const std::vector<Edge> out_edges = decode_edges_section(sections, SectionKind::EdgesOut);
  // One instance serves all outgoing edges, since its remembered answers are what saves repeated
  // reads.
  StaleTargets targets(*this, out_edges);
  for (const Edge& e : out_edges)
    object.edges.push_back(MemoryEdge{e.to, e.relation_type, ranking::EdgeDirection::Out, targets.stale(e.to)});
  for (const Edge& e : decode_edges_section(sections, SectionKind::EdgesIn)) {
    // An incoming edge goes stale only if it is a supersedes edge whose source is no longer live;
    // other relations are not checked.
    const bool stale = e.relation_type == kSupersedes && !has_live_entry(key_index_, e.to);
    object.edges.push_back(MemoryEdge{e.to, e.relation_type, ranking::EdgeDirection::In, stale});
  }

  object.partition_id = decode_partition_section(sections);
  // The zero key is the default partition, whose name is fixed and needs no lookup.
  if (store::is_zero_key(object.partition_id)) {
    object.partition_name = std::string(kDefaultPartitionName);
  } else {
    // Missing metadata only leads to a placeholder name with the partition's id, but a failed
    // metadata read fails the whole load.
    TQ_ASSIGN_OR_RETURN(std::optional<PartitionMetaOnDisk> meta, partitions_.meta(object.partition_id));
    object.partition_name =
        meta ? meta->display_name : "(unknown partition " + object.partition_id.to_string() + ")";
  }

  object.branch_scope = decode_branch_scope_section(sections);
  if (std::optional<Author> author = decode_author_section(sections)) object.author = author_of(*author);
  if (std::optional<MemoryGroupRef> group = decode_memory_group_section(sections)) {
    uint32_t pieces = decode_group_shape_section(sections).pieces;
    // If the record gives no count, the number of keys listed for the group stands in; it stays 0
    // if the group is not listed.
    if (pieces == 0) {
      const auto& groups = derived_.group_index.groups();
      if (auto it = groups.find(group->group_id); it != groups.end())
        pieces = static_cast<uint32_t>(it->second.size());
    }
    // A position is given only if it makes sense: with 2 pieces counted, index 1 is shown, but
    // index 2 gets none. A group of one counts as not split.
    if (pieces >= 2 && group->index < pieces) object.piece = ranking::PiecePosition{group->index, pieces};
  }

  object.pending = body->header.pending;
  object.authoritative = body->header.authoritative;
  object.injection_flagged = body->header.injection_flagged;
  // Whether the memory is deleted comes from the index entry; the record header only supplies the
  // time.
  object.deleted = entry->deleted;
  if (entry->deleted) object.deleted_at = body->header.deleted_at;
  return std::optional<MemoryObject>(std::move(object));
}

// None covers missing, forgotten and unreadable keys alike. It differs from the zero key, which is
// a real answer: the default partition.
std::optional<ObjectKey> Store::partition_of_key(const ObjectKey& key) const {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!entry || entry->deleted) return std::nullopt;
  auto record = read_record(*entry);
  if (!record.ok()) return std::nullopt;
  const store::DataBody* body = store::as_data(record->body);
  if (!body || !store::is_data_record_type(record->record_type)) return std::nullopt;
  return decode_partition_section(body->sections);
}

uint64_t Store::count_live_keys(std::span<const ObjectKey> keys) const {
  uint64_t live = 0;
  // A key given twice is counted twice.
  for (const ObjectKey& key : keys) live += has_live_entry(key_index_, key) ? 1 : 0;
  return live;
}

// Returns the live pieces by index and then key, from the group index when it is usable and
// otherwise by reading every live memory. An unknown group gives an empty list, not an error.
EngineResult<std::vector<ObjectKey>> Store::group_pieces_by_id(const ObjectKey& group_id) const {
  // The index comes first in the pair, so that plain pair comparison sorts by piece index and then
  // by key.
  std::vector<std::pair<uint32_t, ObjectKey>> pieces;
  const auto is_live_memory = [](const store::IndexEntry& e) {
    return e.record_type == store::record_type::kMemory && !e.deleted;
  };
  if (group_index_enabled_ && derived_.filter_index) {
    const auto& groups = derived_.group_index.groups();
    auto candidates = groups.find(group_id);
    if (candidates != groups.end()) {
      for (const ObjectKey& key : candidates->second) {
        const std::optional<store::IndexEntry> entry = key_index_.get(key);
        if (!entry || !is_live_memory(*entry)) continue;
        auto filter = derived_.filter_index->find(key);
        // The filter entry has to confirm the group before the key is taken, and it supplies the
        // piece index without a record read.
        if (filter == derived_.filter_index->end() || !filter->second.memory_group ||
            filter->second.memory_group->group_id != group_id)
          continue;
        // Keeps a key that is listed more than once from appearing twice in the answer.
        if (std::any_of(pieces.begin(), pieces.end(), [&](const auto& p) { return p.second == key; })) continue;
        pieces.emplace_back(filter->second.memory_group->index, key);
      }
    }
    std::sort(pieces.begin(), pieces.end());
  } else {
    for (const auto& [key, entry] : key_index_.entries()) {
      if (!is_live_memory(entry)) continue;
      // A single unreadable record fails the lookup, so a partial list is not passed off as the
      // whole group.
      TQ_ASSIGN_OR_RETURN(store::Record record, read_record(entry));
      const store::DataBody* body = store::as_data(record.body);
      if (!body) continue;
      std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
      if (group && group->group_id == group_id) pieces.emplace_back(group->index, key);
    }
    // Equal piece indexes (a conflict left by synced writes) fall back on key
    // order, so the answer never depends on the index's hash order.
    std::sort(pieces.begin(), pieces.end());
  }
  std::vector<ObjectKey> keys;
  keys.reserve(pieces.size());
  for (const auto& piece : pieces) keys.push_back(piece.second);
  return keys;
}

}  // namespace tq::engine

// Planning and applying a move of named memories into one partition, for
// the consolidation tool. Long memories are never split: the pieces saved
// together with a named piece (the same write group) travel with it, pieces
// that cannot be told apart from another save refuse the batch, and a
// missing piece that lives alone in another partition is pulled in. An
// edge from a moving memory to one that stays outside the target refuses
// the batch. The whole batch is rewritten as one write group.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/partitions/partitions.h"

namespace tq::engine {

namespace {

// One live piece of a long memory as the planner weighs it: its place in the memory, the log
// position of its current record, and the partition it is in now. Pieces with equal lsn are taken
// to come from the same save.
struct Candidate {
  ObjectKey key;
  uint32_t index = 0;
  uint64_t lsn = 0;
  ObjectKey partition;
};

// Falls back to the key when two pieces claim the same index, so the order does not depend on how
// the siblings were gathered. The in_sequence test relies on ascending indexes.
bool candidate_less(const Candidate& a, const Candidate& b) {
  return a.index != b.index ? a.index < b.index : a.key < b.key;
}

// The standard library has no hash for std::pair. Multiplying the first half keeps (a, b) and (b,
// a) from hashing alike as a rule.
struct PairHash {
  size_t operator()(const std::pair<ObjectKey, ObjectKey>& p) const {
    return ObjectKeyHash{}(p.first) * 31 + ObjectKeyHash{}(p.second);
  }
};

}  // namespace

// Works in stages: drop named keys with nothing to do, pull in pieces, look for edges left
// crossing partitions, test that the partitions are writable, then rewrite. The single commit
// comes last, so a refusal at an earlier stage leaves the store as it was.
EngineResult<PartitionMoveOutcome> Partitions::plan_move(std::span<const ObjectKey> keys, const ObjectKey& target,
                                                       bool dry_run) {
  if (!store_.filter_index())
    return make_err(EngineError::recovery_required("the filter index was not built at open"));
  const FilterIndex& filter = *store_.filter_index();

  // Named keys that the filter index does not know, or that are in the target already, are dropped
  // without an error. A key named twice stays twice until to_move is made unique below.
  std::vector<ObjectKey> work;
  for (const ObjectKey& key : keys) {
    auto it = filter.find(key);
    if (it != filter.end() && it->second.partition_id != target) work.push_back(key);
  }
  const std::unordered_set<ObjectKey, ObjectKeyHash> work_set(work.begin(), work.end());
  std::vector<ObjectKey> to_move = work;
  std::vector<PulledPiece> pieces;
  std::unordered_set<std::pair<ObjectKey, ObjectKey>, PairHash> expanded;

  auto live_memory = [&](const ObjectKey& key) -> std::optional<store::IndexEntry> {
    auto entry = store_.key_index().get(key);
    if (!entry || entry->deleted || entry->record_type != store::record_type::kMemory) return std::nullopt;
    return entry;
  };

  for (const ObjectKey& named : work) {
    const std::optional<store::IndexEntry> entry = live_memory(named);
    if (!entry) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, store_.read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    if (!body) continue;
    const std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
    if (!group) continue;
    const ObjectKey own_partition = decode_partition_section(body->sections);
    // Zero is handled below as an unknown piece count.
    const uint32_t pieces_total = decode_group_shape_section(body->sections).pieces;

    std::vector<Candidate> siblings;
    // Both branches collect the same facts about the siblings. The group index gives them
    // directly; without it, each live memory record is read once for each named piece that belongs
    // to a group.
    if (const store::GroupIndex* groups = store_.group_index()) {
      auto listed = groups->groups().find(group->group_id);
      if (listed != groups->groups().end()) {
        for (const ObjectKey& sibling : listed->second) {
          if (sibling == named) continue;
          const std::optional<store::IndexEntry> at = live_memory(sibling);
          auto fields = filter.find(sibling);
          // The group index only suggests siblings; one counts only if it is a live memory and the
          // filter index puts it in the same group.
          if (!at || fields == filter.end() || !fields->second.memory_group ||
              fields->second.memory_group->group_id != group->group_id)
            continue;
          siblings.push_back({sibling, fields->second.memory_group->index, at->lsn, fields->second.partition_id});
        }
      }
    } else {
      for (const auto& [other, at] : store_.key_index().entries()) {
        if (other == named || at.deleted || at.record_type != store::record_type::kMemory) continue;
        TQ_ASSIGN_OR_RETURN(store::Record other_record, store_.read_record(at));
        const store::DataBody* other_body = store::as_data(other_record.body);
        if (!other_body) continue;
        const std::optional<MemoryGroupRef> other_group = decode_memory_group_section(other_body->sections);
        if (other_group && other_group->group_id == group->group_id)
          siblings.push_back({other, other_group->index, at.lsn, decode_partition_section(other_body->sections)});
      }
    }

    // Pieces beside the named one (H) and pieces in other partitions (R).
    std::vector<Candidate> here{{named, group->index, entry->lsn, own_partition}};
    std::vector<Candidate> elsewhere;
    for (const Candidate& c : siblings) (c.partition == own_partition ? here : elsewhere).push_back(c);
    std::sort(here.begin(), here.end(), candidate_less);
    std::sort(elsewhere.begin(), elsewhere.end(), candidate_less);

    std::vector<Candidate> chosen;
    std::vector<Candidate> ambiguous;
    bool unclear = false;
    // At least 1, since the named piece itself is in `here`.
    const size_t same_save = static_cast<size_t>(
        std::count_if(here.begin(), here.end(), [&](const Candidate& c) { return c.lsn == entry->lsn; }));
    // True when the sorted indexes run 0, 1, 2 with no gap or repeat: 0, 2 fails at i = 1, and 0,
    // 1, 1 fails at i = 2.
    bool in_sequence = true;
    for (size_t i = 0; i < here.size(); ++i) in_sequence = in_sequence && here[i].index == i;
    // The named piece's save is complete, so only that save travels. With pieces_total 3 and six
    // pieces here, three at lsn 40 and three at lsn 75, naming one at 75 picks its three and
    // leaves the others without calling them ambiguous.
    if (pieces_total > 0 && same_save == pieces_total) {
      for (const Candidate& c : here)
        if (c.lsn == entry->lsn) chosen.push_back(c);
    } else if (in_sequence && (pieces_total == 0 || pieces_total == here.size())) {
      // The log positions differ, but the pieces form exactly one run, so they are taken as one
      // memory. Indexes 0, 1, 2 at lsn 40, 40, 75 with pieces_total 3 end up here.
      chosen = here;
    } else {
      // Neither test settled it, so each index is judged alone. With 0, 1, 1, 2 here, pieces_total
      // 3 and piece 0 named, 0 and 2 are chosen and both 1s are ambiguous. A gap without repeats,
      // such as 0, 2, leaves nothing unclear.
      std::unordered_map<uint32_t, uint32_t> occurrences;
      for (const Candidate& c : here) ++occurrences[c.index];
      for (const Candidate& c : here)
        (c.key == named || occurrences[c.index] == 1 ? chosen : ambiguous).push_back(c);
      unclear = !ambiguous.empty();
    }
    if (!elsewhere.empty()) {
      std::unordered_map<uint32_t, uint32_t> here_indexes, elsewhere_indexes;
      for (const Candidate& c : here) ++here_indexes[c.index];
      for (const Candidate& c : elsewhere) ++elsewhere_indexes[c.index];
      for (const Candidate& c : elsewhere) {
        // A piece elsewhere is pulled in only if it fills a gap and has no rival: with
        // pieces_total 3 and 0, 2 here, a lone 1 elsewhere is chosen, while two of them are both
        // ambiguous.
        const bool missing_piece = pieces_total > 0 && c.index < pieces_total && !here_indexes.contains(c.index) &&
                                   elsewhere_indexes[c.index] == 1;
        (missing_piece ? chosen : ambiguous).push_back(c);
      }
    }
    std::sort(chosen.begin(), chosen.end(), candidate_less);
    std::sort(ambiguous.begin(), ambiguous.end(), candidate_less);
    // Only repeats in the named piece's own partition set `unclear`. Ambiguous pieces elsewhere do
    // not refuse the batch by themselves, though they add to the count in this message.
    if (unclear && !ambiguous.empty())
      return make_err(EngineError::config(
          "refusing to move " + named.to_string() +
          ": it is one piece of a long memory whose other pieces cannot be told apart from " +
          std::to_string(ambiguous.size()) +
          " other live piece(s) sharing its group id; forget or move those by key first"));
    if (!expanded.insert({group->group_id, own_partition}).second) continue;
    for (const Candidate& c : chosen) {
      // Named keys are in to_move already, the current one included, and are not reported as
      // pulled pieces.
      if (work_set.contains(c.key)) continue;
      to_move.push_back(c.key);
      pieces.push_back({c.key, named});
    }
  }

  std::sort(to_move.begin(), to_move.end());
  to_move.erase(std::unique(to_move.begin(), to_move.end()), to_move.end());
  // Sorting by piece and then by pulled_by means the unique step keeps the smallest pulling key
  // when several named keys pulled the same piece.
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end(),
                           [](const PulledPiece& a, const PulledPiece& b) { return a.piece == b.piece; }),
               pieces.end());

  PartitionMoveOutcome outcome;
  // Built after the pieces are added, so an edge between two memories that both move is not
  // counted as a violation.
  const std::unordered_set<ObjectKey, ObjectKeyHash> moving(to_move.begin(), to_move.end());
  for (const ObjectKey& key : to_move) {
    const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
    if (!entry || entry->deleted) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, store_.read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    if (!body) continue;
    std::vector<Edge> edges = decode_edges_section(body->sections, SectionKind::EdgesOut);
    for (Edge& edge : decode_edges_section(body->sections, SectionKind::EdgesIn)) edges.push_back(std::move(edge));
    for (const Edge& edge : edges) {
      if (moving.contains(edge.to)) continue;
      const std::optional<store::IndexEntry> at = store_.key_index().get(edge.to);
      if (!at || at->deleted) continue;
      auto neighbor = store_.read_record(*at);
      if (!neighbor.ok()) continue;
      const store::DataBody* neighbor_body = store::as_data(neighbor->body);
      if (!neighbor_body) continue;
      const ObjectKey neighbor_partition = decode_partition_section(neighbor_body->sections);
      if (neighbor_partition != target) outcome.violations.push_back({key, edge.to, neighbor_partition});
    }
  }
  outcome.to_move = std::move(to_move);
  outcome.pieces = std::move(pieces);
  // Violations come back as a result, not an error, so the caller can show them. A dry run stops
  // here too, before the writable tests, so it does not report a partition that refuses writes.
  if (dry_run || !outcome.violations.empty()) return outcome;

  TQ_TRY(store_.ensure_partition_writable(target));
  for (const ObjectKey& key : outcome.to_move) {
    const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
    if (!entry || entry->deleted) continue;
    auto record = store_.read_record(*entry);
    if (!record.ok()) continue;
    const store::DataBody* body = store::as_data(record->body);
    if (!body) continue;
    EngineStatus writable = store_.ensure_partition_writable(decode_partition_section(body->sections));
    if (writable.ok()) continue;
    // Blames a pulled piece when this key was pulled in or pulled another; a key with no such link
    // gets the plain error.
    auto pulled = std::find_if(outcome.pieces.begin(), outcome.pieces.end(), [&](const PulledPiece& p) {
      return p.piece == key || p.pulled_by == key;
    });
    if (pulled == outcome.pieces.end()) return make_err(std::move(writable).error());
    return make_err(EngineError::config(writable.error().to_string() + ": piece " + pulled->piece.to_string() +
                                        " of a long memory is in that partition and was pulled into this move by " +
                                        pulled->pulled_by.to_string()));
  }

  // The read expanded any dictionary-compressed section, so each copy is
  // written plain and its header says so.
  store::GroupBuilder group;
  std::vector<ObjectKey> written;
  for (const ObjectKey& key : outcome.to_move) {
    const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
    if (!entry || entry->deleted) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, store_.read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    // A pulled piece may already be in the target. It stays listed in to_move but is not
    // rewritten, so `moved` can be smaller than that list.
    if (!body || decode_partition_section(body->sections) == target) continue;
    store::DataBody moved;
    moved.header = body->header;
    moved.header.dict_id = 0;
    for (const store::Section& section : body->sections)
      if (section.kind != kind_byte(SectionKind::Partition)) moved.sections.push_back(section);
    if (auto section = encode_partition_section(target)) moved.sections.push_back(std::move(*section));
    group.add(entry->record_type, key, std::move(moved));
    written.push_back(key);
  }
  if (written.empty()) return outcome;
  TQ_TRY(store_.commit_moves(std::move(group)));
  // Journalled only once the whole group is committed, one entry for each rewritten key.
  for (const ObjectKey& key : written) store_.journal_op(JournalKind::Memory, key);
  outcome.moved = written.size();
  return outcome;
}

}  // namespace tq::engine

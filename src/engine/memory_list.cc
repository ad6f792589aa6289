// Read-only views over memories: the page-wise listing, the supersedes
// chain behind a memory, the tag test on the filter index and the choice of
// a source file's current state record.
#include <algorithm>

#include "engine/store.h"

namespace tq::engine {

namespace {

// The cap on a supersedes chain walk; it also ends a chain that loops.
constexpr size_t kMaxPredecessors = 10000;

bool is_damaged_record(const EngineError& error) {
  using K = EngineError::Kind;
  return error.kind() == K::Truncated || error.kind() == K::Corrupt || error.kind() == K::CrcMismatch;
}

bool superseded_by_live(const MemoryObject& memory, const store::KeyIndex& index) {
  for (const MemoryEdge& edge : memory.edges) {
    if (edge.direction != ranking::EdgeDirection::In || edge.relation_type != kSupersedes) continue;
    const std::optional<store::IndexEntry> entry = index.get(edge.key);
    if (entry && !entry->deleted) return true;
  }
  return false;
}

}  // namespace

EngineStatus Store::append_listed(const ObjectKey& key, const std::set<ObjectKey>& excluded_partitions,
                                  MemoryPage& page) const {
  auto loaded = load_object(key);
  if (!loaded.ok()) {
    if (is_damaged_record(loaded.error())) return {};
    return make_err(std::move(loaded).error());
  }
  if (!loaded->has_value()) return {};
  MemoryObject& memory = **loaded;
  if (excluded_partitions.contains(memory.partition_id) || memory.pending || superseded_by_live(memory, key_index_))
    return {};
  page.memories.push_back(std::move(memory));
  return {};
}

EngineResult<MemoryPage> Store::list_memories(const RecallFilter& filter,
                                              const std::set<ObjectKey>& excluded_partitions, uint64_t limit,
                                              bool newest_first, const std::optional<ObjectKey>& after_key) const {
  if (!derived_.filter_index) return make_err(EngineError::recovery_required("the filter index was not built at open"));
  MemoryPage page;
  TQ_ASSIGN_OR_RETURN(page.total, filter_index_count(filter, excluded_partitions));

  // The page: the listed keys in order from the cursor, each tested on its
  // filter entry, until the page is full and one more kept key shows that
  // more follow. A page reads as far as it lists, never the whole index.
  const FilterIndex& filters = *derived_.filter_index;
  EngineStatus listed;
  // Each key in listing order; false once the page is full or a read failed.
  const auto take = [&](const ObjectKey& key) {
    auto entry = filters.find(key);
    if (entry == filters.end() || excluded_partitions.contains(entry->second.partition_id) ||
        !filter.matches(entry->second))
      return true;
    if (page.memories.size() >= limit) {
      if (!page.memories.empty()) page.next_cursor = page.memories.back().key;
      return false;
    }
    listed = append_listed(key, excluded_partitions, page);
    return listed.ok();
  };
  if (newest_first)
    derived_.listing.keys().each_below(after_key, take);
  else
    derived_.listing.keys().each_above(after_key, take);
  TQ_TRY(std::move(listed));
  return page;
}

EngineResult<std::vector<ObjectKey>> Store::predecessor_keys(const ObjectKey& key) const {
  std::vector<ObjectKey> chain;
  ObjectKey current = key;
  while (chain.size() < kMaxPredecessors) {
    const std::optional<store::IndexEntry> entry = key_index_.get(current);
    if (!entry) break;
    TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    if (!body) break;
    const std::vector<Edge> edges = decode_edges_section(body->sections, SectionKind::EdgesOut);
    auto supersedes = std::find_if(edges.begin(), edges.end(),
                                   [](const Edge& e) { return e.relation_type == kSupersedes; });
    if (supersedes == edges.end()) break;
    chain.push_back(supersedes->to);
    current = supersedes->to;
  }
  return chain;
}

bool Store::has_any_tag(const ObjectKey& key, const std::vector<std::string>& tags) const {
  if (tags.empty()) return false;
  if (!derived_.filter_index) return true;
  auto it = derived_.filter_index->find(key);
  if (it == derived_.filter_index->end()) return false;
  for (const std::string& own : it->second.tags)
    if (std::find(tags.begin(), tags.end(), own) != tags.end()) return true;
  return false;
}

}  // namespace tq::engine

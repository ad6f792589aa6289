// The three ways the forget tool forgets one memory: the object alone, the
// whole chain of its versions, or a revert that makes the version it
// replaced current again. Each is one write group, indexed after its commit
// and journaled only after that.
#include "base/time.h"
#include "engine/edge_rewrite.h"
#include "engine/forget_tombstone.h"
#include "engine/store.h"

namespace tq::engine {

namespace {

// A key the index has never held and a key that is already tombstoned both count as not live. The
// answer comes from the index entry alone, so no record is read.
bool is_live(const store::KeyIndex& index, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = index.get(key);
  return entry && !entry->deleted;
}

EngineError revert_predecessor_error(const ObjectKey& predecessor, std::string_view why) {
  return EngineError(EngineError::Kind::RelationTargetNotFound,
                     "revert predecessor " + predecessor.to_string() + " " + std::string(why));
}

}  // namespace

EngineStatus Store::commit_forget_group(store::GroupBuilder group, std::span<const ObjectKey> journal_keys) {
  // A failed commit returns here, so no key is journaled for a tombstone that was not written.
  TQ_TRY(commit(std::move(group)));
  journal_forgotten(journal_keys);
  return {};
}

// A missing key, one already forgotten and a record that is not data all answer ForgetNotFound,
// while a failed read comes back as an error and writes nothing. There is no bare tombstone as a
// way out here, unlike in add_forget_to_group.
EngineResult<ForgetOutcome> Store::tombstone_key(const ObjectKey& key, uint8_t record_type) {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!entry || entry->deleted) return ForgetOutcome{ForgetNotFound{}};
  TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return ForgetOutcome{ForgetNotFound{}};

  store::DataBody tombstone = tombstone_from(*body, env_.clock(), /*drop_connector_content=*/false);
  // Decided before the tombstone is moved into the group, because its sections are gone from this
  // variable afterwards.
  const bool journaled = tombstone_is_journaled(record_type, tombstone);
  store::GroupBuilder group;
  group.add(record_type, key, std::move(tombstone));
  TQ_TRY(commit(std::move(group)));
  if (journaled) journal_op(JournalKind::Memory, key);
  return ForgetOutcome{Forgotten{{key}, std::nullopt, std::nullopt}};
}

// Say C supersedes B and B supersedes A. Reverting C while B is live tombstones C and rewrites B
// without C's incoming edge, and B is reported as the new head. If B was already forgotten, only C
// is tombstoned and A, if live, is reported. With no live predecessor relation to follow, or when
// C itself has a live successor, this is a plain forget of one key.
EngineResult<ForgetOutcome> Store::revert_supersede(const ObjectKey& key, uint8_t record_type,
                                                    const std::optional<MemoryObject>& object) {
  if (!object || object->edges.empty()) return tombstone_key(key, record_type);
  // Only a live successor stops the revert: the edge left by a newer version that was itself
  // forgotten does not count.
  for (const MemoryEdge& edge : object->edges) {
    if (edge.direction == ranking::EdgeDirection::In && edge.relation_type == kSupersedes &&
        is_live(key_index_, edge.key))
      return tombstone_key(key, record_type);  // a live newer version replaced this one
  }
  const MemoryEdge* predecessor_edge = nullptr;
  // The first outgoing supersedes edge decides the predecessor; later ones are not looked at.
  for (const MemoryEdge& edge : object->edges) {
    if (edge.direction == ranking::EdgeDirection::Out && edge.relation_type == kSupersedes) {
      predecessor_edge = &edge;
      break;
    }
  }
  if (!predecessor_edge) return tombstone_key(key, record_type);
  const ObjectKey predecessor = predecessor_edge->key;

  if (!is_live(key_index_, predecessor)) {
    TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> older, predecessor_keys(predecessor));
    std::optional<ObjectKey> head;
    // Takes the first live key in the order predecessor_keys gives. That version is only reported
    // as the head, its record is not rewritten.
    for (const ObjectKey& candidate : older) {
      if (is_live(key_index_, candidate)) {
        head = candidate;
        break;
      }
    }
    TQ_ASSIGN_OR_RETURN(ForgetOutcome outcome, tombstone_key(key, record_type));
    // The head is attached only if something was tombstoned; a ForgetNotFound passes through
    // unchanged.
    if (auto* forgotten = std::get_if<Forgotten>(&outcome)) forgotten->new_head = head;
    return outcome;
  }

  store::GroupBuilder group;
  std::vector<ObjectKey> journal_keys;
  // The tombstone is only staged here. It shares one group with the rewritten predecessor, so the
  // error returns below leave both records as they were.
  TQ_TRY(add_forget_to_group(group, record_type, key, /*allow_unreadable=*/false, &journal_keys));

  const std::optional<store::IndexEntry> entry = key_index_.get(predecessor);
  if (!entry || entry->deleted)
    return make_err(revert_predecessor_error(predecessor, "does not exist or has been forgotten"));
  TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return make_err(revert_predecessor_error(predecessor, "is not an ordinary object"));

  std::vector<Edge> incoming;
  // Both tests must hold for an edge to be dropped: other relations from the forgotten key, and
  // supersedes edges from other keys, stay on the predecessor.
  for (Edge& edge : decode_edges_section(body->sections, SectionKind::EdgesIn))
    if (!(edge.to == key && edge.relation_type == kSupersedes)) incoming.push_back(std::move(edge));
  store::DataBody restored;
  restored.header = body->header;
  // The sections were expanded when the record was read, so the old dictionary id would no longer
  // describe them.
  restored.header.dict_id = 0;
  restored.sections = with_incoming_edges(body->sections, incoming);
  // Written under the predecessor's own record type, taken from its index entry, not under the
  // type passed in for the forgotten key.
  group.add(entry->record_type, predecessor, std::move(restored));

  // The predecessor's text and vector are unchanged: its vector and its
  // full-text entry (with a split memory's full-text weight) stay as they are.
  TQ_TRY(commit(std::move(group), Reindex::kLocations));
  journal_forgotten(journal_keys);
  return ForgetOutcome{Forgotten{{key}, predecessor, std::nullopt}};
}

// All live members go into one group, so a member that cannot be read ends the call with an error
// before any of the chain is tombstoned.
EngineResult<ForgetOutcome> Store::forget_chain(const ObjectKey& key) {
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> chain, version_chain(key));
  store::GroupBuilder group;
  std::vector<ObjectKey> noted;
  std::vector<ObjectKey> journal_keys;
  for (const ObjectKey& member : chain) {
    const std::optional<store::IndexEntry> entry = key_index_.get(member);
    if (!entry || entry->deleted) continue;
    TQ_TRY(add_forget_to_group(group, entry->record_type, member, /*allow_unreadable=*/false, &journal_keys));
    // This list takes each tombstoned member, while journal_keys receives just those whose
    // tombstone is to be journaled, so the two can differ in length.
    noted.push_back(member);
  }
  // A chain with no live member gives an empty Forgotten, not ForgetNotFound, and commits nothing.
  if (noted.empty()) return ForgetOutcome{Forgotten{}};
  TQ_TRY(commit_forget_group(std::move(group), journal_keys));
  return ForgetOutcome{Forgotten{std::move(noted), std::nullopt, std::nullopt}};
}

}  // namespace tq::engine

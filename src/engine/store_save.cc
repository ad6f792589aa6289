// Saving one memory: the checks on its partition and its targets, the
// records of a single memory or of a memory group, the targets' incoming
// edges in the same write group, and the index and journal upkeep after the
// commit.
#include <algorithm>
#include <limits>
#include <set>

#include "engine/embedder_handle.h"
#include "engine/store.h"
#include "fts/tokenizer.h"
#include "vector/fp16_section.h"

namespace tq::engine {

namespace {

using EK = EngineError::Kind;

EngineError cross_partition(std::string what) { return EngineError(EK::CrossPartitionEdge, std::move(what)); }

// The record type matters as well as the deleted flag, since the key index also holds records that
// are not memories.
bool entry_is_live_memory(const std::optional<store::IndexEntry>& entry) {
  return entry && !entry->deleted && entry->record_type == store::record_type::kMemory;
}

// The relations in request order without repeated (target, relation) pairs,
// then the supersedes edge.
std::vector<Edge> outgoing_edges(const RememberRequest& request) {
  std::vector<Edge> edges;
  for (const RememberRelation& relation : request.relations) {
    Edge edge{relation.target, relation.relation_type};
    // An edge repeats another only if target and type both match: A/"about" and A/"refines" both
    // stay, while a second A/"about" is dropped.
    if (std::find(edges.begin(), edges.end(), edge) == edges.end()) edges.push_back(std::move(edge));
  }
  if (request.supersedes) edges.push_back(Edge{*request.supersedes, std::string(kSupersedes)});
  return edges;
}

// A target named under several relation types appears once, so its record is looked up and read
// only once by the checks.
std::vector<ObjectKey> distinct_relation_targets(const RememberRequest& request) {
  std::vector<ObjectKey> targets;
  for (const RememberRelation& relation : request.relations)
    if (std::find(targets.begin(), targets.end(), relation.target) == targets.end())
      targets.push_back(relation.target);
  return targets;
}

// The common sections of every record of the memory, up to the partition.
void add_leading_sections(Sections& sections, std::string_view text, const RememberRequest& request,
                          const std::optional<store::Section>& author, const ObjectKey& partition) {
  sections.push_back(store::Section{kind_byte(SectionKind::Text), std::vector<uint8_t>(text.begin(), text.end())});
  if (!request.tags.empty())
    sections.push_back(store::Section{kind_byte(SectionKind::Tags), encode_tags_section(request.tags)});
  if (request.object_type)
    sections.push_back(store::Section{kind_byte(SectionKind::ObjectType),
                                      std::vector<uint8_t>(request.object_type->begin(), request.object_type->end())});
  if (author) sections.push_back(*author);
  // The encoder may return nothing, and then the record carries no partition section.
  if (auto section = encode_partition_section(partition)) sections.push_back(*section);
}

store::DataBody memory_record(const RememberRequest& request, Sections sections) {
  store::DataBody body;
  // index_memory passes an embedding to the vector index only when this flag is set; without it
  // the commit would remove the key from the sidecar instead.
  body.header.vector_eligible = true;
  body.header.pending = request.pending;
  body.header.block_type = request.block_type;
  body.header.visibility = request.visibility;
  body.header.dict_id = 0;
  body.sections = std::move(sections);
  return body;
}

// The vector is stored in half precision. The commit decodes these same bytes for the sidecar, so
// the index holds the rounded values and not the caller's originals.
store::Section embedding_section(std::span<const float> embedding) {
  return store::Section{kind_byte(SectionKind::Embedding), vector::fp16_section_from_f32(embedding)};
}

}  // namespace

// Looks from cheap to costly: the index entry first, then the record for its partition, pending
// flag and incoming edges. It changes nothing, so a refusal leaves the store as it was.
EngineStatus Store::check_supersede_target(const ObjectKey& target, const ObjectKey& partition) const {
  const std::string key_text = target.to_string();
  const std::optional<store::IndexEntry> entry = key_index_.get(target);
  if (!entry_is_live_memory(entry)) {
    return make_err(EngineError(EK::RelationTargetNotFound,
                                "supersedes target " + key_text + " does not exist or has been forgotten"));
  }
  TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) {
    return make_err(
        EngineError(EK::RelationTargetNotFound, "supersedes target " + key_text + " is not an ordinary object"));
  }
  if (decode_partition_section(body->sections) != partition) {
    return make_err(cross_partition("supersedes target " + key_text +
                                    " belongs to a different partition than the object being saved"));
  }
  if (body->header.pending) {
    return make_err(EngineError(EK::PendingConflict, key_text +
                                                         " is a pending (unreviewed) object and cannot be "
                                                         "superseded; approve or reject it first"));
  }
  // Only incoming edges are examined. If B superseded A, then C may supersede B, which has no such
  // edge coming in, but may not supersede A.
  for (const Edge& in : decode_edges_section(body->sections, SectionKind::EdgesIn)) {
    if (in.relation_type != kSupersedes) continue;
    const std::optional<store::IndexEntry> source = key_index_.get(in.to);
    // An old supersedes edge blocks only while its source is still live. Once B has been
    // forgotten, its edge in A's record no longer counts and A can be superseded again.
    if (source && !source->deleted) {
      return make_err(EngineError(EK::SupersedesConflict, key_text +
                                                              " is already superseded by something else; "
                                                              "supersedes chains are one hop at a time"));
    }
  }
  return {};
}

EngineResult<ObjectKey> save_partition(const Store& store, const RememberRequest& request,
                                       std::optional<ObjectKey> partition) {
  // The caller's, else the current one, else the one the targets share.
  const std::optional<ObjectKey>& current = store.partitions().current();
  // A zero key as the current partition is treated as no choice at all, so the targets get to
  // decide.
  if (!partition && current && !store::is_zero_key(*current)) partition = current;
  if (!partition) {
    std::vector<ObjectKey> targets = distinct_relation_targets(request);
    if (request.supersedes && std::find(targets.begin(), targets.end(), *request.supersedes) == targets.end())
      targets.push_back(*request.supersedes);
    for (const ObjectKey& target : targets) {
      const std::optional<ObjectKey> found = store.partition_of_key(target);
      // A target without a known partition has no say here. A missing or forgotten one is not let
      // through by this, as remember_chunked checks every target again.
      if (!found) continue;
      // With targets in P, P and Q the third one fails the save. A partition that was passed in or
      // taken from the current one skips this loop, and the targets are then compared with it in
      // remember_chunked.
      if (partition && *partition != *found) {
        return make_err(cross_partition(
            "this save's relation/supersedes targets belong to different partitions, and no `partition` was given to "
            "resolve the conflict; pass `partition` explicitly"));
      }
      partition = found;
    }
  }
  // With no partition given, none current and none found through targets, the result is the zero
  // key and not an error.
  return partition.value_or(ObjectKey());
}

// Runs in three stages: checks that only read, then building one write group, then the commit and
// its follow-up. Any return before the commit drops the group unwritten, so the new records and
// the changed targets are handed to the log together or not at all. On success the keys come back
// in piece order, the first one standing for the whole memory.
EngineResult<RememberResult> Store::remember_chunked(const RememberRequest& request, std::vector<RememberPiece> pieces,
                                                     std::vector<std::vector<float>> embeddings,
                                                     std::optional<ObjectKey> partition, std::optional<Author> author) {
  // The engine:: prefix tells the function from the local variable of the same name.
  TQ_ASSIGN_OR_RETURN(const ObjectKey save_partition, engine::save_partition(*this, request, partition));
  TQ_TRY(ensure_partition_writable(save_partition));

  for (const ObjectKey& target : distinct_relation_targets(request)) {
    const std::string key_text = target.to_string();
    const std::optional<store::IndexEntry> entry = key_index_.get(target);
    if (!entry_is_live_memory(entry)) {
      return make_err(EngineError(EK::RelationTargetNotFound,
                                  "relation target " + key_text + " does not exist or has been forgotten"));
    }
    TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
    const store::DataBody* body = store::as_data(record.body);
    const ObjectKey target_partition = body ? decode_partition_section(body->sections) : ObjectKey();
    if (target_partition != save_partition) {
      return make_err(cross_partition("relation target " + key_text +
                                      " belongs to a different partition than the object being saved"));
    }
  }
  if (request.supersedes) TQ_TRY(check_supersede_target(*request.supersedes, save_partition));
  if (request.supersedes && request.pending) {
    return make_err(EngineError(EK::PendingConflict,
                                "an inferred (pending) save cannot supersede an existing object; remove `inferred` "
                                "or `supersedes` from this call"));
  }

  // Two or more pieces make a memory group. With one piece the record takes request.text itself
  // and not the piece's text, so the pieces then matter only through their number.
  const bool as_group = pieces.size() > 1;
  if (as_group && embeddings.size() != pieces.size()) {
    return make_err(EngineError(EK::Embedding, "remember_chunked: chunks/embeddings length mismatch (" +
                                                   std::to_string(pieces.size()) + " vs " +
                                                   std::to_string(embeddings.size()) +
                                                   "); caller must pass the exact pair `embed_remember_chunks` "
                                                   "produced"));
  }
  if (!as_group && embeddings.empty()) {
    return make_err(EngineError(EK::Embedding, "remember: chunk_plain_text produced no chunks for non-empty text"));
  }
  // The list is not empty at this point, so this can only shorten it: of three vectors just the
  // first is kept, checked and stored.
  if (!as_group) embeddings.resize(1);
  // Every vector is checked before the commit, so that a vector the sidecar
  // would refuse can never leave a committed memory reported as failed.
  for (const std::vector<float>& embedding : embeddings) TQ_TRY(check_embedding(embedding));

  // Keys are drawn only after the checks above, so a save refused there uses up none. keys[0] has
  // a double role: it is the group's id and the end that every edge of this save is attached to.
  std::vector<ObjectKey> keys;
  keys.reserve(as_group ? pieces.size() : 1);
  for (size_t i = 0; i < (as_group ? pieces.size() : 1); ++i) keys.push_back(next_key());

  const std::vector<Edge> edges = outgoing_edges(request);
  std::optional<store::Section> author_section;
  if (author) author_section = encode_author_section(*author);

  store::GroupBuilder group;
  if (!as_group) {
    Sections sections;
    add_leading_sections(sections, request.text, request, author_section, save_partition);
    if (!edges.empty())
      sections.push_back(store::Section{kind_byte(SectionKind::EdgesOut), encode_edges_section(edges)});
    sections.push_back(embedding_section(embeddings[0]));
    group.add(store::record_type::kMemory, keys[0], memory_record(request, std::move(sections)));
  } else {
    // The flags are worked out against the full text and read by piece number below, so there has
    // to be one for each piece.
    const std::vector<bool> glued = piece_glue_flags(request.text, pieces);
    const uint32_t count = static_cast<uint32_t>(pieces.size());
    for (uint32_t i = 0; i < count; ++i) {
      Sections sections;
      // Every piece repeats the tags, object type, author and partition, because the indexes take
      // their fields from each record on its own.
      add_leading_sections(sections, pieces[i].text, request, author_section, save_partition);
      // With three pieces K0, K1 and K2, all three records name K0 as their group and a count of
      // 3, and they carry the numbers 0, 1 and 2.
      sections.push_back(encode_memory_group_section(keys[0], i, glued[i], count));
      // Outgoing edges sit on the first piece alone, matching the incoming edges below, which name
      // keys[0]. Repeating them on other pieces would leave edges without a counterpart at the
      // target.
      if (i == 0 && !edges.empty())
        sections.push_back(store::Section{kind_byte(SectionKind::EdgesOut), encode_edges_section(edges)});
      sections.push_back(embedding_section(embeddings[i]));
      group.add(store::record_type::kMemory, keys[i], memory_record(request, std::move(sections)));
    }
  }

  // Each target's incoming-edge list names the new memory, in the same group.
  std::vector<ObjectKey> edge_targets;
  // Each target must be rewritten once with all its new edges. If a save both relates to A as
  // "about" and supersedes A, there are two edges but one target, and A's single rewrite receives
  // both.
  for (const Edge& edge : edges)
    if (std::find(edge_targets.begin(), edge_targets.end(), edge.to) == edge_targets.end())
      edge_targets.push_back(edge.to);
  for (const ObjectKey& target : edge_targets) {
    std::vector<Edge> incoming;
    for (const Edge& edge : edges)
      if (edge.to == target) incoming.push_back(Edge{keys[0], edge.relation_type});
    TQ_TRY(rewrite_edges(group, target, incoming));
  }

  // A failure here poisons the store, and no length floor is set and no journal line asked for.
  TQ_ASSIGN_OR_RETURN(store::CommitOutcome committed, commit(std::move(group)));

  if (as_group) {
    // Every piece gets the term count of the whole memory as its floor: pieces of 100, 120 and 30
    // terms are each set to 250.
    uint64_t terms = 0;
    for (const RememberPiece& piece : pieces) terms += fts::fts_tokenize(piece.text).size();
    // The sum is capped before it is narrowed, since a total beyond 32 bits would otherwise wrap
    // round to a small weight.
    const uint32_t weight = static_cast<uint32_t>(std::min<uint64_t>(terms, std::numeric_limits<uint32_t>::max()));
    for (const ObjectKey& key : keys) fts_.set_length_floor(key, weight);
  }
  // Each piece is journalled under its own key, and this must come before the return below, which
  // moves the keys away.
  for (const ObjectKey& key : keys) journal_op(JournalKind::Memory, key);
  return RememberResult{std::move(keys), save_partition, committed.fsync_us};
}

// Saves the text as a memory and returns the partition it went to, not its key. The request has no
// targets and no partition is passed, so that is the store's current partition or, without one,
// the zero key.
EngineResult<ObjectKey> Store::launch_project(std::string_view text, EmbeddedPieces embedded, uint8_t block_type,
                                              uint8_t visibility, const std::vector<std::string>& tags) {
  RememberRequest request;
  request.text = std::string(text);
  request.tags = tags;
  request.block_type = block_type;
  request.visibility = visibility;
  TQ_ASSIGN_OR_RETURN(RememberResult saved,
                      remember_chunked(request, std::move(embedded.pieces), std::move(embedded.vectors),
                                       std::nullopt, std::nullopt));
  return saved.partition;
}

}  // namespace tq::engine

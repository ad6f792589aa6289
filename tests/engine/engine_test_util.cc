// The bodies of the engine tests' shared fixtures (engine_test_util.h).
#include "engine/engine_test_util.h"

#include "vector/fp16_section.h"

namespace tq::engine::testing {

namespace {

// Builds the records and stores that engine tests run on, and checks a store's in-memory indexes
// against its records. A draft becomes a record body of sections in memory_body, remember_range
// commits such bodies as one group, and expect_indexes_agree reads the records back to compare.
// Calls that would embed text or count its tokens all fail with the one Embedding error made here,
// so test vectors come from vector_for instead. Sync calls of a store opened with the recording
// environment land in a SyncRecord that the test owns and that has to outlive the store.
EngineError no_model() { return EngineError(EngineError::Kind::Embedding, "no model in tests"); }

}  // namespace

// Fills the id with consecutive bytes from the seed, wrapping past 255: 0xA0 gives A0, A1, A2 and
// so on. Ids of different seeds differ from their first byte.
EmbeddingModelId test_model_id(uint8_t seed) {
  EmbeddingModelId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
  return id;
}

FixedEmbedder::FixedEmbedder(uint16_t width, EmbeddingModelId id) : width_(width), id_(id) {}
EmbeddingModelId FixedEmbedder::model_id() const { return id_; }
uint16_t FixedEmbedder::width() const { return width_; }
uint64_t FixedEmbedder::max_document_tokens() const { return 2048; }
EngineResult<std::vector<float>> FixedEmbedder::embed_query(std::string_view) const { return make_err(no_model()); }
EngineResult<std::vector<float>> FixedEmbedder::embed_document(std::string_view) const {
  return make_err(no_model());
}
EngineResult<std::vector<float>> FixedEmbedder::embed_document_interactive(std::string_view) const {
  return make_err(no_model());
}
EngineResult<std::vector<std::vector<float>>> FixedEmbedder::embed_documents(const std::vector<std::string>&) const {
  return make_err(no_model());
}
EngineResult<uint64_t> FixedEmbedder::count_document_tokens(std::string_view) const { return make_err(no_model()); }
EngineResult<EmbeddedPieces> FixedEmbedder::embed_memory_text(std::string_view) const {
  return make_err(no_model());
}

SharedEmbedder fixed_embedder(uint16_t width, EmbeddingModelId id) {
  return std::make_shared<FixedEmbedder>(width, id);
}

ObjectKey key_n(uint64_t n) { return store::testing::key_n(n); }

std::vector<float> vector_for(uint64_t n, uint16_t width) {
  std::vector<float> v(width);
  // The remainder is 0 to 16, so each value lies between 1/17 and 1. For n = 1 the first two are
  // 15/17 (31 % 17 = 14) and 5/17 (38 % 17 = 4). Numbers 17 apart get the same vector, so a test
  // that needs distinct vectors can't use both.
  for (size_t i = 0; i < width; ++i) v[i] = static_cast<float>(((n * 31 + i * 7) % 17) + 1) / 17.0f;
  return v;
}

// Copies the bytes, so the view need only live for the call.
store::Section section(SectionKind kind, std::string_view bytes) {
  return store::Section{kind_byte(kind), std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// Optional parts that are unset, and empty tag or edge lists, get no section at all instead of an
// empty one.
store::DataBody memory_body(const MemoryDraft& m) {
  store::DataBody body;
  body.header.block_type = 0;
  body.header.vector_eligible = true;
  body.header.pending = m.pending;
  body.header.injection_flagged = m.injection_flagged;
  // Depends on the flag and not on the text: an empty text still gets a section, and with_text =
  // false drops even a filled one.
  if (m.with_text) body.sections.push_back(section(SectionKind::Text, m.text));
  if (!m.tags.empty())
    body.sections.push_back(store::Section{kind_byte(SectionKind::Tags), encode_tags_section(m.tags)});
  if (!m.edges_out.empty())
    body.sections.push_back(store::Section{kind_byte(SectionKind::EdgesOut), encode_edges_section(m.edges_out)});
  if (m.provenance)
    body.sections.push_back(store::Section{kind_byte(SectionKind::Provenance), encode_chunk_provenance(*m.provenance)});
  if (m.object_type) body.sections.push_back(section(SectionKind::ObjectType, *m.object_type));
  if (auto s = encode_partition_section(m.partition)) body.sections.push_back(*s);
  if (auto s = encode_branch_scope_section(m.branch)) body.sections.push_back(*s);
  if (m.group) body.sections.push_back(encode_memory_group_section(m.group->group_id, m.group->index, false, 2));
  if (m.embedding)
    body.sections.push_back(
        store::Section{kind_byte(SectionKind::Embedding), vector::fp16_section_from_f32(*m.embedding)});
  return body;
}

MemoryDraft plain_memory(uint64_t n) {
  MemoryDraft m;
  // Memory 9 reads "memory number 9 about topic2"; numbers 7 apart share a topic word. The text
  // depends on n alone, so a test can rebuild it to compare with what a store returns.
  m.text = "memory number " + std::to_string(n) + " about topic" + std::to_string(n % 7);
  m.embedding = vector_for(n);
  return m;
}

// A tombstone is its header alone, with no sections.
store::DataBody tombstone_body(uint64_t deleted_at) {
  store::DataBody body;
  body.header.deleted = true;
  body.header.deleted_at = deleted_at;
  body.header.block_type = 255;
  return body;
}

EngineResult<std::unique_ptr<Store>> open_on_file_system(const fs::path& dir, store::FileSystem& files,
                                                         uint64_t segment_limit) {
  StoreEnvironment env = default_environment();
  // A bare pointer: `files` must stay alive while the returned store uses it.
  env.file_system = &files;
  store::evict_store_handles(dir);
  // The lock is taken before the folder is scanned and its checkpoint state read, so both happen
  // under it. A failure in any of these steps returns its error and opens nothing.
  TQ_ASSIGN_OR_RETURN(store::StoreLock taken, store::StoreLock::acquire(dir, files));
  std::optional<store::StoreLock> lock(std::move(taken));
  TQ_TRY(store::scan_store_dir(dir, files));
  TQ_ASSIGN_OR_RETURN(store::RecoveryResult recovery, store::open_checkpoint_state(dir, files));
  return Store::open(dir, fixed_embedder(), segment_limit, lock, std::move(recovery), env);
}

// A failed open is recorded without stopping the test, so the caller must check for null before
// using the store.
std::unique_ptr<Store> open_or_die(const fs::path& dir, SharedEmbedder embedder, const StoreEnvironment& env) {
  auto opened = open_store(dir, std::move(embedder), env);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().to_string();
    return nullptr;
  }
  return std::move(opened).value();
}

std::vector<ObjectKey> journal_keys(const SyncRecord& record) {
  std::vector<ObjectKey> keys;
  for (const auto& line : record.journal) keys.push_back(line.second);
  return keys;
}

// Appends to the caller's record, so the lines can still be read after this object is gone.
void RecordingSyncState::append_journal(JournalKind kind, const ObjectKey& id) {
  record_.journal.emplace_back(kind, id);
}
EngineStatus RecordingSyncState::ensure_partition_writable(const ObjectKey& partition) {
  if (record_.read_only.contains(partition))
    return make_err(EngineError::config(
        "this partition is shared with you read-only, so memories can't be added or forgotten in it on this "
        "computer"));
  return {};
}
EngineStatus RecordingSyncState::mark_partitions_local_only_once(const std::vector<ObjectKey>&) { return {}; }
EngineResult<bool> RecordingSyncState::rewind_sync_cursor() { return false; }
std::optional<state::SyncCursorMeta> RecordingSyncState::sync_cursor_copy() const { return std::nullopt; }

StoreEnvironment recording_sync_environment(SyncRecord& record) {
  StoreEnvironment env = default_environment();
  // Captures the record by reference. Each open makes a new state over that same record, so a
  // reopened store adds to the earlier journal lines.
  env.open_sync_state = [&record](const fs::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
    return std::unique_ptr<SyncState>(std::make_unique<RecordingSyncState>(record));
  };
  return env;
}

// first = 5 and count = 3 commit memories 5, 6 and 7. A failed commit marks the test failed and
// returns a default outcome, and the caller runs on.
store::CommitOutcome remember_range(Store& s, uint64_t first, uint64_t count) {
  store::GroupBuilder group;
  for (uint64_t n = first; n < first + count; ++n)
    group.add(store::record_type::kMemory, key_n(n), memory_body(plain_memory(n)));
  auto outcome = StoreTestPeer(s).commit(std::move(group));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().to_string());
  return outcome.ok() ? std::move(outcome).value() : store::CommitOutcome{};
}

// Works in two passes: each key index entry is looked up in the other indexes, then the totals are
// compared. A failed ASSERT leaves only this function, not the calling test.
void expect_indexes_agree(const Store& s) {
  size_t memories = 0, with_vector = 0, with_text = 0;
  for (const auto& [key, entry] : engine::StoreTestPeer(s).key_index().entries()) {
    if (entry.deleted || entry.record_type != store::record_type::kMemory) {
      EXPECT_FALSE(engine::StoreTestPeer(s).sidecar().slot_of(key)) << key.to_string();
      EXPECT_FALSE(engine::StoreTestPeer(s).fts().doc_len(key)) << key.to_string();
      // The filter index may be absent as long as no live memory is met; the first live one
      // requires it.
      if (engine::StoreTestPeer(s).derived().filter_index) {
        EXPECT_FALSE(engine::StoreTestPeer(s).derived().filter_index->contains(key)) << key.to_string();
      }
      continue;
    }
    ++memories;
    auto record = s.read_record(entry);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    const store::DataBody* body = store::as_data(record->body);
    ASSERT_NE(body, nullptr);
    ASSERT_TRUE(engine::StoreTestPeer(s).derived().filter_index);
    auto it = engine::StoreTestPeer(s).derived().filter_index->find(key);
    ASSERT_NE(it, engine::StoreTestPeer(s).derived().filter_index->end()) << key.to_string();
    // The expected fields are computed afresh from the stored body, so an index entry left stale
    // by an update shows up here.
    EXPECT_EQ(it->second, indexed_fields_of(key, *body).filter);
    const bool has_vector = first_section(body->sections, SectionKind::Embedding) != nullptr;
    EXPECT_EQ(engine::StoreTestPeer(s).sidecar().slot_of(key).has_value(), has_vector) << key.to_string();
    with_vector += has_vector;
    const bool has_text = first_section(body->sections, SectionKind::Text) != nullptr;
    EXPECT_EQ(engine::StoreTestPeer(s).derived().ordered_keys.contains(key), has_text) << key.to_string();
    if (has_text) {
      ++with_text;
      EXPECT_TRUE(engine::StoreTestPeer(s).fts().text_hash(key).has_value()) << key.to_string();
    }
  }
  // An absent filter index counts as size 0, which passes only if there are no live memories.
  EXPECT_EQ(engine::StoreTestPeer(s).derived().filter_index ? engine::StoreTestPeer(s).derived().filter_index->size() : 0, memories);
  // The listing's keys and counts follow the filter index as if built anew.
  if (engine::StoreTestPeer(s).derived().filter_index) {
    EXPECT_TRUE(engine::StoreTestPeer(s).derived().listing == ListingIndex::build(*engine::StoreTestPeer(s).derived().filter_index));
  }
  // The loop sees only keys of the key index. A leftover slot for some other key would show only
  // here, as a size above the count; the ordered keys below are checked likewise, which also
  // covers deleted entries, not looked up there in the loop.
  EXPECT_EQ(engine::StoreTestPeer(s).sidecar().size(), with_vector);
  EXPECT_EQ(engine::StoreTestPeer(s).derived().ordered_keys.size(), with_text);
}

}  // namespace tq::engine::testing

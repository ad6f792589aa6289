// The source catalogues (built on first lookup, then kept current from the
// keys written since), the lookups that go through them, and the listings
// and per-connector counts over the source state records.
#include <gtest/gtest.h>

#include "sources_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine {
namespace {

using namespace testing;

// Commits one source state record as given, under key number n.
void put_state(Store& s, uint64_t n, const SyncSourceProvenance& state) {
  std::vector<PendingRecord> pending;
  build_source_state_record(pending, key_n(n), state);
  store::GroupBuilder group;
  group.add(pending[0].record_type, pending[0].key, std::move(pending[0].body));
  auto committed = StoreTestPeer(s).commit(std::move(group));
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
}

TEST(SourceCatalogueTest, BuiltOnFirstLookupThenFoldsInNewKeysOnce) {
  TempDir dir;
  {
    auto s = open_or_die(dir.path());
    commit_file(*s, "a.md", 1, 2);
    commit_file(*s, "b.md", 1, 1);
  }
  auto s = open_or_die(dir.path());
  // Nothing is built at open, and the owner lookup never builds.
  EXPECT_FALSE(StoreTestPeer(*s).catalogue_owner(SourceCatalogueKind::Pieces,
                                                source_on_disk(*s, kConnector, "a.md").chunk_keys[0]));
  auto first = engine::StoreTestPeer(*s).source_chunk_keys(kConnector, "a.md");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(sorted(*first), source_on_disk(*s, kConnector, "a.md").chunk_keys);
  EXPECT_EQ(StoreTestPeer(*s).catalogue_owner(SourceCatalogueKind::Pieces, first->front()), kConnector);

  // A piece written after the build, queued twice, is listed once.
  store::GroupBuilder group;
  MemoryDraft piece = plain_memory(7);
  piece.provenance = ChunkProvenance{kConnector, "a.md"};
  group.add(store::record_type::kMemory, key_n(7), memory_body(piece));
  auto committed = StoreTestPeer(*s).commit(std::move(group));
  ASSERT_TRUE(committed.ok());
  StoreTestPeer(*s).index_insert(committed->lsn, committed->locations[0]);
  auto after = engine::StoreTestPeer(*s).source_chunk_keys(kConnector, "a.md");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size(), 3u);
  EXPECT_EQ(std::count(after->begin(), after->end(), key_n(7)), 1);

  // A piece forgotten after it was listed is dropped from its list.
  store::GroupBuilder forget;
  ASSERT_TRUE(StoreTestPeer(*s).add_forget_to_group(forget, store::record_type::kMemory, key_n(7), false).ok());
  ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(forget)).ok());
  EXPECT_EQ(sorted(engine::StoreTestPeer(*s).source_chunk_keys(kConnector, "a.md").value()), sorted(*first));
  EXPECT_FALSE(StoreTestPeer(*s).catalogue_owner(SourceCatalogueKind::Pieces, key_n(7)));
  EXPECT_TRUE(engine::StoreTestPeer(*s).source_chunk_keys(kConnector, "unknown.md")->empty());
  EXPECT_TRUE(engine::StoreTestPeer(*s).source_chunk_keys("other", "a.md")->empty());
}

TEST(SourceCatalogueTest, UnreadablePieceStaysWithItsSourceButUnreadableStateFailsTheLookup) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  const SourceCommitResult file = commit_file(*s, "a.md", 1, 2);
  ASSERT_EQ(engine::StoreTestPeer(*s).source_chunk_keys(kConnector, "a.md")->size(), 2u);
  ASSERT_EQ(StoreTestPeer(*s).source_state_records(kConnector, "a.md")->size(), 1u);

  damage_record(*s, file.chunk_keys[0]);
  damage_record(*s, file.source_state_key);
  auto pieces = engine::StoreTestPeer(*s).source_chunk_keys(kConnector, "a.md");
  ASSERT_TRUE(pieces.ok());
  EXPECT_EQ(sorted(*pieces), sorted(file.chunk_keys));
  auto states = StoreTestPeer(*s).source_state_records(kConnector, "a.md");
  ASSERT_FALSE(states.ok());
  EXPECT_EQ(states.error().kind(), EngineError::Kind::CrcMismatch);
  // A commit cannot go on without knowing the old state.
  EXPECT_FALSE(s->sources().commit_chunks(file_commit("a.md", 2, 1)).ok());
}

// The connector-wide read answers for every source what the lookup of that
// one source answers, on a catalogue built by it and on one kept current
// since; other connectors' sources are not in it.
TEST(SourceCatalogueTest, StatesOfAConnectorAnswerAsEachLookup) {
  TempDir dir;
  {
    auto s = open_or_die(dir.path());
    commit_file(*s, "a.md", 1, 2);
    commit_file(*s, "a.md", 2, 1);  // replaces the first state
    commit_file(*s, "b.md", 1, 1);
    commit_file(*s, "b.md", 1, 1, "other");
    commit_file(*s, "only-other.md", 3, 1, "other");
    SyncSourceProvenance forgotten = file_state("b.md", 0);
    forgotten.user_deleted = true;
    put_state(*s, 500, forgotten);  // an older second record of b.md
  }
  auto s = open_or_die(dir.path());
  const auto each_lookup = [&](const std::string& connector) {
    std::unordered_map<std::string, SourceState> states;
    const std::set<std::string> uris = s->sources().uris(connector).value();
    for (const std::string& uri : uris)
      if (auto state = s->sources().state(connector, uri).value()) states.emplace(uri, *state);
    return states;
  };
  const auto states_of = [&](const std::string& connector) {
    auto states = s->sources().states_of(connector);
    EXPECT_TRUE(states.ok()) << states.error().to_string();
    return states.ok() ? **states : std::unordered_map<std::string, SourceState>();
  };
  const std::unordered_map<std::string, SourceState> built = states_of(kConnector);
  EXPECT_EQ(built, each_lookup(kConnector));
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built.at("a.md").state, file_state("a.md", 2));
  EXPECT_TRUE(built.at("b.md").state.user_deleted);
  // Nothing written since: the same answer, kept.
  EXPECT_EQ(s->sources().states_of(kConnector).value().get(), s->sources().states_of(kConnector).value().get());
  // Another connector's write: read again, every state answered from what
  // the first read decoded.
  commit_file(*s, "d.md", 1, 1, "other");
  EXPECT_EQ(states_of(kConnector), built);

  commit_file(*s, "c.md", 1, 1);
  commit_file(*s, "a.md", 3, 1);
  ASSERT_TRUE(s->sources().forget(kConnector, "b.md").ok());
  const std::unordered_map<std::string, SourceState> folded = states_of(kConnector);
  EXPECT_EQ(folded, each_lookup(kConnector));
  EXPECT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded.at("a.md").state, file_state("a.md", 3));
  commit_file(*s, "e.md", 1, 1, "other");
  EXPECT_EQ(states_of(kConnector), folded);
  // States this process wrote are answered as reading them back answers.
  ASSERT_EQ(s->sources().refresh_file_stats(kConnector, {{"c.md", 99, 1'234'567'890'123}}).value(), 1u);
  EXPECT_EQ(states_of(kConnector), each_lookup(kConnector));
  EXPECT_EQ(states_of(kConnector).at("c.md").state.size, 99u);
  EXPECT_EQ(states_of("other"), each_lookup("other"));
  EXPECT_TRUE(states_of("nobody").empty());
}

// A listed state record damaged before its state was ever read (written
// before this open) fails the whole read, as its own lookup fails.
TEST(SourceCatalogueTest, StatesOfFailOnAnUnreadableStateRecord) {
  TempDir dir;
  ObjectKey damaged;
  {
    auto s = open_or_die(dir.path());
    commit_file(*s, "a.md", 1, 1);
    damaged = commit_file(*s, "b.md", 1, 1).source_state_key;
  }
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s->sources().state(kConnector, "a.md").ok());  // lists b.md's record without reading its state
  damage_record(*s, damaged);
  auto states = s->sources().states_of(kConnector);
  ASSERT_FALSE(states.ok());
  EXPECT_EQ(states.error().kind(), EngineError::Kind::CrcMismatch);
  EXPECT_FALSE(s->sources().state(kConnector, "b.md").ok());
}

TEST(SourceCatalogueTest, ExpandFindsPiecesOnlyThroughALiveSourceStateRecord) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  const SourceCommitResult file = commit_file(*s, "a.md", 1, 2);
  auto pieces = s->sources().chunks_of_state_record(file.source_state_key);
  ASSERT_TRUE(pieces.ok());
  EXPECT_EQ(sorted(*pieces), sorted(file.chunk_keys));
  EXPECT_TRUE(s->sources().chunks_of_state_record(file.chunk_keys[0])->empty());
  EXPECT_TRUE(s->sources().chunks_of_state_record(key_n(999))->empty());
  commit_file(*s, "a.md", 2, 1);  // the first state record is now a tombstone
  EXPECT_TRUE(s->sources().chunks_of_state_record(file.source_state_key)->empty());
}

TEST(SourceCatalogueTest, StateAtAPlaceAndProvenancePayload) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  const SourceCommitResult file = commit_file(*s, "a.md", 1, 1);
  remember_range(*s, 100, 1);
  const store::IndexEntry state_entry = *engine::StoreTestPeer(*s).key_index().get(file.source_state_key);
  const store::IndexEntry piece_entry = *engine::StoreTestPeer(*s).key_index().get(file.chunk_keys[0]);
  const store::IndexEntry memory_entry = *engine::StoreTestPeer(*s).key_index().get(key_n(100));

  auto state = engine::StoreTestPeer(*s).source_state_at(state_entry.segment_id, state_entry.offset);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, file_state("a.md", 1));
  // A piece's provenance is no file state; a plain memory has none.
  EXPECT_FALSE(engine::StoreTestPeer(*s).source_state_at(piece_entry.segment_id, piece_entry.offset).value());
  EXPECT_FALSE(StoreTestPeer(*s).read_provenance_payload(memory_entry.segment_id, memory_entry.offset).value());
  auto payload = StoreTestPeer(*s).read_provenance_payload(piece_entry.segment_id, piece_entry.offset);
  ASSERT_TRUE(payload.ok() && payload->has_value());
  EXPECT_EQ(**payload, encode_chunk_provenance(ChunkProvenance{kConnector, "a.md"}));
  EXPECT_FALSE(engine::StoreTestPeer(*s).source_state_at(state_entry.segment_id, 999999).ok());
}

TEST(SourceReportTest, PerConnectorCounts) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  auto state = [](std::string connector, std::string uri, std::string status, std::string hash,
                  std::optional<std::string> error = std::nullopt) {
    SyncSourceProvenance p;
    p.connector_id = std::move(connector);
    p.source_uri = std::move(uri);
    p.ingest_status = std::move(status);
    p.content_hash = std::move(hash);
    p.error = std::move(error);
    return p;
  };
  put_state(*s, 1, state("notes", "old.md", "complete", "abc-v6"));
  put_state(*s, 2, state("notes", "new.md", "complete", "abc-v7"));
  put_state(*s, 3, state("notes", "plain.md", "complete", "abc"));
  put_state(*s, 4, state("notes", "bad.md", "failed", "x"));
  put_state(*s, 5, state("notes", "worse.md", "failed", "x", std::string("too big")));
  put_state(*s, 6, state("notes", "twice.md", "complete", "x-v7"));
  put_state(*s, 7, state("notes", "twice.md", "complete", "x-v7"));
  put_state(*s, 8, state("notes", std::string(kConnectorStructureUri), "complete", "s"));
  put_state(*s, 9, state("repo", std::string(kConnectorStructureUri), "complete", "s"));
  put_state(*s, 10, state("repo", std::string(kConnectorStructureUri), "complete", "s"));
  put_state(*s, 11, state("mail", "pending.eml", "pending", "m-v2"));

  auto stats = s->sources().stats();
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  ASSERT_EQ(stats->size(), 3u);
  ConnectorSourceStats notes = stats->at("notes");
  std::sort(notes.failures.begin(), notes.failures.end(),
            [](const ConnectorFailure& a, const ConnectorFailure& b) { return a.source_uri < b.source_uri; });
  ConnectorSourceStats expected_notes;
  expected_notes.files = 7;
  expected_notes.synced = 5;
  expected_notes.failed = 2;
  expected_notes.failures = {{"bad.md", "(no error message recorded)"}, {"worse.md", "too big"}};
  expected_notes.reindex_remaining_files = 1;  // old.md only
  expected_notes.last_sync_unix_ms = key_n(7).unix_ms();
  expected_notes.duplicate_live_sources = 1;  // twice.md
  EXPECT_EQ(notes, expected_notes);

  ConnectorSourceStats expected_repo;  // two structure entries: no files, one duplicate
  expected_repo.duplicate_live_sources = 1;
  EXPECT_EQ(stats->at("repo"), expected_repo);
  // A version other than 7 counts only for complete files.
  EXPECT_EQ(stats->at("mail").reindex_remaining_files, 0u);
  EXPECT_EQ(stats->at("mail").synced, 1u);
}

TEST(SourceReportTest, SourceUrisAndForgottenSources) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  commit_file(*s, "a.md", 1, 1);
  SourceCommitRequest forgotten = file_commit("b.md", 1, 0);
  forgotten.state.user_deleted = true;
  ASSERT_TRUE(s->sources().commit_chunks(forgotten).ok());
  SyncSourceProvenance again = forgotten.state;  // a second user-deleted record of b.md
  put_state(*s, 50, again);
  SyncSourceProvenance structure = file_state(std::string(kConnectorStructureUri), 1);
  put_state(*s, 51, structure);
  commit_file(*s, "z.md", 1, 1, "other");
  commit_file(*s, "gone.md", 1, 1);
  ASSERT_EQ(*s->sources().forget(kConnector, "gone.md"), 2u);

  EXPECT_EQ(s->sources().uris(kConnector).value(), (std::set<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(s->sources().uris("other").value(), std::set<std::string>{"z.md"});
  EXPECT_TRUE(s->sources().uris("nobody").value().empty());
  EXPECT_EQ(s->sources().forgotten().value(), (std::vector<SourceKey>{{kConnector, "b.md"}}));

  // The first unreadable state record ends a listing.
  damage_record(*s, key_n(50));
  EXPECT_FALSE(s->sources().uris(kConnector).ok());
  EXPECT_FALSE(s->sources().forgotten().ok());
  EXPECT_FALSE(s->sources().stats().ok());
}

TEST(SourceReportTest, VersionSuffix) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> version;
  };
  const Case cases[] = {
      {"abc-v12", 12},        {"abc-v", std::nullopt},          {"abc-v1x", std::nullopt},
      {"a-v3-v4", 4},         {"a-v3-vx", std::nullopt},        {"abc-v4294967296", std::nullopt},
      {"abc-v+7", 7},         {"abc", std::nullopt},            {"-v0", 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_suffix(c.text), c.version) << c.text;
}

TEST(ForgetConnectorTest, TakesEveryRecordOfOneConnectorAndNothingElse) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  remember_range(*s, 100, 2);  // hand-saved memories
  const SourceCommitResult a = commit_file(*s, "a.md", 1, 2);
  const SourceCommitResult b = commit_file(*s, "b.md", 1, 1);
  const SourceCommitResult other = commit_file(*s, "a.md", 1, 2, "other");
  // A piece that is unreadable now but was listed by a built catalogue.
  ASSERT_EQ(engine::StoreTestPeer(*s).source_chunk_keys(kConnector, "b.md")->size(), 1u);
  damage_record(*s, b.chunk_keys[0]);

  const uint64_t lsn = engine::StoreTestPeer(*s).key_index().highest_lsn();
  EXPECT_EQ(*s->sources().forget_connector("nobody"), 0u);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), lsn);

  auto forgotten = s->sources().forget_connector(kConnector);
  ASSERT_TRUE(forgotten.ok()) << forgotten.error().to_string();
  EXPECT_EQ(*forgotten, 5u);  // three pieces, two states
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), lsn + 1);  // one write group
  for (const ObjectKey& key : {a.chunk_keys[0], a.chunk_keys[1], a.source_state_key, b.chunk_keys[0],
                               b.source_state_key})
    EXPECT_TRUE(engine::StoreTestPeer(*s).key_index().get(key)->deleted) << key.to_string();
  // The unreadable piece got a bare tombstone.
  auto bare = s->read_record(*engine::StoreTestPeer(*s).key_index().get(b.chunk_keys[0]));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(store::as_data(bare->body)->sections.empty());

  for (const ObjectKey& key : other.chunk_keys) EXPECT_FALSE(engine::StoreTestPeer(*s).key_index().get(key)->deleted);
  EXPECT_FALSE(engine::StoreTestPeer(*s).key_index().get(key_n(100))->deleted);
  EXPECT_FALSE(engine::StoreTestPeer(*s).key_index().get(key_n(101))->deleted);
  EXPECT_FALSE(engine::StoreTestPeer(*s).sidecar().slot_of(a.chunk_keys[0]));
  EXPECT_TRUE(engine::StoreTestPeer(*s).sidecar().slot_of(other.chunk_keys[0]));
}

}  // namespace
}  // namespace tq::engine

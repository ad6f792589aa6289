// The fixture of the forgetting, undo and review-state tests: a fresh store
// in a temporary folder (optionally with a recording sync state), saves
// through the real save path, connector files through the real commit, and
// small readers of what landed on disk.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/edge_rewrite.h"
#include "engine/engine_test_util.h"
#include "engine/word_embedder.h"
#include "engine/embedder_handle.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {

// Every text gets a vector from its bytes, so saves, undos and connector
// files run the real cut-and-embed path without a model.
class WordCountEmbedder : public WordEmbedder {
 public:
  EngineResult<std::vector<float>> embed_document(std::string_view text) const override { return text_vector(text); }
};

struct SaveOptions {
  std::vector<std::string> tags = {};
  std::optional<ObjectKey> supersedes = std::nullopt;
  std::vector<RememberRelation> relations = {};
  bool pending = false;
  std::optional<ObjectKey> partition = std::nullopt;
};

// One connector file's pieces with their vectors and its state record, as
// the connector's ingest would commit them.
inline SourceCommitRequest connector_file_request(const EmbedderHandle& embedder, const std::string& connector,
                                                  const std::string& uri, const std::vector<std::string>& chunks) {
  SourceCommitRequest request;
  request.connector_id = connector;
  request.source_uri = uri;
  for (const std::string& text : chunks) {
    request.chunks.push_back(SourceChunk{text, {}, {}, 0});
    request.embeddings.push_back(*embedder.embed_document(text));
  }
  request.state.connector_id = connector;
  request.state.source_uri = uri;
  request.state.content_hash = "hash-" + uri;
  request.state.ingest_status = "complete";
  return request;
}

class ForgetFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }

  void open(bool with_sync, store::FileSystem* file_system = nullptr) {
    store.reset();
    StoreEnvironment env = with_sync ? recording_sync_environment(sync) : default_environment();
    if (file_system) env.file_system = file_system;
    store = open_or_die(dir->path(), embedder, env);
    ASSERT_NE(store, nullptr);
  }

  // A new empty store folder, opened.
  void fresh(bool with_sync, store::FileSystem* file_system = nullptr) {
    store.reset();
    dir = std::make_unique<TempDir>();
    sync = SyncRecord{};
    open(with_sync, file_system);
  }

  // One memory saved whole (one piece).
  ObjectKey save(const std::string& text, const SaveOptions& options = {}) {
    auto keys = save_as_pieces({text}, text, options);
    return keys.empty() ? ObjectKey{} : keys.front();
  }

  // A memory saved as the given pieces of `text` (a memory group when more
  // than one); the save computes the glue flags from the text.
  std::vector<ObjectKey> save_as_pieces(const std::vector<std::string>& pieces, const std::string& text,
                                        const SaveOptions& options = {}) {
    RememberRequest request;
    request.text = text;
    request.tags = options.tags;
    request.relations = options.relations;
    request.supersedes = options.supersedes;
    request.pending = options.pending;
    std::vector<RememberPiece> remember_pieces;
    std::vector<std::vector<float>> vectors;
    for (const std::string& piece : pieces) {
      remember_pieces.push_back(RememberPiece{piece, {}, true});
      vectors.push_back(*embedder->embed_document(piece));
    }
    auto saved = store->remember_chunked(request, std::move(remember_pieces), std::move(vectors), options.partition,
                                         std::nullopt);
    EXPECT_TRUE(saved.ok()) << saved.error().to_string();
    return saved.ok() ? saved->keys : std::vector<ObjectKey>{};
  }

  SourceCommitResult connector_file(const std::string& connector, const std::string& uri,
                                    const std::vector<std::string>& chunks) {
    auto committed = store->sources().commit_chunks(connector_file_request(*embedder, connector, uri, chunks));
    EXPECT_TRUE(committed.ok()) << committed.error().to_string();
    return committed.ok() ? *committed : SourceCommitResult{};
  }

  bool live(const ObjectKey& key) const {
    auto entry = engine::StoreTestPeer(*store).key_index().get(key);
    return entry && !entry->deleted;
  }

  store::IndexEntry entry(const ObjectKey& key) const {
    auto found = engine::StoreTestPeer(*store).key_index().get(key);
    EXPECT_TRUE(found.has_value()) << key.to_string();
    return found.value_or(store::IndexEntry{});
  }

  store::DataBody body(const ObjectKey& key) const {
    auto record = store->read_record(entry(key));
    EXPECT_TRUE(record.ok()) << record.error().to_string();
    if (!record.ok() || !store::as_data(record->body)) return {};
    return *store::as_data(record->body);
  }

  std::vector<Edge> incoming(const ObjectKey& key) const {
    return decode_edges_section(body(key).sections, SectionKind::EdgesIn);
  }

  std::vector<uint8_t> section_kinds(const ObjectKey& key) const {
    std::vector<uint8_t> kinds;
    for (const store::Section& s : body(key).sections) kinds.push_back(s.kind);
    return kinds;
  }

  std::vector<ObjectKey> journaled() const {
    std::vector<ObjectKey> keys;
    for (const auto& [kind, key] : sync.journal) {
      EXPECT_EQ(kind, JournalKind::Memory);
      keys.push_back(key);
    }
    return keys;
  }

  // Commits raw records (forged histories the save path would refuse).
  void commit_raw(const std::vector<std::pair<ObjectKey, store::DataBody>>& records) {
    store::GroupBuilder group;
    for (const auto& [key, b] : records) group.add(store::record_type::kMemory, key, b);
    auto outcome = StoreTestPeer(*store).commit(std::move(group));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  }

  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  SharedEmbedder embedder = std::make_shared<WordCountEmbedder>();
  SyncRecord sync;
  std::unique_ptr<Store> store;
};

inline Forgotten as_forgotten(const EngineResult<ForgetOutcome>& outcome) {
  EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
  if (!outcome.ok()) return {};
  const Forgotten* forgotten = std::get_if<Forgotten>(&*outcome);
  EXPECT_NE(forgotten, nullptr) << "outcome is not Forgotten";
  return forgotten ? *forgotten : Forgotten{};
}

// An undo as the daemon makes it: the text read, embedded with no store
// lock held, then saved.
inline EngineResult<UndoOutcome> undo(Store& store, const std::vector<ObjectKey>& keys,
                                      const std::optional<ObjectKey>& restore_supersedes) {
  TQ_ASSIGN_OR_RETURN(auto read, store.undo_text(keys));
  if (auto* refused = std::get_if<UndoRefused>(&read)) return UndoOutcome{*refused};
  const std::string& text = std::get<std::string>(read);
  TQ_ASSIGN_OR_RETURN(EmbeddedPieces embedded, store.embedder_handle()->embed_memory_text(text));
  return store.undo_forgets(keys, restore_supersedes, text, std::move(embedded));
}

}  // namespace tq::engine::testing

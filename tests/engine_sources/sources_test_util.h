// Fixtures of the connector source tests: a file's pieces and state by
// generation, commits of a whole file, the live keys of a source read
// straight from the key index and records, and damage to a record's bytes.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"
#include "store/segment_file.h"

namespace tq::engine::testing {

inline constexpr const char* kConnector = "notes";

// The state a file has at generation `gen`.
inline SyncSourceProvenance file_state(const std::string& uri, uint64_t gen, std::string connector = kConnector) {
  SyncSourceProvenance state;
  state.connector_id = std::move(connector);
  state.source_uri = uri;
  state.content_hash = "hash-" + std::to_string(gen) + "-v7";
  state.ingest_status = "complete";
  state.size = 100 + gen;
  state.mtime_ns = static_cast<__int128>(1'700'000'000'000'000'000LL) + gen;
  return state;
}

inline std::string piece_text(const std::string& uri, uint64_t gen, size_t i) {
  return uri + " generation " + std::to_string(gen) + " piece " + std::to_string(i);
}

// A commit of `pieces` pieces of the file at generation `gen`.
inline SourceCommitRequest file_commit(const std::string& uri, uint64_t gen, size_t pieces,
                                       std::string connector = kConnector) {
  SourceCommitRequest request;
  request.connector_id = connector;
  request.source_uri = uri;
  request.state = file_state(uri, gen, connector);
  for (size_t i = 0; i < pieces; ++i) {
    request.chunks.push_back(SourceChunk{piece_text(uri, gen, i), {"connector:" + connector}, {"Heading"}, 1});
    request.embeddings.push_back(vector_for(gen * 10 + i + 1));
  }
  return request;
}

inline SourceCommitResult commit_file(Store& s, const std::string& uri, uint64_t gen, size_t pieces,
                                      std::string connector = kConnector) {
  auto committed = s.sources().commit_chunks(file_commit(uri, gen, pieces, std::move(connector)));
  EXPECT_TRUE(committed.ok()) << (committed.ok() ? "" : committed.error().to_string());
  return committed.ok() ? std::move(committed).value() : SourceCommitResult{};
}

// What the key index and the records say of a source, without the
// catalogues: its live pieces' texts and its live state records.
struct SourceOnDisk {
  std::vector<ObjectKey> chunk_keys;
  std::vector<std::string> chunk_texts;  // sorted
  std::vector<SyncSourceProvenance> states;
};

inline SourceOnDisk source_on_disk(const Store& s, const std::string& connector, const std::string& uri) {
  SourceOnDisk out;
  for (const auto& [key, entry] : engine::StoreTestPeer(s).key_index().entries()) {
    if (entry.deleted) continue;
    auto record = s.read_record(entry);
    if (!record.ok()) continue;
    const store::DataBody* body = store::as_data(record->body);
    if (!body) continue;
    if (entry.record_type == store::record_type::kMemory) {
      auto source = decode_chunk_provenance_section(body->sections);
      if (source && source->connector_id == connector && source->source_uri == uri) {
        out.chunk_keys.push_back(key);
        out.chunk_texts.push_back(decode_text_section(body->sections).value_or(""));
      }
    } else if (entry.record_type == store::record_type::kSource) {
      auto state = decode_source_provenance_section(body->sections);
      if (state && state->connector_id == connector && state->source_uri == uri) out.states.push_back(*state);
    }
  }
  std::sort(out.chunk_texts.begin(), out.chunk_texts.end());
  std::sort(out.chunk_keys.begin(), out.chunk_keys.end());
  return out;
}

inline std::vector<std::string> expected_texts(const std::string& uri, uint64_t gen, size_t pieces) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < pieces; ++i) texts.push_back(piece_text(uri, gen, i));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Flips a byte inside the key's newest record, so that reading it fails its
// checksum.
inline void damage_record(const Store& s, const ObjectKey& key) {
  auto entry = engine::StoreTestPeer(s).key_index().get(key);
  ASSERT_TRUE(entry);
  const fs::path path = store::segment_file_path(s.dir(), entry->segment_id);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file);
  file.seekg(static_cast<std::streamoff>(entry->offset + 40));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5A);
  file.seekp(static_cast<std::streamoff>(entry->offset + 40));
  file.write(&byte, 1);
  ASSERT_TRUE(file);
}

inline std::vector<ObjectKey> sorted(std::vector<ObjectKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace tq::engine::testing

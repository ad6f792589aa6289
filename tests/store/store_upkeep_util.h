// Fixtures of the measurement, placement and compaction tests: record
// documents read as plain JSON, record builders for memories, connector
// pieces, tombstones and edges, and a small store (writer and key index)
// kept in step the way the Store keeps them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "store/checkpoint.h"
#include "store/dictionary_loader.h"
#include "store/key_index.h"
#include "store/record_documents.h"
#include "store/recovery.h"
#include "store/segment_reader.h"
#include "store/write_log.h"
#include "store_test_util.h"
#include "vector/fp16_section.h"

namespace tq::store::testing {

// Makes store content for tests and reads it back. Memory chains sections into a DataBody, with
// JsonDocuments encoding its edges and decoding the JSON sections again. MiniStore commits such
// bodies through a real Writer and enters the returned locations in its KeyIndex, which read()
// then follows back to the disk. reopen() instead derives its state from the folder alone, and
// entries_of() puts an index into a form that can be compared.
inline std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The documents as JSON objects with the fields the engine writes.
class JsonDocuments final : public RecordDocuments {
 public:
  // Malformed JSON, a missing field or a field that is not a string all give nullopt. A source
  // document passes too, since it carries the same two fields.
  std::optional<SourceKey> chunk_provenance(std::span<const uint8_t> section) const override {
    auto j = parse(section);
    if (!j.is_object() || !j.contains("connector_id") || !j.contains("source_uri")) return std::nullopt;
    if (!j["connector_id"].is_string() || !j["source_uri"].is_string()) return std::nullopt;
    return SourceKey{j["connector_id"].get<std::string>(), j["source_uri"].get<std::string>()};
  }
  std::optional<SourceKey> source_provenance(std::span<const uint8_t> section) const override {
    auto j = parse(section);
    // These two fields tell a source document from a chunk. Only their presence counts; the key
    // itself is then read as for a chunk.
    if (!j.is_object() || !j.contains("content_hash") || !j.contains("ingest_status")) return std::nullopt;
    return chunk_provenance(section);
  }
  std::optional<ObjectKey> memory_group_id(std::span<const uint8_t> section) const override {
    auto j = parse(section);
    if (!j.is_object() || !j.contains("group_id") || !j["group_id"].is_string()) return std::nullopt;
    return ObjectKey::parse(j["group_id"].get<std::string>());
  }
  // All or nothing: one malformed entry or unparsable id returns an empty list, dropping the edges
  // already decoded. A caller sees the same result as for a section with no edges.
  std::vector<EdgeRef> decode_edges(std::span<const uint8_t> section) const override {
    auto j = parse(section);
    std::vector<EdgeRef> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
      if (!e.is_object() || !e.contains("to") || !e.contains("relation_type")) return {};
      auto to = ObjectKey::parse(e["to"].get<std::string>());
      if (!to) return {};
      out.push_back(EdgeRef{*to, e["relation_type"].get<std::string>()});
    }
    return out;
  }
  std::vector<uint8_t> encode_edges(const std::vector<EdgeRef>& edges) const override {
    // The ordered type writes "to" before "relation_type", as inserted; the plain json type would
    // sort the names and change the bytes. An empty list becomes [].
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const EdgeRef& e : edges) j.push_back({{"to", e.to.to_string()}, {"relation_type", e.relation}});
    return bytes_of(j.dump());
  }

 private:
  static nlohmann::json parse(std::span<const uint8_t> b) {
    // The last argument turns exceptions off. Bad input yields a discarded value, which is neither
    // object nor array, so the callers' type checks catch it.
    return nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
  }
};

inline std::string chunk_json(const std::string& connector, const std::string& uri) {
  return nlohmann::ordered_json{{"connector_id", connector}, {"source_uri", uri}}.dump();
}
// The hash and status are fixed because source_provenance() checks only that they exist.
inline std::string source_json(const std::string& connector, const std::string& uri) {
  return nlohmann::ordered_json{{"connector_id", connector},
                                {"source_uri", uri},
                                {"content_hash", "h"},
                                {"ingest_status", "ok"}}
      .dump();
}
inline std::string group_json(const ObjectKey& group, uint32_t index, uint32_t pieces) {
  return nlohmann::ordered_json{{"group_id", group.to_string()}, {"index", index}, {"glued", false}, {"pieces", pieces}}
      .dump();
}

// A memory record: text, a partition section, and whatever else is added.
struct Memory {
  DataBody body;

  // Starts with the text section alone; a partition section is there only after partition() is
  // called.
  explicit Memory(const std::string& text) {
    body.header.block_type = 0;
    body.header.vector_eligible = true;
    body.sections.push_back(Section{kind_byte(SectionKind::Text), bytes_of(text)});
  }
  // Sections keep the order of the calls, and a kind added twice is stored twice. Returning the
  // object allows chains such as Memory("a").partition(1).chunk("c", "u").
  Memory& section(SectionKind kind, const std::string& payload) {
    body.sections.push_back(Section{kind_byte(kind), bytes_of(payload)});
    return *this;
  }
  Memory& partition(uint8_t fill) {
    // All 16 bytes take the fill value, so two different fills always name different partitions.
    body.sections.push_back(Section{kind_byte(SectionKind::Partition), std::vector<uint8_t>(16, fill)});
    return *this;
  }
  Memory& chunk(const std::string& connector, const std::string& uri) {
    return section(SectionKind::Provenance, chunk_json(connector, uri));
  }
  Memory& edges(SectionKind kind, const std::vector<EdgeRef>& list) {
    body.sections.push_back(Section{kind_byte(kind), JsonDocuments().encode_edges(list)});
    return *this;
  }
  Memory& embedding(const std::vector<float>& v) {
    body.sections.push_back(Section{kind_byte(SectionKind::Embedding), vector::fp16_section_from_f32(v)});
    return *this;
  }
  // The tombstone of this memory: the same sections, deleted at `when`.
  DataBody forgotten(uint64_t when) const {
    // Works on a copy, so the same Memory can still supply the live version.
    DataBody t = body;
    t.header.deleted = true;
    t.header.deleted_at = when;
    return t;
  }
  // Lets a finished chain be passed straight to MiniStore::put(), which takes a DataBody.
  operator DataBody() const { return body; }
};

// 24 * 60 * 60 * 1000 milliseconds.
inline constexpr uint64_t kDayMs = 86400000;

// A writer and a key index kept in step the way the Store keeps them.
struct MiniStore {
  // Must stay declared before writer: members are initialised in this order and the writer is
  // opened in this folder. Destruction runs the other way, so the writer goes first.
  TempDir dir;
  Writer writer;
  KeyIndex index;
  JsonDocuments documents;

  // A small segment_limit makes commits roll over early. fsys reaches only the writer, while
  // read() uses the real file system, so injected faults do not touch reads. A FaultyFileSystem
  // given here must outlive the store, as its open files point back to it.
  explicit MiniStore(uint64_t segment_limit = kDefaultSegmentSizeLimit, FileSystem& fsys = FileSystem::real())
      : writer(open_writer(dir.path(), segment_limit, 0, fsys)) {}

  const fs::path& path() const { return dir.path(); }

  // Aborts on failure, since there is no outcome to return and the index would no longer match the
  // writer.
  CommitOutcome commit(GroupBuilder group) {
    auto outcome = writer.commit(std::move(group));
    if (!outcome.ok()) {
      ADD_FAILURE() << outcome.error().to_string();
      std::abort();
    }
    // Runs only after the commit has succeeded. Every member gets the group's one LSN, and deleted
    // members are entered with their flag set, not left out.
    for (const MemberLocation& at : outcome->locations)
      index.insert(at.key, IndexEntry{outcome->lsn, at.segment_id, at.offset, at.record_type, at.deleted});
    return std::move(outcome).value();
  }
  MemberLocation put(const ObjectKey& key, DataBody body, uint8_t type = record_type::kMemory) {
    GroupBuilder g;
    g.add(type, key, std::move(body));
    // The group has one member, so the front location is that of this record.
    return commit(std::move(g)).locations.front();
  }
  void seal() {
    // With no record in the active segment the roll succeeds without starting a new one.
    auto st = writer.force_roll();
    if (!st.ok()) ADD_FAILURE() << st.error().to_string();
  }
  // Goes through the index, so a wrong entry shows up as well as a wrong record. Failures are
  // recorded and an empty Record returned, which lets the test run on.
  Record read(const ObjectKey& key, const DictionarySet& dictionaries = {}) {
    auto e = index.get(key);
    if (!e) {
      ADD_FAILURE() << "no entry for " << key.to_string();
      return {};
    }
    auto rec = read_record_at(path(), e->segment_id, e->offset, dictionaries, store::FileSystem::real());
    if (!rec.ok()) {
      ADD_FAILURE() << rec.error().to_string();
      return {};
    }
    return std::move(rec).value();
  }
};

// The state a fresh open derives from the folder.
inline RecoveryResult reopen(const fs::path& dir) {
  // try_reopen() drops the cached handles of the folder first, then scans and recovers. On failure
  // the caller gets an empty result along with the recorded failure.
  auto r = try_reopen(dir);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().to_string();
    return RecoveryResult{};
  }
  return std::move(r).value();
}

inline std::map<ObjectKey, IndexEntry> entries_of(const KeyIndex& index) {
  // Sorted by key, so two indexes with equal entries compare equal whatever order they iterate in.
  return std::map<ObjectKey, IndexEntry>(index.entries().begin(), index.entries().end());
}

inline std::vector<std::string> names_ending(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> out;
  // Directory iteration has no fixed order, so a caller expecting several names must not rely on
  // their sequence.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace tq::store::testing

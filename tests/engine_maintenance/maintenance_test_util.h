// Fixtures of the maintenance tests: a store in a temporary folder behind a
// SharedStore, memories forgotten at a chosen time with their content kept,
// and reading a key's text back through the key index.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/shared_store.h"
#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {

inline constexpr uint64_t kHourMs = 3600000;
inline constexpr uint64_t kDayMs = 24 * kHourMs;

// A forgotten record that still holds its content (text, vector,
// provenance), as a forget leaves it before compaction purges it.
inline store::DataBody forgotten_body(uint64_t n, uint64_t deleted_at, bool connector = false) {
  MemoryDraft m = plain_memory(n);
  if (connector) m.provenance = ChunkProvenance{"conn", "file-" + std::to_string(n) + ".md"};
  store::DataBody body = memory_body(m);
  body.header.deleted = true;
  body.header.deleted_at = deleted_at;
  return body;
}

inline void forget_at(Store& s, uint64_t n, uint64_t deleted_at, bool connector = false) {
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(n), forgotten_body(n, deleted_at, connector));
  auto done = StoreTestPeer(s).commit(std::move(group));
  ASSERT_TRUE(done.ok()) << done.error().to_string();
}

inline void seal(Store& s) {
  auto rolled = StoreTestPeer(s).writer().force_roll();
  ASSERT_TRUE(rolled.ok()) << rolled.error().to_string();
}

// The text of the key's newest record; "<deleted>" marks a tombstone whose
// content is gone, "<missing>" a key without an entry or a readable record.
inline std::string text_of_key(const Store& s, const ObjectKey& key) {
  auto entry = engine::StoreTestPeer(s).key_index().get(key);
  if (!entry) return "<missing>";
  auto record = s.read_record(*entry);
  if (!record.ok()) return "<missing>";
  const store::DataBody* body = store::as_data(record->body);
  if (!body) return "<missing>";
  const store::Section* text = body->find(SectionKind::Text);
  if (!text) return entry->deleted ? "<deleted>" : "<no text>";
  return std::string(text->bytes.begin(), text->bytes.end());
}

inline std::string live_text(uint64_t n) { return plain_memory(n).text; }

inline std::unique_ptr<SharedStore> shared_or_die(const fs::path& dir, const StoreEnvironment& env = default_environment()) {
  auto s = open_or_die(dir, fixed_embedder(), env);
  if (!s) return nullptr;
  return std::make_unique<SharedStore>(std::move(s), false);
}

// How a test's store starts: memories 1..memories committed in one group,
// sealed into a segment of their own when asked, over `file_system` when
// one is given.
struct Opening {
  uint64_t memories = 0;
  bool sealed = false;
  store::FileSystem* file_system = nullptr;
};

inline std::unique_ptr<Store> store_with(const fs::path& dir, const Opening& opening) {
  StoreEnvironment env = default_environment();
  if (opening.file_system) env.file_system = opening.file_system;
  auto s = open_or_die(dir, fixed_embedder(), env);
  if (!s) return nullptr;
  if (opening.memories) remember_range(*s, 1, opening.memories);
  if (opening.sealed) seal(*s);
  if (::testing::Test::HasFailure()) return nullptr;
  return s;
}

inline std::unique_ptr<SharedStore> shared_with(const fs::path& dir, const Opening& opening) {
  auto s = store_with(dir, opening);
  if (!s) return nullptr;
  return std::make_unique<SharedStore>(std::move(s), false);
}

// Commits memory n while `faulty` fails the write, which poisons `s`.
inline void poison(Store& s, store::testing::FaultyFileSystem& faulty, uint64_t n) {
  faulty.fail_next_write = true;
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(n), memory_body(plain_memory(n)));
  ASSERT_FALSE(StoreTestPeer(s).commit(std::move(group)).ok());
  ASSERT_TRUE(s.poisoned());
}

// Segment and intent files of the folder.
inline std::vector<std::string> names_with_suffix(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tq::engine::testing

// A store in a temporary folder with memories written straight through the
// write protocol, and query vectors chosen against them, for the recall
// tests of this area.
#pragma once

#include <cmath>

#include "../engine/engine_test_util.h"
#include "engine/store.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {

class RecallStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_or_die(dir_.path());
    ASSERT_NE(store_, nullptr);
  }

  Store& store() { return *store_; }

  // Commits one memory under key_n(n).
  void put(uint64_t n, const MemoryDraft& draft, const std::vector<Edge>& edges_in = {}) {
    store::DataBody body = memory_body(draft);
    if (!edges_in.empty())
      body.sections.push_back(store::Section{kind_byte(SectionKind::EdgesIn), encode_edges_section(edges_in)});
    store::GroupBuilder group;
    group.add(store::record_type::kMemory, key_n(n), std::move(body));
    auto outcome = StoreTestPeer(*store_).commit(std::move(group));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  }

  void forget(uint64_t n) {
    store::GroupBuilder group;
    group.add(store::record_type::kMemory, key_n(n), tombstone_body());
    auto outcome = StoreTestPeer(*store_).commit(std::move(group));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  }

  static MemoryDraft memory(std::string text, std::vector<float> embedding) {
    MemoryDraft m;
    m.text = std::move(text);
    m.embedding = std::move(embedding);
    return m;
  }

  // A unit vector along one axis, and one a little off it: the smaller
  // `tilt`, the nearer to the axis.
  static std::vector<float> axis(size_t i, float tilt = 0.0f) {
    std::vector<float> v(kWidth, 0.0f);
    v[i % kWidth] = 1.0f;
    v[(i + 1) % kWidth] = tilt;
    return v;
  }

  EngineResult<RecallOutput> recall(std::string_view query, const std::vector<float>& embedding, uint64_t k,
                                    const RecallFilter& filter = {}, const RecallOptions& options = {}) {
    return store_->recall(query, embedding, k, filter, options);
  }

  static std::vector<ObjectKey> keys(const std::vector<RecallCandidate>& list) {
    std::vector<ObjectKey> out;
    for (const auto& c : list) out.push_back(c.key);
    return out;
  }
  static bool has(const std::vector<RecallCandidate>& list, uint64_t n) {
    for (const auto& c : list)
      if (c.key == key_n(n)) return true;
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace tq::engine::testing

// The recall sections and body in process, over a real store whose memories
// a test writes record by record (vectors, pending flags, partitions,
// groups, connector sources and branches chosen exactly), with an embedder
// that gives each query the vector the test names. The call context is a
// real one over a stand-alone server; a test may make the call remote or
// give it a relay scope.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/store_settings.h"
#include "engine/store_test_peer.h"
#include "engine/word_embedder.h"
#include "handlers/call_context.h"
#include "mcp/call_info.h"
#include "mcp/server.h"

namespace tq::handlers::testing {

using engine::testing::key_n;
using engine::testing::MemoryDraft;
using engine::testing::vector_for;

// Word counts as tokens; a query named in `vectors` gets that vector, any
// other query the vector of its bytes' hash.
class QueryEmbedder : public engine::testing::WordEmbedder {
 public:
  explicit QueryEmbedder(uint64_t budget = 2048) : WordEmbedder(budget) {}
  EngineResult<std::vector<float>> embed_query(std::string_view text) const override {
    std::lock_guard lock(mutex_);
    ++queries_;
    if (fail_queries) return make_err(EngineError(EngineError::Kind::Embedding, "the query model is gone"));
    auto it = vectors_.find(std::string(text));
    return it != vectors_.end() ? it->second : text_vector(text);
  }
  void set(const std::string& query, std::vector<float> vector) {
    std::lock_guard lock(mutex_);
    vectors_[query] = std::move(vector);
  }
  // Every query embedding fails while set.
  std::atomic<bool> fail_queries{false};
  uint64_t queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<float>> vectors_;
  mutable uint64_t queries_ = 0;
};

class RecallFixture : public ::testing::Test {
 protected:
  RecallFixture() {
    services_.store = std::make_shared<engine::SharedStore>(engine::testing::open_or_die(dir_.path(), embedder_), false);
    use_server(false);
  }

  // A fresh connection (its own id), with the diagnostics switch as given.
  void use_server(bool diagnostics) {
    call_.reset();
    server_ = std::make_unique<mcp::TavelQuornServer>(nullptr, nullptr, diagnostics, std::chrono::steady_clock::now());
    server_->store_dir = dir_.path();
    call_ = std::make_unique<CallContext>(*server_, info_, services_);
  }
  CallContext& call() { return *call_; }

  // A memory of text `text` with vector_for(n), under key_n(n).
  static MemoryDraft memory(uint64_t n, std::string text) {
    MemoryDraft m;
    m.text = std::move(text);
    m.embedding = vector_for(n);
    return m;
  }
  void write(uint64_t n, const MemoryDraft& m) { write({{n, m}}); }
  void write(const std::vector<std::pair<uint64_t, MemoryDraft>>& memories) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    store::GroupBuilder group;
    for (const auto& [n, m] : memories)
      group.add(store::record_type::kMemory, key_n(n), engine::testing::memory_body(m));
    auto outcome = engine::StoreTestPeer(*guard).commit(std::move(group));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  }
  ObjectKey create_partition(const std::string& name) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    auto made = guard->partitions().create(name);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value().id : ObjectKey{};
  }
  void archive_partition(const ObjectKey& id) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    EXPECT_TRUE(guard->partitions().archive(id).ok());
  }
  // The store takes its switches at its open: these are the environment's as
  // they are now, as a store opened now would have them.
  void take_store_settings_from_environment() {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::admin());
    engine::StoreTestPeer(*guard).settings() = engine::store_settings_from_environment();
  }
  // The call as a relayed one, limited to these partitions (none: unscoped).
  void make_remote(std::vector<ObjectKey> partitions = {}) {
    info_.remote = true;
    info_.grant_id = "grant-1";
    if (!partitions.empty()) {
      mcp::RelayScope scope;
      for (const ObjectKey& p : partitions) scope.partitions.push_back(p.to_string());
      info_.relay_scope = scope;
    }
  }

  engine::testing::TempDir dir_;
  std::shared_ptr<QueryEmbedder> embedder_ = std::make_shared<QueryEmbedder>();
  std::unique_ptr<mcp::TavelQuornServer> server_;
  mcp::CallInfo info_;
  HandlerServices services_;
  std::unique_ptr<CallContext> call_;
};

}  // namespace tq::handlers::testing

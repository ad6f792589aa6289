// The fixture of the saving and reading tests: a fresh store in a temporary
// folder, with helpers to commit records, load objects and reopen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {

// Gives each test a store of its own in a temporary folder and lets it write raw record bodies,
// read objects back and open the folder again under other settings. Records passed to one commit
// call form one write group, which tests about shared writes depend on. Variables set through
// reopen_with_env last until TearDown, so they also hold for later reopens in the same test.
class SaveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_or_die(dir.path());
    ASSERT_NE(store, nullptr);
  }
  void TearDown() override {
    for (const std::string& name : env_set_) ::unsetenv(name.c_str());
  }

  void commit(const std::vector<std::pair<ObjectKey, store::DataBody>>& records) {
    store::GroupBuilder group;
    for (const auto& [key, body] : records) group.add(store::record_type::kMemory, key, body);
    auto outcome = StoreTestPeer(*store).commit(std::move(group));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  }

  MemoryObject load(const ObjectKey& key) {
    auto loaded = store->load_object(key);
    EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    if (!loaded.ok() || !loaded->has_value()) {
      ADD_FAILURE() << "no object for " << key.to_string();
      return {};
    }
    return **loaded;
  }

  void reopen() {
    // The old store is destroyed before the folder is opened again, so two stores never hold it at
    // once.
    store.reset();
    store = open_or_die(dir.path(), embedder);
    ASSERT_NE(store, nullptr);
  }
  void reopen_with_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_set_.push_back(name);
    reopen();
  }

  // Declared before the store, so it is destroyed after it.
  TempDir dir;
  SharedEmbedder embedder = fixed_embedder();
  std::unique_ptr<Store> store;

 private:
  std::vector<std::string> env_set_;
};

}  // namespace tq::engine::testing

// The administration methods as the system's own programs meet them: a
// real store in a temporary folder behind the daemon's SharedStore, served
// by the MCP server on a real socket, with the daemon's undo list,
// connector registry and sync thread played by small stand-ins that keep
// what they were given. The test program itself stands beside the
// "daemon", so its own connections count as one of the system's programs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin/admin_methods.h"
#include "engine/store_test_peer.h"
#include "common/mcp_daemon.h"
#include "common/temp_dir.h"
#include "engine/engine_test_util.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "engine_forget/forget_fixture.h"

namespace tq::admin::testing {

namespace fs = std::filesystem;
using mcp::Json;
using mcp::testing::RawClient;
using mcp::testing::SocketDaemon;
using mcp::testing::SocketDaemonOptions;
using tq::testing::TempDir;

inline fs::path test_program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The daemon's undo list: entries kept in order, 15 minutes at the clock
// the test sets, every save counted.
class MemoryRecentForgets : public RecentForgetsPort {
 public:
  std::vector<mcp::RecentForgetEntry> live(uint64_t now_unix_ms) override {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [&](const mcp::RecentForgetEntry& e) {
      return now_unix_ms > e.deleted_at_unix_ms && now_unix_ms - e.deleted_at_unix_ms > 900'000;
    });
    return entries;
  }
  Status<std::string> remove_keys_and_save(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mutex);
    const std::set<std::string> gone(keys.begin(), keys.end());
    std::erase_if(entries, [&](const mcp::RecentForgetEntry& e) { return gone.contains(e.key); });
    ++saves;
    return {};
  }
  std::mutex mutex;
  std::vector<mcp::RecentForgetEntry> entries;
  int saves = 0;
};

// connectors.json: the registered ids; a save that fails on demand; and
// whether the store was free whenever the registry was changed.
class MemoryRegistry : public ConnectorRegistryPort {
 public:
  explicit MemoryRegistry(std::shared_ptr<engine::SharedStore> store) : store_(std::move(store)) {}
  EngineResult<bool> drop_connector(std::string_view connector_id) override {
    std::lock_guard lock(mutex);
    if (!store_->try_lock()) store_held_during_change = true;
    if (fail) return make_err(EngineError::config("connectors.json could not be saved"));
    return ids.erase(std::string(connector_id)) > 0;
  }
  std::mutex mutex;
  std::set<std::string> ids;
  bool fail = false;
  bool store_held_during_change = false;

 private:
  std::shared_ptr<engine::SharedStore> store_;
};

class AdminFixture : public ::testing::Test {
 protected:
  using WordCountEmbedder = engine::testing::WordCountEmbedder;

  AdminFixture() {
    auto opened = engine::open_store(store_dir.path(), embedder, engine::default_environment());
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().to_string();
      std::abort();
    }
    shared = std::make_shared<engine::SharedStore>(std::move(opened).value());
    recent = std::make_shared<MemoryRecentForgets>();
    registry = std::make_shared<MemoryRegistry>(shared);
    generations = std::make_shared<ingest::ConnectorGenerations>();
    services.store = shared;
    services.recent_forgets = recent;
    services.connectors = registry;
    services.generations = generations;
    services.record_purge_selection = [this](const fs::path&, uint64_t start, bool eligible, bool succeeded) {
      std::lock_guard lock(stamps_mutex);
      stamps.push_back({start, eligible, succeeded});
    };
  }

  // The server; options as the test needs them before the first connection.
  SocketDaemon& daemon(SocketDaemonOptions options = {}) {
    if (!daemon_) {
      if (!options.daemon_exe) options.daemon_exe = test_program_folder() / "tavelquorn_daemon";
      daemon_ = std::make_unique<SocketDaemon>(options);
      daemon_->services->store_dir = store_dir.path();
      install_admin_methods(*daemon_->services, services);
    }
    return *daemon_;
  }

  // A connection of one of the system's programs, initialized.
  std::unique_ptr<RawClient> own_client() {
    auto client = std::make_unique<RawClient>(daemon().socket_path());
    EXPECT_TRUE(client->initialize("tavelquorn-internal").contains("result"));
    return client;
  }

  Json call(RawClient& client, const std::string& method, const Json& params = Json()) {
    return client.request(method, params, ++next_id_);
  }
  Json call(const std::string& method, const Json& params = Json()) {
    if (!client_) client_ = own_client();
    return call(*client_, method, params);
  }

  // --- the store, as the daemon's other parts write it

  std::vector<ObjectKey> save_pieces(const std::vector<std::string>& pieces, const engine::RememberRequest& base) {
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    std::vector<engine::RememberPiece> parts;
    std::vector<std::vector<float>> vectors;
    for (const std::string& piece : pieces) {
      parts.push_back(engine::RememberPiece{piece, {}, true});
      vectors.push_back(*embedder->embed_document(piece));
    }
    auto saved = guard->remember_chunked(base, std::move(parts), std::move(vectors), std::nullopt, std::nullopt);
    EXPECT_TRUE(saved.ok()) << saved.error().to_string();
    return saved.ok() ? saved->keys : std::vector<ObjectKey>{};
  }
  ObjectKey save(const std::string& text, bool pending = false, std::vector<std::string> tags = {}) {
    engine::RememberRequest request;
    request.text = text;
    request.pending = pending;
    request.tags = std::move(tags);
    auto keys = save_pieces({text}, request);
    return keys.empty() ? ObjectKey{} : keys.front();
  }

  void connector_file(const std::string& connector, const std::string& uri, const std::vector<std::string>& chunks) {
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    auto committed = guard->sources().commit_chunks(
        engine::testing::connector_file_request(*embedder, connector, uri, chunks));
    ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  }

  bool live(const ObjectKey& key) {
    auto guard = shared->blocking_lock();
    auto entry = engine::StoreTestPeer(*guard).key_index().get(key);
    return entry && !entry->deleted;
  }

  struct Stamp {
    uint64_t start;
    bool eligible;
    bool succeeded;
  };

  TempDir store_dir;
  engine::SharedEmbedder embedder = std::make_shared<WordCountEmbedder>();
  std::shared_ptr<engine::SharedStore> shared;
  std::shared_ptr<MemoryRecentForgets> recent;
  std::shared_ptr<MemoryRegistry> registry;
  std::shared_ptr<ingest::ConnectorGenerations> generations;
  AdminServices services;
  std::mutex stamps_mutex;
  std::vector<Stamp> stamps;

 private:
  std::unique_ptr<SocketDaemon> daemon_;
  std::unique_ptr<RawClient> client_;
  int next_id_ = 1;
};

inline std::string error_message(const Json& answer) {
  return answer.contains("error") ? answer["error"]["message"].get<std::string>() : "(no error: " + answer.dump() + ")";
}

}  // namespace tq::admin::testing

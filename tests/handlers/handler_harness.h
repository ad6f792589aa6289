// The handlers called directly, as the router calls them, with a call
// context over a real store (opened with the tiny embedding model) and a
// call record the test shapes: local or remote, with or without a relay
// scope. Memories a client could never save through remember (those of a
// source kind) are written straight into the store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/embedder_handle.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "handlers/call_context.h"
#include "store_daemon.h"

namespace tq::handlers::testing {

class HandlerHarness : public ::testing::Test {
 protected:
  HandlerHarness()
      : store_dir_(fs::canonical(root_.path()) / "store"),
        server_(nullptr, nullptr, false, std::chrono::steady_clock::now()) {
    auto opened = engine::open_store(store_dir_, tiny_embedder(), engine::default_environment());
    if (!opened.ok()) std::abort();
    services_.store = std::make_shared<engine::SharedStore>(std::move(opened).value(), false);
    services_.undo_list = undo_;
    server_.store_dir = store_dir_;
  }


 public:
  // A fresh context for one call, with the call record as it stands.
  CallContext call() { return CallContext(server_, info_, services_); }

  void make_remote(std::vector<std::string> partitions = {}, bool read_only = false) {
    info_.remote = true;
    if (!partitions.empty() || read_only) info_.relay_scope = mcp::RelayScope{read_only, std::move(partitions)};
  }
  void make_local() {
    info_.remote = false;
    info_.relay_scope.reset();
  }

 protected:

  // Saves straight into the store, tags kept as given.
  ObjectKey save(const std::string& text, std::vector<std::string> tags = {}, std::optional<ObjectKey> partition = {}) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::named("test"));
    auto embedded = guard->embedder_handle()->embed_memory_text(text);
    EXPECT_TRUE(embedded.ok());
    engine::RememberRequest request;
    request.text = text;
    request.tags = std::move(tags);
    auto saved = guard->remember_chunked(request, std::move(embedded.value().pieces), std::move(embedded.value().vectors),
                                         partition, std::nullopt);
    EXPECT_TRUE(saved.ok()) << saved.error().to_string();
    return saved.value().keys.front();
  }
  ObjectKey make_partition(const std::string& name) {
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::named("test"));
    return guard->partitions().create(name).value().id;
  }

  tq::testing::TempDir root_{"tq-handlers"};
  fs::path store_dir_;
  mcp::TavelQuornServer server_;
  mcp::CallInfo info_;
  HandlerServices services_;
  std::shared_ptr<MemoryUndoList> undo_ = std::make_shared<MemoryUndoList>();
};

}  // namespace tq::handlers::testing

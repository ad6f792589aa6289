// The store as the MCP server reaches it (mcp::StorePort), over the daemon's
// SharedStore: a short section with the store held exclusively under a
// holder label, and the store's folder. Sections run on the calling thread,
// a blocking worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/shared_store.h"
#include "mcp/store_port.h"

namespace tq::handlers {

class SharedStorePort : public mcp::StorePort {
 public:
  explicit SharedStorePort(std::shared_ptr<engine::SharedStore> store) : store_(std::move(store)) {}

  void with_exclusive_store(std::string_view label,
                            const std::function<void(mcp::StoreSession&)>& section) override;
  std::optional<std::filesystem::path> store_folder() override;

 private:
  std::shared_ptr<engine::SharedStore> store_;
};

}  // namespace tq::handlers
